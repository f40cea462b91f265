// Compressing the data of one file once, into a store that keeps it in
// memory up to a bound and then in an unnamed temporary file, so that a
// large file is written from what was kept instead of being compressed a
// second time. The coding state is the caller's record alone: the same
// routine serves the main thread and the workers that compress ahead of
// the writer.
#include "codec/file_coder.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

#include "base/file_record.h"
#include "base/privilege.h"

// The first allocation of a store that grows, and the most iovecs one read
// of the temporary file takes.
static constexpr int64_t FIRST_MEMORY = 65536;
static constexpr int MAX_SPILL_IOV = 128;
// Unused room of a store worth giving back when it waits to be written.
static constexpr int64_t TRIM_SLACK = 8192;

namespace {

// One coding: the caller's records and what the routines found.
struct coding {
    file_coder* coder;
    int fd;
    coded_file* result;
    bool first_read;
    int (*start)(void* context);  // the caller's routines and their context
    int (*output)(void* context, const unsigned char* data, long count);
    void* context;
};

// Where code_file keeps the stream.
struct keeping {
    const file_coder_config* config;
    kept_data* kept;
    int64_t worth_keeping;  // compressed bytes beyond this are not kept (-1: all are)
};

}  // namespace

// The input routine of the coder (the name the already-compressed line
// shows): read up to ZINBUFSIZE bytes of the file. Returns their count, 0 at
// the end, -1 for a failed read, an already compressed file or a stop.
static long c_lzw_fillinbuf(void* context, const unsigned char** data)
{
    coding* c = static_cast<coding*>(context);
    file_coder* coder = c->coder;
    *data = coder->input;
    if (coder->stop != nullptr && coder->stop->load(std::memory_order_relaxed)) {
        c->result->outcome = CODE_STOPPED;
        return -1;
    }
    if (coder->poll != nullptr)
        coder->poll();  // a large file is a long loop of reads
    ssize_t n;
    for (;;) {
        n = read(c->fd, coder->input, static_cast<size_t>(coder->input_size));
        if (n >= 0 || errno != EINTR)
            break;
        if (coder->poll != nullptr)
            coder->poll();
    }
    if (n < 0) {
        c->result->outcome = CODE_READ_ERROR;
        c->result->read_errno = errno;
        return -1;
    }
    if (c->first_read) {
        c->first_read = false;
        if (n > 3 && coder->input[0] == LZW_MAGIC_1 && coder->input[1] == LZW_MAGIC_2) {
            c->result->outcome = CODE_ALREADY_COMPRESSED;
            return -1;
        }
    }
    c->result->bytes_in += n;
    return n;
}

// Make room for want bytes in the store's memory, growing it up to its
// limit; returns the bytes that fit there now.
static int64_t memory_room(kept_data* kept, int64_t limit, int64_t want)
{
    if (kept->memory_lent)
        limit = std::min(limit, kept->memory_capacity);
    int64_t room = limit - kept->memory_used;
    if (room <= 0)
        return 0;
    want = std::min(want, room);
    int64_t need = kept->memory_used + want;
    if (need <= kept->memory_capacity || kept->memory_lent)
        return std::min(want, kept->memory_capacity - kept->memory_used);
    int64_t capacity = std::max(kept->memory_capacity, FIRST_MEMORY);
    while (capacity < need)
        capacity *= 2;
    capacity = std::min(capacity, limit);
    void* grown = realloc(kept->memory, static_cast<size_t>(capacity));
    if (grown == nullptr)
        return kept->memory_capacity - kept->memory_used;  // what the memory holds goes on in the file
    kept->memory = static_cast<unsigned char*>(grown);
    kept->memory_capacity = capacity;
    return want;
}

// The output routine: keep the bytes, in memory while they fit, then in
// the temporary file. A file that cannot be made or written leaves the
// store incomplete; the coder goes on so that the size is known. Returns 0.
static int keep_output(void* context, const unsigned char* data, long count)
{
    keeping* c = static_cast<keeping*>(context);
    kept_data* kept = c->kept;
    if (!kept->complete || kept->dropped)
        return 0;
    if (c->worth_keeping >= 0 && kept_size(*kept) + count > c->worth_keeping) {
        // Larger than the file: it is stored as it is, and nothing of the
        // compressed form is written (the coder goes on for its size).
        kept_clear(kept);
        kept->dropped = true;
        return 0;
    }
    if (kept->spilled == 0) {
        int64_t take = memory_room(kept, c->config->memory_limit, count);
        if (take > 0) {
            memcpy(kept->memory + kept->memory_used, data, static_cast<size_t>(take));
            kept->memory_used += take;
            data += take;
            count -= static_cast<long>(take);
        }
    }
    if (count == 0)
        return 0;
    if (kept->spill_fd < 0) {
        kept->spill_fd = open_spill_file(c->config->spill_dir);
        if (kept->spill_fd < 0) {
            kept->complete = false;
            kept->spill_errno = errno;
            return 0;
        }
    }
    while (count > 0) {
        ssize_t n = write(kept->spill_fd, data, static_cast<size_t>(count));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            kept->complete = false;
            kept->spill_errno = n == 0 ? ENOSPC : errno;
            return 0;
        }
        kept->spilled += n;
        data += n;
        count -= static_cast<long>(n);
    }
    return 0;
}

// The coder's routines, handing over to the caller's.
static int forward_start(void* context)
{
    coding* c = static_cast<coding*>(context);
    return c->start(c->context);
}

static int forward_output(void* context, const unsigned char* data, long count)
{
    coding* c = static_cast<coding*>(context);
    return c->output(c->context, data, count);
}

int code_file_to(file_coder* coder, int fd, int bits, int (*start)(void* context),
                 int (*output)(void* context, const unsigned char* data, long count), void* context,
                 coded_file* result)
{
    *result = coded_file();
    coding c{coder, fd, result, true, start, output, context};
    lzw_io io;
    io.start = start != nullptr ? forward_start : nullptr;
    io.input = c_lzw_fillinbuf;
    io.output = forward_output;
    io.context = &c;
    io.coder = coder->tables;
    int rc = lzw_compress(&io, bits);
    result->compressed_size = io.bytes_out;
    if (rc == 0)
        return 0;
    if (result->outcome == CODED && io.failed_size != 0) {
        result->outcome = CODE_NO_TABLES;
        result->tables_size = io.failed_size;
    }
    result->reason = io.reason;
    return -1;
}

int code_file(file_coder* coder, int fd, const file_coder_config& config, kept_data* kept,
              coded_file* result, int64_t file_size)
{
    kept_clear(kept);
    keeping k{&config, kept, file_size};
    return code_file_to(coder, fd, config.bits, nullptr, keep_output, &k, result);
}

int64_t kept_memory_limit(int64_t zbuf_size)
{
    return std::min(zbuf_size, KEPT_MEMORY_MAX);
}

int64_t kept_size(const kept_data& kept)
{
    return kept.memory_used + kept.spilled;
}

int kept_gather(const kept_data& kept, int64_t offset, const struct iovec* iov, int count)
{
    struct iovec spill[MAX_SPILL_IOV];
    int parts = 0;
    int64_t spill_at = -1;  // offset in the temporary file of the first part there
    for (int i = 0; i < count; ++i) {
        auto* dest = static_cast<unsigned char*>(iov[i].iov_base);
        int64_t len = static_cast<int64_t>(iov[i].iov_len);
        if (offset < kept.memory_used) {
            int64_t take = std::min(len, kept.memory_used - offset);
            memcpy(dest, kept.memory + offset, static_cast<size_t>(take));
            dest += take;
            len -= take;
            offset += take;
        }
        if (len == 0)
            continue;
        if (parts == MAX_SPILL_IOV) {
            errno = EINVAL;
            return -1;
        }
        if (spill_at < 0)
            spill_at = offset - kept.memory_used;
        spill[parts].iov_base = dest;
        spill[parts].iov_len = static_cast<size_t>(len);
        ++parts;
        offset += len;
    }
    int first = 0;
    while (first < parts) {
        ssize_t n = preadv(kept.spill_fd, spill + first, parts - first, static_cast<off_t>(spill_at));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;  // the file holds less than was kept in it
            return -1;
        }
        spill_at += n;
        size_t left = static_cast<size_t>(n);
        while (left > 0 && first < parts) {
            size_t take = std::min(left, spill[first].iov_len);
            spill[first].iov_base = static_cast<unsigned char*>(spill[first].iov_base) + take;
            spill[first].iov_len -= take;
            left -= take;
            if (spill[first].iov_len == 0)
                ++first;
        }
    }
    return 0;
}

void kept_clear(kept_data* kept)
{
    if (kept->spill_fd >= 0)
        close(kept->spill_fd);
    kept->spill_fd = -1;
    kept->spilled = 0;
    kept->memory_used = 0;
    kept->complete = true;
    kept->dropped = false;
    kept->spill_errno = 0;
}

void kept_release(kept_data* kept)
{
    kept_clear(kept);
    if (!kept->memory_lent)
        free(kept->memory);
    kept->memory = nullptr;
    kept->memory_capacity = 0;
    kept->memory_lent = false;
}

void kept_trim(kept_data* kept)
{
    if (kept->memory_lent || kept->memory == nullptr || kept->memory_capacity - kept->memory_used < TRIM_SLACK)
        return;
    size_t keep = static_cast<size_t>(kept->memory_used > 0 ? kept->memory_used : 1);
    void* smaller = realloc(kept->memory, keep);
    if (smaller == nullptr)
        return;  // the larger block stays: nothing is lost
    kept->memory = static_cast<unsigned char*>(smaller);
    kept->memory_capacity = static_cast<int64_t>(keep);
}

int64_t kept_memory_bound(int64_t file_size, int64_t memory_limit)
{
    // LZW gives at most 16 bits for a byte, and pads to a code group at
    // each change of width and each clear (one at most every 10,000 bytes
    // once the table is full): 4 KB more covers that for any file small
    // enough to stay in memory.
    int64_t most = 2 * file_size + 4096;
    int64_t capacity = FIRST_MEMORY;
    while (capacity < most && capacity < memory_limit)
        capacity *= 2;
    return std::min(capacity, memory_limit);
}

int open_spill_file(const std::string& dir)
{
    std::string where = dir.empty() ? "." : dir;
    int fd = open(where.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
        return fd;
    where = temp_name_pattern(dir);
    if (where.size() > static_cast<size_t>(MAX_PATH_LEN)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::vector<char> name(where.begin(), where.end());
    name.push_back('\0');
    fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0)
        unlink(name.data());
    return fd;
}
