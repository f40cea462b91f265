// Placeholder until the listings land: the progress line shows the name
// alone, as at verbosity 1.
#include "restore/listing.h"

#include "format/block.h"
#include "frame/messages.h"
#include "frame/options.h"

void verbose_line(file_info* file)
{
    if (file == nullptr || file->path == nullptr) {
        report_message(34, "verbosity");
        return;
    }
    if (run_opts.v < 1)
        return;
    append_report_line("%s", (file->flags & F_CATALOG) ? "Archive File List" : file->path);
    flush_report_line();
}
