// Estimate mode: the creation pass object by object, counting the blocks a
// real run would write instead of writing them. The block total and the
// volumes it fills are kept by the block I/O (estimate_advance).
#include "create/estimate.h"

#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "create/links.h"
#include "create/walk.h"
#include "device/file_status.h"
#include "device/blockio.h"
#include "format/block.h"
#include "base/messages.h"
#include "base/session.h"
#include "base/operator.h"

static long estimated_files;  // files the archive would hold

// The walk's handler: the same choices as creation, then the blocks the
// object would take. Returns nothing.
void estimate_object(file_info* file)
{
    const char* path = file->path;
    if (path == nullptr || path[0] == '\0' || strcmp(path, ".") == 0 || strcmp(path, "..") == 0)
        return;
    uint32_t type = file->stat.mode & S_IFMT;
    if (type == S_IFDIR && !run_opts.PP)
        return;
    if (run_opts.w && tty_confirm("e", file) == 0)
        return;
    if (!prepare_header_names(file))
        return;
    bool data = type == S_IFREG && file->linkname == nullptr;
    if (data) {
        // The walk has just made the same check for the object it hands over.
        if (!walk_checked_read(file) && file_access(path, R_OK, true) != 0)
            return;
        int64_t size = file->stat.size;
        if (!run_opts.QH && size >= 1 && size <= LONGNAMES_SIZE && size <= file->longname_room)
            file->flags |= F_INHEADER;
    }
    count_file_read(type == S_IFREG);
    ++estimated_files;
    verbose_line(file, current_block(), current_volume());
    estimate_advance(1);
    if (data && !(file->flags & F_INHEADER))
        estimate_advance((file->stat.size + BLOCK_DATA_SIZE - 1) / BLOCK_DATA_SIZE);
}

// Volumes an archive of the given number of blocks fills. The running
// volume of the estimate is that of the next block, which is right for the
// listing of each file but one too many for a total that ends exactly at the
// end of a medium. Returns the count, at least 1.
static int volumes_filled(int64_t blocks)
{
    if (run_opts.media_size == 0 || blocks <= 0)
        return current_volume() + 1;
    return static_cast<int>((blocks - 1) / run_opts.media_size) + 1;
}

// Run the estimate: archive header, the walk, end-of-archive block, and the
// summary line unless the listing alone is asked for (-v once). Returns
// nothing.
void estimate_archive()
{
    run_ctx.pass_letter = 'e';
    estimated_files = 0;
    estimate_advance(1);
    if (run_opts.compression)
        report_message(89);
    if (run_opts.PF)
        walk_in_order(estimate_object);
    else
        walk_tree(estimate_object);
    estimate_advance(1);
    if (run_opts.v != 1) {
        long blocks = static_cast<long>(current_block());
        printf("%s: %d volume(s), %ld files,", run_ctx.program_name.c_str(),
               volumes_filled(blocks), estimated_files);
        printf(" %ld archive blocks,", blocks);
        printf(" %ld Kbytes\n", 2 * blocks);
        fflush(stdout);
    }
    free_link_table();
}
