// Listings: the table-of-contents line of mode t, built piece by piece on
// the report line with the long-form columns of the entry line
// (format/entry_line) and issued whole as one information message.
#include "restore/listing.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>

#include "device/blockio.h"
#include "format/block.h"
#include "base/messages.h"
#include "base/ids.h"
#include "base/session.h"
#include "base/operator.h"

// The table-of-contents handler: a file named on the command line, or below
// a named path, that the operator confirms is listed and counted. Ancestors
// of named paths are not listed. Returns 0.
int toc_file(archive_block* header, file_info* file)
{
    if (file == nullptr || file->path == nullptr)
        return 0;
    if ((file->match == 2 || file->match == 3) && tty_confirm("t", file)) {
        toc_line(header, file);
        count_file_read(S_ISREG(file->stat.mode));
    }
    return 0;
}

// One table-of-contents line: inode (verbosity 5), long-form columns
// (verbosity 1), the name, the link (verbosity 2), the raw-device mark and
// the note (verbosity 2). Without -v the line is the path alone. Returns nothing.
void toc_line(const archive_block*, const file_info* file)
{
    if (file == nullptr || file->path == nullptr) {
        report_message(34, "toc_line");
        return;
    }
    int v = run_opts.verbosity;
    if (v >= 5)
        append_report_line("%5u ", file->stat.ino);
    if (v >= 1)
        append_long_columns(file);
    // The names and the note come from the archive: each control
    // character in its visible form, so that no entry can end the line or
    // start a forged one.
    std::string name = (file->flags & F_CATALOG) ? "Archive File List" : visible_text(file->path);
    if (run_opts.compression_flags != 0 && (file->flags & F_COMPRESSED))
        append_report_line("%s.Z", name.c_str());
    else
        append_report_text(name);
    if (v >= 2)
        append_link(file);
    if ((S_ISCHR(file->stat.mode) || S_ISBLK(file->stat.mode)) && (file->flags & F_RAWDEV))
        append_report_line(" raw device archival");
    if (v >= 2 && (file->flags & F_NOTE) && file->note[0] != '\0')
        append_report_line(" (%s)", visible_text(file->note).c_str());
    flush_report_line();
}

