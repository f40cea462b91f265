// The usage text, printed when the command line cannot be used.
#include <string>

#include "frame/messages.h"
#include "frame/options.h"
#include "frame/reports.h"
#include "frame/run.h"

// Print the usage text (help level 0) on the output stream.
void print_usage()
{
    run_ctx.pass_letter = 'h';
    std::string letters;
    for (const char* p = QEB_OPTION_LETTERS; *p; ++p)
        if (*p != ':')
            letters += *p;
    append_report_line("usage:  %s -%s [-%s] file(s)...\n", "qeb", QEB_MODE_LETTERS,
                       letters.c_str());
    append_report_line("Examples:\n");
    append_report_line("  backup: qeb -cvf /dev/tape /path-to-backup\n");
    append_report_line(" restore: qeb -xvf /dev/tape /file(s)-to-restore\n");
    flush_report_line();
}
