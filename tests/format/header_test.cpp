// Header names, file header encoding and decoding, stamping, the archive
// header, the end of the archive and volume labels.
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <sys/utsname.h>

#include "memory_io.h"

namespace {

// A writer's record for a path, with its own long-name area.
struct writer_file {
    // info.path and info.linkname point into this object's own strings and info.longnames into its
    // own array, so a record has to stay where it was built. A copy would still point into the
    // source object, and a string that is assigned anew needs its pointer set again, as the reuse
    // test does by hand.
    file_info info;
    std::string path, link;
    unsigned char area[LONGNAMES_SIZE];

    explicit writer_file(std::string p, uint32_t mode = S_IFREG | 0644, const char* target = nullptr)
        : path(std::move(p))
    {
        info.path = path.data();
        info.longnames = area;
        info.stat.mode = mode;
        info.stat.nlink = 1;
        // Without a target the link pointer is not set here. make_header_names takes a link
        // pointer together with the mode: S_IFLNK makes the record a symlink, while a regular file
        // with a target is a hard link.
        if (target) {
            link = target;
            info.linkname = link.data();
        }
    }
};

// A reader's record with the path buffers the read pass gives it.
struct reader_file {
    // decode_file_header delivers both names through these pointers, so the record can't be
    // decoded into before the constructor has set them, and the names last only as long as this
    // object does.
    file_info info;
    char path[PATH_BUF], link[PATH_BUF];
    reader_file()
    {
        info.path = path;
        info.linkname = link;
    }
};

class Names : public FormatTest {};

TEST_F(Names, ShortAndLongPaths)
{
    // 7 + 1 + 120 makes 128 characters, one too many for the field. The replacement "qebtmp/" plus
    // 120 characters is exactly 127, so it just fits, and the area loses 128 + 1 bytes for the
    // path and its NUL.
    std::string slash_at_start = std::string(7, 'd') + "/" + std::string(120, 'f');   // 128
    std::string slash_later = std::string(200, 'a') + "/" + std::string(99, 'b');    // 300
    // The component after the slash has 298 characters, too long to follow "qebtmp/" within 127,
    // so the header name is 127 of them and the prefix is dropped.
    std::string no_slash = "x/" + std::string(298, 'y');                            // 300
    // Nothing follows the final slash, so the last component is empty and the header name is the
    // bare prefix "qebtmp/".
    std::string slash_last = std::string(299, 'z') + "/";                           // 300
    struct { std::string path; std::string header; bool long_name; int room; } cases[] = {
        {std::string(127, 'p'), std::string(127, 'p'), false, 1024},
        {"/etc/passwd", "/etc/passwd", false, 1024},
        {slash_at_start, "qebtmp/" + std::string(120, 'f'), true, 1024 - 129},
        {slash_later, "qebtmp/" + std::string(99, 'b'), true, 1024 - 301},
        {no_slash, std::string(127, 'y'), true, 1024 - 301},
        {slash_last, "qebtmp/", true, 1024 - 301},
        {std::string(1023, 'q'), std::string(127, 'q'), true, 0},
    };
    for (const auto& c : cases) {
        writer_file f(c.path);
        ASSERT_TRUE(make_header_names(&f.info));
        EXPECT_EQ(std::string(f.info.header_name), c.header) << c.path.size();
        EXPECT_EQ((f.info.flags & F_LONGNAME) != 0, c.long_name) << c.path.size();
        EXPECT_EQ(f.info.longname_room, c.room) << c.path.size();
        EXPECT_FALSE(f.info.has_header_linkname);
        if (c.long_name) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(f.area)), c.path);
        } else {
            // The constructor leaves the area uninitialised, so this holds only if
            // make_header_names clears the area itself even when the path is short.
            EXPECT_TRUE(is_zero_block(f.area, LONGNAMES_SIZE));
        }
    }
}

// A path that is too long is reported and shortened, but the call still succeeds. Of the 1100
// characters, 1023 are kept, which with the NUL fill the 1024-byte area and leave a room of 0 for
// a link target or file data.
TEST_F(Names, PathBeyondTheLimitIsCutWithE014)
{
    writer_file f(std::string(1100, 'n'));
    capture();
    ASSERT_TRUE(make_header_names(&f.info));
    std::string err = stop();
    EXPECT_EQ(message_codes(err), std::vector<std::string>{"E014"});
    EXPECT_NE(err.find("(1023 max)"), std::string::npos);
    EXPECT_EQ(strnlen(reinterpret_cast<char*>(f.area), LONGNAMES_SIZE), 1023u);
    EXPECT_EQ(f.info.longname_room, 0);
}

// The target shares the area with the path, each taking its length plus a NUL. With a
// 200-character path, 201 bytes are gone, so a target of 822 is the longest that fits: 201 + 823 =
// 1024. At 900 the link is dropped with W136, and longname_room stays as the path left it.
TEST_F(Names, LinkTargets)
{
    struct {
        size_t name_length, target_length;
        uint32_t mode;
        bool result, kept, long_link;
        int room;
        const char* code;
    } cases[] = {
        {10, 127, S_IFLNK | 0777, true, true, false, 1024, nullptr},
        {10, 128, S_IFLNK | 0777, true, true, true, 1024 - 129, nullptr},
        {200, 500, S_IFLNK | 0777, true, true, true, 1024 - 201 - 501, nullptr},
        {200, 822, S_IFREG | 0644, true, true, true, 0, nullptr},          // exactly fills the area
        {200, 900, S_IFLNK | 0777, false, false, false, 1024 - 201, "W136"},
        {200, 900, S_IFREG | 0644, true, false, false, 1024 - 201, "W136"},  // hard link: stored in full
    };
    for (const auto& c : cases) {
        std::string name = "/" + std::string(c.name_length - 1, 'n');
        // The last five characters are always "/last", so the total equals target_length and the
        // shortened header form of a long target is known in advance.
        std::string target = std::string(c.target_length - 5, 't') + "/last";
        writer_file f(name, c.mode, target.c_str());
        capture();
        bool result = make_header_names(&f.info);
        std::string err = stop();
        SCOPED_TRACE(std::to_string(c.name_length) + "+" + std::to_string(c.target_length));
        // Losing the target is fatal for a symlink, which has nothing else to store, so the result
        // is false. A hard link still has its file contents, so the call returns true with
        // linkname reset to null and the record goes on as an ordinary file.
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(f.info.linkname != nullptr, c.kept);
        EXPECT_EQ(f.info.has_header_linkname, c.kept);
        EXPECT_EQ((f.info.flags & F_LONGLINK) != 0, c.long_link);
        EXPECT_EQ(f.info.longname_room, c.room);
        EXPECT_EQ(message_codes(err), c.code ? std::vector<std::string>{c.code} : std::vector<std::string>{});
        if (c.code) {
            EXPECT_NE(err.find("\"" + name + "\": warning - link to \"" + target + "\" broken"), std::string::npos);
        }
        if (c.long_link) {
            // A long target starts right after the path's NUL if the path is in the area too, and
            // at its beginning otherwise. For the row with 200 and 500 that is offset 201; for the
            // one with 10 and 128 it is 0.
            size_t at = (f.info.flags & F_LONGNAME) ? name.size() + 1 : 0;
            EXPECT_EQ(std::string(reinterpret_cast<char*>(f.area + at)), target);
            EXPECT_EQ(std::string(f.info.header_linkname), "qebtmp/last");
        } else if (c.kept) {
            EXPECT_EQ(std::string(f.info.header_linkname), target);
        }
    }
}

// One record may serve for many files, so make_header_names has to drop F_LONGNAME and F_LONGLINK,
// clear the area and restore the full room of 1024 before it looks at the new names. Stale flags
// would make a reader take leftover bytes for the next file's path.
TEST_F(Names, ReusedRecordForgetsTheLongNamesOfTheLastFile)
{
    writer_file f(std::string(300, 'a'), S_IFLNK | 0777, std::string(300, 'b').c_str());
    ASSERT_TRUE(make_header_names(&f.info));
    ASSERT_EQ(f.info.flags & (F_LONGNAME | F_LONGLINK), F_LONGNAME | F_LONGLINK);
    f.path = "short";
    // The assignment may have moved or rewritten the string's buffer, so the pointer is taken
    // again before the second call.
    f.info.path = f.path.data();
    f.info.linkname = nullptr;
    ASSERT_TRUE(make_header_names(&f.info));
    EXPECT_EQ(f.info.flags & (F_LONGNAME | F_LONGLINK), 0u);
    EXPECT_FALSE(f.info.has_header_linkname);
    EXPECT_EQ(f.info.longname_room, 1024);
    EXPECT_TRUE(is_zero_block(f.area, LONGNAMES_SIZE));
}

class FileHeaders : public FormatTest {
protected:
    // Write the record's file header as block n the way the creation pass
    // does (cleared, encoded, stamped), then seal it as the buffer write would.
    archive_block* write_header(file_info* file, int64_t n)
    {
        // mem_seek also makes block n the current one. stamp_block is given no block, so it relies
        // on this position and must not be separated from it by another seek.
        archive_block* block = mem_seek(n);
        memset(block->bytes, 0, ARCHIVE_BLOCK_SIZE);
        encode_file_header(block, file);
        stamp_block(file, MAGIC_FILE_HEADER);
        // Sealing comes last because the checksum that parsed() verifies has to cover the bytes
        // written by the encoding and the stamping. The second argument is the number of blocks to
        // seal and the third the volume number they get.
        seal_buffer(block, 1, 0);
        return block;
    }
};

// Each object is checked twice: once through decode_file_header, which must give back what was
// encoded, and once through parsed(), which reads the raw bytes on its own. The second check
// catches an error that encoder and decoder share and that would cancel out in the round trip.
TEST_F(FileHeaders, EncodeThenDecodeIsTheIdentityForEveryObjectType)
{
    std::string long_name = "/home/" + std::string(400, 'L') + "/file";
    std::string long_target = "/srv/" + std::string(300, 'T') + "/target";
    struct object {
        const char* what;
        std::string path;
        uint32_t mode;
        std::string target;
        uint32_t flags;
        int64_t size, compressed;
        uint32_t rdev;
    } objects[] = {
        {"regular", "/data/file", S_IFREG | 0640, "", 0, 123456, 0, 0},
        {"empty", "/data/empty", S_IFREG | 0600, "", 0, 0, 0, 0},
        {"5 GiB", "/data/big", S_IFREG | 0644, "", 0, 5LL << 30, 0, 0},
        {"compressed", "/data/text", S_IFREG | 0644, "", F_COMPRESSED | F_ZREQUESTED, 10000, 4000, 0},
        {"compressed 5 GiB", "/data/zeros", S_IFREG | 0644, "", F_COMPRESSED, 5LL << 30, 3LL << 30, 0},
        {"directory", "/data/dir", S_IFDIR | 0755, "", 0, 4096, 0, 0},
        {"symlink", "/data/link", S_IFLNK | 0777, "../target", 0, 9, 0, 0},
        {"long symlink", long_name, S_IFLNK | 0777, long_target, 0, 0, 0, 0},
        {"hard link", "/data/second", S_IFREG | 0644, "/data/file", 0, 123456, 0, 0},
        {"long hard link", "/x", S_IFREG | 0644, long_target, 0, 77, 0, 0},
        {"char device", "/dev/ttyS9", S_IFCHR | 0660, "", 0, 0, 0, 0x0403},
        {"block device", "/dev/sdz1", S_IFBLK | 0660, "", 0, 0, 0, 0x0811},
        {"raw device", "/dev/sdz2", S_IFBLK | 0660, "", F_RAWDEV, 1LL << 33, 0, 0x0812},
        {"fifo", "/run/fifo", S_IFIFO | 0600, "", 0, 0, 0, 0},
        {"socket", "/run/sock", S_IFSOCK | 0777, "", 0, 0, 0, 0},
        {"catalog", "/tmp/qebcat", S_IFREG | 0600, "", F_CATALOG, 900, 0, 0},
        {"long name", long_name, S_IFREG | 0644, "", 0, 50, 0, 0},
    };
    int64_t n = 1;
    for (const auto& o : objects) {
        SCOPED_TRACE(o.what);
        writer_file w(o.path, o.mode, o.target.empty() ? nullptr : o.target.c_str());
        file_stat& st = w.info.stat;
        st.ino = 0xfedcba98;
        st.dev = 0x10302;
        st.rdev = o.rdev;
        st.nlink = (o.mode & S_IFMT) == S_IFLNK ? 1 : 3;
        st.uid = 100000;                 // beyond 16 bits
        st.gid = 70000;
        st.size = o.size;
        st.atime = 0xfffffff0;           // after 2038 and 2106-safe
        st.mtime = 0x80000001;
        st.ctime = 0x90000000;
        st.fsflags = FS_SPECIAL | FS_SPARSE;
        w.info.flags = o.flags;
        w.info.compressed_size = o.compressed;
        w.info.lzw_bits = (o.flags & F_COMPRESSED) ? 14 : 0;
        w.info.spare = 0;
        // The file number and the block number run in step here, so every object sits in its own
        // block and carries a number that no other object has.
        w.info.filenum = static_cast<uint32_t>(n);
        if (o.flags & F_RAWDEV) {
            w.info.raw_offset = 4096;
            w.info.raw_bsize = 65536;
        }
        ASSERT_TRUE(make_header_names(&w.info));
        archive_block* block = write_header(&w.info, n);

        reader_file r;
        ASSERT_EQ(decode_file_header(block, &r.info), block);
        const file_stat& rs = r.info.stat;
        // Only regular files and raw devices keep their size. The directory goes in with 4096 and
        // the symlink with 9, and both come back as 0, since no data blocks follow them.
        bool sized = (o.mode & S_IFMT) == S_IFREG || (o.flags & F_RAWDEV);
        EXPECT_EQ(std::string(r.path), o.path);
        EXPECT_EQ(std::string(r.link), o.target);
        EXPECT_EQ(rs.mode, o.mode);
        EXPECT_EQ(rs.ino, st.ino);
        EXPECT_EQ(rs.dev, st.dev);
        EXPECT_EQ(rs.rdev, o.rdev);
        EXPECT_EQ(rs.nlink, st.nlink);
        EXPECT_EQ(rs.uid, 100000u);
        EXPECT_EQ(rs.gid, 70000u);
        EXPECT_EQ(rs.size, sized ? o.size : 0);
        EXPECT_EQ(rs.atime, 0xfffffff0u);
        EXPECT_EQ(rs.mtime, 0x80000001u);
        EXPECT_EQ(rs.ctime, 0x90000000u);
        EXPECT_EQ(rs.fsflags, FS_SPECIAL | FS_SPARSE);
        // The comparison is with the record after make_header_names, not with o.flags, because
        // that call adds F_LONGNAME and F_LONGLINK for the objects with long names.
        EXPECT_EQ(r.info.flags, w.info.flags);
        EXPECT_EQ(r.info.filenum, static_cast<uint32_t>(n));
        EXPECT_FALSE(r.info.size_overflow);
        // The room is not stored as such: the reader has to work it out from the long names it
        // finds, and it must match the writer's value or the two would disagree on where in-header
        // data begins.
        EXPECT_EQ(r.info.longname_room, w.info.longname_room);
        if (o.flags & F_COMPRESSED) {
            EXPECT_EQ(r.info.compressed_size, o.compressed);
            EXPECT_EQ(r.info.lzw_bits, 14);
        }
        if (o.flags & F_RAWDEV) {
            EXPECT_EQ(r.info.raw_offset, 4096u);
            EXPECT_EQ(r.info.raw_bsize, 65536u);
        }

        // What an independent reader makes of the same bytes.
        ar_block a = parsed(n);
        EXPECT_TRUE(a.checksum_valid);
        EXPECT_EQ(a.kind, MAGIC_FILE_HEADER);
        EXPECT_EQ(a.path, o.path);
        EXPECT_EQ(a.link, o.target);
        // For a compressed file the size field holds the compressed size, the amount really
        // stored, and usize the original one. The row with 10000 and 4000 thus gives size 4000 and
        // usize 10000.
        EXPECT_EQ(a.size, static_cast<uint64_t>((o.flags & F_COMPRESSED) ? o.compressed : sized ? o.size : 0));
        // The high part is used once the stored size exceeds INT32_MAX. In "compressed 5 GiB" it
        // is the compressed 3 GiB that decides this, not the original size.
        EXPECT_EQ(a.size_high, (o.flags & F_COMPRESSED) ? o.compressed > INT32_MAX : sized && o.size > INT32_MAX);
        if (o.flags & F_COMPRESSED) {
            EXPECT_EQ(a.usize, static_cast<uint64_t>(o.size));
        }
        EXPECT_EQ(a.uid, 100000u);
        EXPECT_EQ(a.name, std::string(w.info.header_name));
        ++n;
    }
}

// A size up to 2147483647 leaves all 16 bytes at OFF_FH_SIZE_OVF zero, and 1 << 31 is the first to
// use them. Without the high part, (1 << 32) + 5 would come back as 5 bytes.
TEST_F(FileHeaders, SizesBelowTwoGiBKeepTheReservedFieldsEmpty)
{
    struct { int64_t size; bool high; } cases[] = {
        {0, false}, {1792, false}, {INT32_MAX, false}, {1LL << 31, true}, {(1LL << 32) + 5, true},
    };
    for (const auto& c : cases) {
        writer_file w("/f");
        w.info.stat.size = c.size;
        ASSERT_TRUE(make_header_names(&w.info));
        archive_block* block = write_header(&w.info, 1);
        EXPECT_EQ(!is_zero_block(block->bytes + OFF_FH_SIZE_OVF, 16), c.high) << c.size;
        reader_file r;
        decode_file_header(block, &r.info);
        EXPECT_EQ(r.info.stat.size, c.size);
        EXPECT_FALSE(r.info.size_overflow);
    }
}

// These headers are put together by hand because the encoder would not produce them. If the fields
// don't yield a credible size, the decoder sets size_overflow and puts 2147483647 in its place, so
// callers never see a negative size.
TEST_F(FileHeaders, UntrustworthySizesGetTheOverflowMark)
{
    // An empty high string leaves the field zeroed. A low part of 0x80000000 is then refused,
    // since a size that large should come with a high part, whereas a high part of blanks and a 1
    // is good hex and accepted. The high value 80000000 would set the sign bit of the 64-bit size.
    struct { const char* what; uint32_t flags; int at; const char* high; uint32_t low; bool mark; } cases[] = {
        {"foreign high field", 0, OFF_FH_SIZE_OVF, "\x01zz", 10, true},
        {"negative 32-bit size", 0, OFF_FH_SIZE_OVF, "", 0x80000000u, true},
        {"negative 64-bit size", 0, OFF_FH_SIZE_OVF, "80000000", 1, true},
        {"high field in hex", 0, OFF_FH_SIZE_OVF, "       1", 0, false},
        {"compressed, foreign usize high", F_COMPRESSED, OFF_FH_USIZE_OVF, "?", 10, true},
        {"compressed, fine", F_COMPRESSED, OFF_FH_USIZE_OVF, "", 10, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        archive_block block{};
        tohex(block.bytes + OFF_MAGIC, MAGIC_FILE_HEADER, 4);
        tohex(block.bytes + OFF_FH_MODE, S_IFREG | 0644, 8);
        tohex(block.bytes + OFF_FH_FLAGS, c.flags, 8);
        strcpy(reinterpret_cast<char*>(block.bytes), "/f");
        // With F_COMPRESSED the file's size is decoded from the usize fields, so the low part has
        // to go there for the high part at c.at to belong to it.
        tohex(block.bytes + ((c.flags & F_COMPRESSED) ? OFF_FH_USIZE : OFF_FH_SIZE), c.low, 8);
        memcpy(block.bytes + c.at, c.high, strlen(c.high));
        reader_file r;
        decode_file_header(&block, &r.info);
        EXPECT_EQ(r.info.size_overflow, c.mark);
        if (c.mark) {
            EXPECT_EQ(r.info.stat.size, 2147483647);
        }
    }
}

// A data block carries 1792 bytes of file data and the count is rounded up: 3584 bytes need 2
// blocks, 3585 need 3. With F_INHEADER the count is 0, because the data lies in the header block
// behind the long names. For compressed files the compressed size counts, so 100000 bytes packed
// into 1792 take one block.
TEST_F(FileHeaders, DataBlocksAndInHeaderRoom)
{
    // The path has 1001 characters and takes 1002 bytes with its NUL, which leaves 1024 - 1002 =
    // 22. A file of 22 bytes still fits into the header and one of 23 does not.
    std::string long_name = "/" + std::string(1000, 'n');  // leaves 22 bytes of room
    struct {
        std::string path;
        int64_t size, compressed;
        uint32_t flags;
        bool fits;
        int64_t blocks;
    } cases[] = {
        {"/small", 1000, 0, F_INHEADER, true, 0},
        {"/room", 1024, 0, F_INHEADER, true, 0},
        {"/bigger", 1025, 0, 0, false, 1},
        {"/one", 1792, 0, 0, false, 1},
        {"/two", 1792 * 2, 0, 0, false, 2},
        {"/three", 1792 * 2 + 1, 0, 0, false, 3},
        {"/empty", 0, 0, 0, true, 0},
        {"/z", 100000, 1792, F_COMPRESSED, false, 1},
        {"/huge", 5LL << 30, 0, 0, false, 2995932},
        {long_name, 22, 0, F_INHEADER, true, 0},
        {long_name, 23, 0, 0, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.substr(0, 12) + " " + std::to_string(c.size));
        writer_file w(c.path);
        ASSERT_TRUE(make_header_names(&w.info));
        w.info.stat.size = c.size;
        w.info.compressed_size = c.compressed;
        // The flags are added rather than assigned, because make_header_names has already set
        // F_LONGNAME for the long path and the room depends on it.
        w.info.flags |= c.flags;
        EXPECT_EQ(header_data_fits(&w.info), c.fits);
        EXPECT_EQ(file_data_blocks(&w.info), c.blocks);

        // The reader finds the same room and count from the header alone.
        archive_block* block = write_header(&w.info, 1);
        reader_file r;
        decode_file_header(block, &r.info);
        EXPECT_EQ(header_data_offset(&r.info), header_data_offset(&w.info));
        EXPECT_EQ(header_data_fits(&r.info), c.fits);
        EXPECT_EQ(file_data_blocks(&r.info), c.blocks);
    }
    writer_file link("/l", S_IFLNK | 0777, "target");
    ASSERT_TRUE(make_header_names(&link.info));
    // A symlink has no data blocks whatever its size field says. Counting 5000 bytes here would
    // make a reader skip blocks that belong to the next file.
    link.info.stat.size = 5000;
    EXPECT_EQ(file_data_blocks(&link.info), 0);
}

// The path takes 201 bytes and the target 301, so the data starts at 1024 + 502 = 1526. The room
// is 1024 - 502 = 522, and data of exactly that length ends at byte 2048, the end of the block.
TEST_F(FileHeaders, InHeaderDataFollowsTheLongNames)
{
    std::string name = "/" + std::string(199, 'n');
    std::string target = "/" + std::string(299, 't');
    writer_file w(name, S_IFREG | 0644, target.c_str());
    ASSERT_TRUE(make_header_names(&w.info));
    ASSERT_EQ(header_data_offset(&w.info), 1024 + 201 + 301);
    std::string data(w.info.longname_room, 'd');
    w.info.stat.size = static_cast<int64_t>(data.size());
    w.info.flags |= F_INHEADER;
    w.info.linkname = nullptr;  // a data-carrying header has no link
    w.info.has_header_linkname = false;
    archive_block* block = mem_seek(1);
    memset(block->bytes, 0, ARCHIVE_BLOCK_SIZE);
    encode_file_header(block, &w.info);
    // The data can be copied only after the block has been cleared and encoded, and before it is
    // sealed, so that the checksum covers it.
    memcpy(block->bytes + header_data_offset(&w.info), data.data(), data.size());
    stamp_block(&w.info, MAGIC_FILE_HEADER);
    seal_buffer(block, 1, 0);
    EXPECT_EQ(parsed(1).inheader, data);
}

// Names are read by the size of their field, not up to a NUL that may be absent. The path from an
// area full of 'a' stops at 1023 characters with E014, and nothing is left for the target although
// F_LONGLINK is set.
TEST_F(FileHeaders, NamesAreBoundedAndCompressedNamesLoseTheirSuffix)
{
    archive_block block{};
    tohex(block.bytes + OFF_MAGIC, MAGIC_FILE_HEADER, 4);
    tohex(block.bytes + OFF_FH_FLAGS, F_LONGNAME | F_LONGLINK, 8);
    memset(block.bytes + LONGNAMES_OFFSET, 'a', LONGNAMES_SIZE);  // no NUL anywhere
    memset(block.bytes, 'b', NAME_FIELD_SIZE);
    reader_file r;
    capture();
    decode_file_header(&block, &r.info);
    EXPECT_EQ(message_codes(stop()), std::vector<std::string>{"E014"});
    EXPECT_EQ(std::string(r.path), std::string(1023, 'a'));
    EXPECT_EQ(std::string(r.link), "");
    EXPECT_EQ(r.info.longname_room, 0);
    // With a room of 0 even a single byte does not fit, so the caller can't be led to look for
    // in-header data behind the block.
    r.info.stat.size = 1;
    EXPECT_FALSE(header_data_fits(&r.info));

    // A short name area without its NUL is still read within its 128 bytes.
    tohex(block.bytes + OFF_FH_FLAGS, F_ZSTREAM, 8);
    // The suffix occupies bytes 126 and 127, the very end of the field. F_ZSTREAM strips ".Z" from
    // path and link alike, which works here only if the path is taken as exactly 128 characters;
    // one more byte read and the suffix would no longer be at the end.
    memcpy(block.bytes + 126, ".Z", 2);
    strcpy(reinterpret_cast<char*>(block.bytes + OFF_FH_LINKNAME), "dest.Z");
    decode_file_header(&block, &r.info);
    EXPECT_EQ(std::string(r.path), std::string(126, 'b'));
    EXPECT_EQ(std::string(r.link), "dest");
}

// The decoder goes to the next block to fetch the name and then returns to the header, so the
// header's other fields, such as the mode, are still decoded and the caller finds its position
// unchanged. Staying on block 6 would make the caller lose that block.
TEST_F(FileHeaders, EmptyNameIsTakenFromTheNextBlock)
{
    archive_block* header = mem_seek(5);
    tohex(header->bytes + OFF_MAGIC, MAGIC_FILE_HEADER, 4);
    tohex(header->bytes + OFF_FH_MODE, S_IFREG | 0600, 8);
    strcpy(reinterpret_cast<char*>(mem.blocks[6].bytes), "/from/data/block");
    reader_file r;
    EXPECT_EQ(decode_file_header(header, &r.info), header);
    EXPECT_EQ(std::string(r.path), "/from/data/block");
    EXPECT_EQ(mem.current, 5);  // back on the header
    EXPECT_EQ(mem.reads, 2);
    EXPECT_EQ(r.info.stat.mode, static_cast<uint32_t>(S_IFREG | 0600));
}

TEST_F(FileHeaders, GarbageHeadersNeverLeadOutOfBounds)
{
    // The seed is fixed, so a failing round comes back with the same bytes on the next run.
    std::mt19937 rng(2024);
    reader_file r;
    for (int i = 0; i < 3000; ++i) {
        archive_block block;
        for (auto& byte : block.bytes)
            byte = static_cast<unsigned char>(rng() % 4 == 0 ? 0 : rng());
        // A non-empty name field keeps the decoder from fetching the name from the next block.
        // This block is a local variable and not part of the memory archive, so there is no next
        // block to go to.
        block.bytes[0] = 'x';
        // Random bytes would seldom be valid hex, so the flags are written as proper digits. That
        // way the long-name, compression and other flag paths are really taken in many
        // combinations.
        tohex(block.bytes + OFF_FH_FLAGS, rng(), 8);
        capture();
        ASSERT_EQ(decode_file_header(&block, &r.info), &block);
        stop();
        // Damaged headers can raise messages. Reporting state and statistics are reset in each
        // round so that 3000 rounds don't add up and influence one another.
        reset_reporting_for_tests();
        run_stats = run_statistics();
        ASSERT_LE(strlen(r.path), 1023u);
        ASSERT_LE(strlen(r.link), 1023u);
        ASSERT_GE(r.info.longname_room, 0);
        ASSERT_LE(r.info.longname_room, 1024);
        ASSERT_GE(r.info.stat.size, 0);
        ASSERT_GE(file_data_blocks(&r.info), 0);
        // The bound applies to the bytes that would be copied out of the block, which for a
        // compressed file is the compressed size. A caller that trusts header_data_fits may then
        // copy that many bytes from header_data_offset without passing the block's end.
        int64_t stored = (r.info.flags & F_COMPRESSED) ? r.info.compressed_size : r.info.stat.size;
        if (header_data_fits(&r.info)) {
            ASSERT_LE(header_data_offset(&r.info) + stored, ARCHIVE_BLOCK_SIZE);
        }
    }
}

class Stamping : public FormatTest {};

// The fields come from three places: file number and file block number from the record, sizes,
// time, pid and write count from the run's globals, and the block number from the current
// position. The volume number 4 arrives only with seal_buffer.
TEST_F(Stamping, CommonHeaderOfEveryKind)
{
    run_opts.buffer_size = 20480;
    run_opts.media_size = 3000000;  // 6 GB: msize keeps the low 32 bits
    volume_writes = 7;
    writer_file w("/data/file");
    ASSERT_TRUE(make_header_names(&w.info));
    w.info.filenum = 3;
    w.info.fblkno = 2;
    mem_seek(41);
    stamp_block(&w.info, MAGIC_FILE_DATA);
    seal_buffer(&mem.blocks[41], 1, 4);
    ar_block a = parsed(41);
    EXPECT_TRUE(a.checksum_valid);
    EXPECT_EQ(a.name, "/data/file");
    EXPECT_EQ(a.blkno, 41u);
    EXPECT_EQ(a.fblkno, 2u);
    EXPECT_EQ(a.artime, 0x5f5e1000u);
    EXPECT_EQ(a.bufsize, 20480u);
    // 3000000 * 2048 is 6144000000, which does not fit 32 bits, so msize holds 1849032704. The
    // block count in msize_blks stays exact.
    EXPECT_EQ(a.msize, static_cast<uint32_t>(3000000ull * 2048));
    EXPECT_EQ(a.msize_blks, 3000000u);
    EXPECT_EQ(a.kind, MAGIC_FILE_DATA);
    EXPECT_EQ(a.volume, 4u);
    EXPECT_EQ(a.release, 15u);
    EXPECT_EQ(a.level, 1u);
    EXPECT_EQ(a.variant, 1u);
    EXPECT_EQ(a.filenum, 3u);
    EXPECT_EQ(a.writes, 7u);
    EXPECT_EQ(a.arpid, 0x2345u);  // low 16 bits of the pid
    // The kind is stored as four hex digits in text form, so the raw bytes are compared as
    // characters here.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(a.raw + OFF_MAGIC), 4), "3456");
    EXPECT_TRUE(is_zero_block(a.raw + OFF_RESERVED, 36));
    EXPECT_EQ(mem.dirty_marks, 1);
}

TEST_F(Stamping, RunValuesChangedBetweenBlocksReachTheNextBlock)
{
    // The run-wide fields are the same in most blocks; a value that changes
    // in the middle of a run (a new medium, an adopted buffer size, another
    // writes count) must show in every block stamped after the change.
    run_opts.buffer_size = 20480;
    run_opts.media_size = 1000;
    volume_writes = 1;
    writer_file w("/data/file");
    ASSERT_TRUE(make_header_names(&w.info));
    struct change {
        const char* what;
        void (*apply)();
        uint32_t ar_block::*field;
        uint32_t expected;
    } changes[] = {
        {"writes", [] { volume_writes = 9; }, &ar_block::writes, 9},
        {"buffer size", [] { run_opts.buffer_size = 40960; }, &ar_block::bufsize, 40960},
        {"media size", [] { run_opts.media_size = 2000; }, &ar_block::msize_blks, 2000},
        {"media bytes", [] { run_opts.media_size = 3000; }, &ar_block::msize, 3000 * 2048},
        {"creation time", [] { run_ctx.start_time += 16; }, &ar_block::artime, 0x5f5e1010u},
        {"process id", [] { run_ctx.pid = 0x4321; }, &ar_block::arpid, 0x4321},
        {"test mode", [] { run_opts.QT = true; }, &ar_block::artime, 0},
    };
    int64_t n = 10;
    for (const change& c : changes) {
        mem_seek(n);
        // The first block is stamped with the old value and the second after the change, so a
        // value kept from the first stamping would show up in the second block.
        stamp_block(&w.info, MAGIC_FILE_DATA);
        c.apply();
        mem_seek(n + 1);
        stamp_block(&w.info, MAGIC_FILE_DATA);
        seal_buffer(&mem.blocks[n], 2, 0);
        ar_block before = parsed(n), after = parsed(n + 1);
        EXPECT_TRUE(after.checksum_valid) << c.what;
        EXPECT_EQ(after.*c.field, c.expected) << c.what;
        // This guards the test itself: if the old value already equalled the expected one, the
        // check above would pass without proving anything.
        EXPECT_NE(before.*c.field, c.expected) << c.what;
        EXPECT_EQ(after.release, 15u) << c.what;
        n += 2;
    }
}

TEST_F(Stamping, ArchiveHeaderAndEndOfArchive)
{
    std::string device = "/backup/" + std::string(200, 'v') + "/archive.qeb";
    run_ctx.command_line = "qeb -c -f " + device + " /etc";
    writer_file archive(device);
    // The device path has 220 characters, so a long-name area is needed to shorten it.
    // build_archive_header must cope with the null pointer, and the header name still comes out
    // with the "qebtmp/" prefix.
    archive.info.longnames = nullptr;  // the archive's record brings no area of its own
    build_archive_header(&archive.info);
    // Moving on to block 3 stands for a written archive. The end block goes to the block after the
    // current one, so it lands on 4, and the seal below covers the five blocks 0 to 4.
    for (int i = 1; i <= 3; ++i)
        mem_seek(i);
    write_end_of_archive(&archive.info);
    seal_buffer(&mem.blocks[0], 5, 0);

    ar_block h = parsed(0);
    struct utsname u;
    ASSERT_EQ(uname(&u), 0);
    EXPECT_TRUE(h.checksum_valid);
    EXPECT_EQ(h.kind, MAGIC_ARCHIVE_HEADER);
    EXPECT_EQ(h.blkno, 0u);
    EXPECT_EQ(h.fblkno, 0u);
    EXPECT_EQ(h.filenum, 0u);
    EXPECT_EQ(h.name, std::string(archive.info.header_name));
    EXPECT_EQ(h.name.substr(0, 7), "qebtmp/");
    EXPECT_EQ(h.device, device.substr(0, 127));
    // Like the other ids, the user is not limited to 16 bits: 100000 has to come back whole.
    EXPECT_EQ(h.user, 100000u);
    EXPECT_EQ(h.group, 4242u);
    // The system fields follow the order of struct utsname and hold 8 characters each, so longer
    // host or system names are cut. Taking the expected values from uname() keeps the test
    // independent of the machine.
    EXPECT_EQ(h.system[0], std::string(u.sysname).substr(0, 8));
    EXPECT_EQ(h.system[1], std::string(u.nodename).substr(0, 8));
    EXPECT_EQ(h.system[4], std::string(u.machine).substr(0, 8));
    EXPECT_EQ(h.banner, "*** QEB BACKUP DATA ***  Info: this medium holds a qeb archive; read it back with qeb.");
    EXPECT_EQ(h.command_line, run_ctx.command_line.substr(0, 99));
    EXPECT_EQ(h.serial.size(), 16u);
    EXPECT_EQ(h.raw[789], 0);
    EXPECT_FALSE(h.ident.empty());
    EXPECT_LE(h.ident.size(), 63u);
    EXPECT_TRUE(is_zero_block(h.raw + 790, ARCHIVE_BLOCK_SIZE - 790));

    ar_block e = parsed(4);
    EXPECT_TRUE(e.checksum_valid);
    EXPECT_EQ(e.kind, MAGIC_END_OF_ARCHIVE);
    EXPECT_EQ(e.blkno, 4u);
    // The end block takes its name from the same record, whose header_name was filled in by
    // build_archive_header, so the header has to be built first.
    EXPECT_EQ(e.name, h.name);
    EXPECT_TRUE(is_zero_block(e.raw + BLOCK_HEADER_SIZE, ARCHIVE_BLOCK_SIZE - BLOCK_HEADER_SIZE));
    EXPECT_EQ(last_archive_block, 4);
    EXPECT_TRUE(end_written);
}

// Under QT, whatever depends on the run or the machine is replaced by a fixed text or zero, while
// names and file times stay real. That allows archives to be compared byte by byte.
TEST_F(Stamping, TestModeWritesFixedTexts)
{
    run_opts.QT = true;
    run_ctx.command_line = "qeb -c -QT -f /tmp/a.qeb /etc";
    writer_file archive("/tmp/a.qeb");
    build_archive_header(&archive.info);
    ar_block h = parsed(0);
    EXPECT_EQ(h.name, "Qeb Test FileName");
    EXPECT_EQ(h.device, "Qeb Test Device-Name");
    EXPECT_EQ(h.ident, "Qeb Test Id");
    EXPECT_EQ(h.serial, "Qeb Test Ser Num");
    EXPECT_EQ(h.command_line, "Qeb Test Command-Line");
    EXPECT_EQ(h.artime, 0u);
    EXPECT_EQ(h.arpid, 0u);
    EXPECT_EQ(h.user, 0u);
    EXPECT_EQ(h.group, 0u);
    EXPECT_TRUE(is_zero_block(h.raw + OFF_AH_SYSTEM, 45));
    EXPECT_FALSE(h.banner.empty());

    writer_file w("/etc/hosts");
    ASSERT_TRUE(make_header_names(&w.info));
    // The two times differ so that the replacement is visible: in test mode the header carries the
    // mtime, 222, in the atime field as well.
    w.info.stat.atime = 111;
    w.info.stat.mtime = 222;
    archive_block* block = mem_next();
    memset(block->bytes, 0, ARCHIVE_BLOCK_SIZE);
    encode_file_header(block, &w.info);
    stamp_block(&w.info, MAGIC_FILE_HEADER);
    ar_block f = parsed(1);
    EXPECT_EQ(f.name, "/etc/hosts");
    EXPECT_EQ(f.atime, 222u);
    EXPECT_EQ(f.mtime, 222u);
    EXPECT_EQ(f.artime, 0u);
    EXPECT_EQ(f.arpid, 0u);

    // Two runs at different times and pids write the same bytes.
    std::vector<unsigned char> first(mem.blocks[0].bytes, mem.blocks[0].bytes + 2 * ARCHIVE_BLOCK_SIZE);
    // Only the start time and the pid change between the runs. If either reached the header block
    // or the file header, the comparison of the two blocks below would fail.
    run_ctx.start_time += 1000;
    run_ctx.pid += 1;
    build_archive_header(&archive.info);
    block = mem_next();
    memset(block->bytes, 0, ARCHIVE_BLOCK_SIZE);
    encode_file_header(block, &w.info);
    stamp_block(&w.info, MAGIC_FILE_HEADER);
    EXPECT_EQ(std::vector<unsigned char>(mem.blocks[0].bytes, mem.blocks[0].bytes + 2 * ARCHIVE_BLOCK_SIZE), first);
}

class Labels : public FormatTest {
protected:
    temp_dir dir;
    std::string label_of()
    {
        std::string label;
        // label_text returns false when there is no label, and the marker keeps that case apart
        // from a label with some text.
        return label_text(&label) ? label : "<none>";
    }
};

TEST_F(Labels, LabelTextFromArgumentOrFile)
{
    dir.write("plain", "VOL-0001\n");
    // The literal is split before DAY because D and A are hex digits and would otherwise be read
    // as part of the \xff escape. Control characters, the tab, \x7f and \xff are dropped and
    // MONDAY is left.
    dir.write("noisy", "\x01M\tO\x7fN\xff" "DAY\n");
    dir.write("long", std::string(100, 'L'));
    dir.write("empty", "");
    dir.write("unprintable", "\n\n\x02");
    dir.mkdir("directory");
    // If the argument names a file, the label is that file's printable text; if there is no such
    // file, or QL is set, the argument itself is the label. A file that yields no printable text,
    // or a directory, gives no label and the warning W231 naming the argument.
    struct { std::string arg; bool qL; std::string label; bool warning; } cases[] = {
        {dir.file("plain"), false, "VOL-0001", false},
        {dir.file("noisy"), false, "MONDAY", false},
        {dir.file("long"), false, std::string(63, 'L'), false},   // at most 63 bytes are read
        {dir.file("plain"), true, dir.file("plain"), false},       // -QL: the argument itself
        {dir.file("missing"), false, dir.file("missing"), false},
        {"Monday backup", false, "Monday backup", false},
        {dir.file("empty"), false, "<none>", true},
        {dir.file("unprintable"), false, "<none>", true},
        {dir.file("directory"), false, "<none>", true},
    };
    EXPECT_EQ(label_of(), "<none>");
    for (const auto& c : cases) {
        run_opts.L_given = true;
        run_opts.L_arg = c.arg;
        run_opts.QL = c.qL;
        capture();
        std::string label = label_of();
        std::string err = stop();
        EXPECT_EQ(label, c.label) << c.arg;
        EXPECT_EQ(has_code(err, "W231"), c.warning) << c.arg;
        if (c.warning) {
            EXPECT_NE(err.find(c.arg), std::string::npos);
        }
    }
}

// In a data block the label lies within the name field, so the name is given up from there on. A
// file header has its own place for the label, and the end block gets none even when it is the
// first of a volume.
TEST_F(Labels, OnlyTheFirstBlockOfAVolumeIsLabelled)
{
    run_opts.L_given = true;
    run_opts.L_arg = "Weekly 07";
    // The name has 101 characters, short enough for the field but long enough to reach past byte
    // 64, so a label wrongly written into an unlabelled data block would overwrite part of it.
    writer_file w("/" + std::string(100, 'n'));
    ASSERT_TRUE(make_header_names(&w.info));
    struct { uint32_t kind; bool first; int offset; } cases[] = {
        {MAGIC_FILE_HEADER, true, OFF_FH_LABEL},
        {MAGIC_FILE_DATA, true, OFF_DB_LABEL},
        {MAGIC_FILE_DATA, false, -1},
        {MAGIC_END_OF_ARCHIVE, true, -1},
    };
    int64_t n = 1;
    for (const auto& c : cases) {
        mem.first_of_volume = c.first;
        archive_block* block = mem_seek(n);
        memset(block->bytes, 0, ARCHIVE_BLOCK_SIZE);
        stamp_block(&w.info, c.kind);
        ar_block a = parsed(n++);
        if (c.offset < 0) {
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(a.raw), strlen(w.info.header_name)),
                      w.info.header_name);
            // The parser reads a data block's label at byte 64. Without a label it finds the rest
            // of the name there, the last 37 of the 101 characters.
            EXPECT_EQ(a.label, c.kind == MAGIC_FILE_DATA ? std::string(w.info.header_name).substr(64) : "");
        } else {
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(a.raw + c.offset)), "Weekly 07") << c.kind;
            EXPECT_EQ(a.label, "Weekly 07");
        }
    }
    writer_file archive("/dev/st0");
    mem.first_of_volume = true;
    build_archive_header(&archive.info);
    EXPECT_EQ(parsed(0).label, "Weekly 07");
}

TEST_F(Labels, TooLongLabelIsCutWithW053)
{
    run_opts.L_given = true;
    // QL makes the argument itself the label. A label read from a file is already limited to 63
    // bytes while reading, so it would not get as far as this warning.
    run_opts.QL = true;
    run_opts.L_arg = std::string(70, 'x');
    mem.first_of_volume = true;
    writer_file archive("/dev/st0");
    capture();
    build_archive_header(&archive.info);
    std::string err = stop();
    EXPECT_EQ(message_codes(err), std::vector<std::string>{"W053"});
    EXPECT_EQ(parsed(0).label, std::string(63, 'x'));
    // The label field has 64 bytes. 63 of the 70 characters are kept so that the last byte can
    // stay 0 and end the text.
    EXPECT_EQ(mem.blocks[0].bytes[OFF_AH_LABEL + 63], 0);
}

}  // namespace
