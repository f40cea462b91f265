// The usage text, printed when the command line cannot be used, and the
// answers to --help and --version.
#include <string>

#include "base/messages.h"
#include "app/options.h"
#include "app/reports.h"
#include "base/session.h"

// Print the usage text (help level 0) on the output stream.
void print_usage()
{
    // Set before the first line is appended and not put back, so the pass letter is still 'h' when
    // the caller goes on.
    session.pass_letter = 'h';
    std::string letters;
    // The letters shown come from the option string itself, so a new option appears in the usage
    // line without a change here. Colons, which in a getopt string mark a letter that takes an
    // argument, are dropped: "ab:c" would show as "abc".
    for (const char* p = QEB_OPTION_LETTERS; *p; ++p)
        if (*p != ':')
            letters += *p;
    // The mode letters go out as they stand, without the colon filter applied to the option
    // letters, so a colon put into QEB_MODE_LETTERS would be printed. The name is the fixed text
    // "qeb", not run_ctx.program_name as in the summary.
    append_report_line("usage:  %s -%s [-%s] file(s)...\n", "qeb", QEB_MODE_LETTERS,
                       letters.c_str());
    // From the usage line on, each text here carries its own newline, unlike the entries of
    // long_help_lines. A line added to this function needs one as well, or it runs into the next.
    append_report_line("Examples:\n");
    append_report_line("  backup: qeb -cvf /dev/tape /path-to-backup\n");
    append_report_line(" restore: qeb -xvf /dev/tape /file(s)-to-restore\n");
    // One flush serves the whole text, because the newlines inside it already separate the lines.
    // It has to stay after the last append, so that nothing is left waiting in the report line
    // when the caller goes on.
    flush_report_line();
}

// The lines of --help: a heading (no leading blank) or an option with its
// argument and what it does. Every mode and option letter has one line.
static const char* const long_help_lines[] = {
    "usage: qeb -MODE [-OPTIONS] [FILE]...",
    "Back up file trees to tape, raw devices, files, pipes or remote devices,",
    "and list, compare, verify and restore them.",
    "",
    "Modes (one of them, or -c with -d or -i to verify after writing):",
    "  -c              create an archive of FILE... (default: the current directory)",
    "  -x              extract FILE... (default: everything)",
    "  -t              list the table of contents",
    "  -d              compare with the file system (-dd, -ddd compare more)",
    "  -i              inspect: read every block and check it",
    "  -e              estimate the size of an archive of FILE... without writing it",
    "  -g              show the archive header (-gg also the catalog stored by -G)",
    "  -h              help and configuration (-hh parameters, -hhh error codes,",
    "                  -hhhh messages)",
    "",
    "Device and media, every mode:",
    "  -f DEVICE       archive device or file; - is standard input or output;",
    "                  [USER@]HOST:/dev/... a remote device; repeat for volumes",
    "  -b SIZE         I/O buffer size (k, m suffixes; rounded up to 2 KB)",
    "  -s SIZE         media size (b: 2 KB blocks, k, m, g)",
    "  -p              never position the device by seeking",
    "  -D              double buffering through a second process",
    "  -F              no block checksums (zero on writing, unchecked on reading)",
    "  -L LABEL        volume label: the text, or read from the file LABEL",
    "  -Q LETTERS      special choices: D raw images, H threshold for every file,",
    "                  L label is text, R refuse busy programs, S translate link",
    "                  targets, T test archive, V hold back volume warnings",
    "",
    "Choosing files, creating and reading:",
    "  -n [!]DATE[,acm]",
    "                  files changed after DATE or a file's time (! on or before;",
    "                  a access, c change, m modification time)",
    "  -o OWNER        only files of OWNER (name, user id, or a file he owns)",
    "  -U DEPTH        do not enter directories deeper than DEPTH",
    "  -X              apply the include/exclude patterns of QEBXPAT",
    "  -m              do not cross mount points (reading \"/\": root file system only)",
    "  -R              skip files on remote (network) file systems",
    "  -w              confirm each file",
    "  -P LETTERS      A relative paths, E walk named directories, F flat list of",
    "                  names, P directories as entries (lower case turns off)",
    "  -r RAWDEV       a raw device listed in QEBRAW (creating and extracting)",
    "  -a              set access times back after reading (-aa directories too)",
    "",
    "Creating:",
    "  -Z              LZW compression of file data",
    "  -S SIZE         compress files larger than SIZE",
    "  -N BITS         LZW code width (default 16)",
    "  -A              do not read written volumes back (no autoscan)",
    "  -O              skip the overwrite protection of recent media",
    "  -G              store a catalog of the archive in it",
    "",
    "Extracting:",
    "  -u LETTERS      replace existing files of these types whatever their times:",
    "                  a all, b block, c character, d directory, l link, p fifo,",
    "                  r or f regular, q ask for each",
    "  -E              never replace an existing file",
    "  -C              restored files owned by the invoking user",
    "  -T FILE         translate path prefixes by the table in FILE",
    "",
    "Running:",
    "  -v              list files; repeat for more (-vvvv adds the summary)",
    "  -V              print the execution summary at exit",
    "  -j              progress countdown for files of more than 500000 bytes",
    "  -l              do not report link problems",
    "  -B              batch: never ask; a question ends the run (status 2)",
    "  -I FORM         l,FILE listing to FILE; q,FILE questions to and r,FILE",
    "                  answers from FILE; b /dev/qeb.q and /dev/qeb.r",
    "  -Y              accepted, no effect",
    "  -# TEXT         accepted and ignored",
    "  --help          print this help and exit",
    "  --version       print the version and exit",
    "",
    "Exit status: 0 clean, 1 warnings or differences, 2 errors.",
    "Device table: /etc/qebtab or QEBTAB; \"qeb -h -f DEVICE\" shows the settings.",
    "Manual: qeb(1), qebtab(5).",
};

// Prints the table from top to bottom and returns; ending the run is left to the caller. Unlike
// print_usage it leaves session.pass_letter alone, and it takes nothing from the option strings,
// so a new letter needs its line added to the table by hand.
void print_long_help()
{
    // The loop takes its length from the array, so the table needs no end marker. An empty string
    // in it is a blank line between sections and does not stop the loop.
    for (const char* line : long_help_lines) {
        // The line is passed as an argument and not as the format, so a percent sign written into
        // the help text is printed as it stands.
        append_report_line("%s", line);
        // The entries have no newline, so each is flushed by itself before the next is appended.
        flush_report_line();
    }
}
