// The run driver: the start-up sequence and the passes in their fixed order.
#include "app/startup.h"
#include "base/session.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "create/compress_pool.h"
#include "create/create.h"
#include "create/estimate.h"
#include "config/devtab.h"
#include "device/volume.h"
#include "format/block.h"
#include "base/datesize.h"
#include "base/exec_log.h"
#include "base/end_run.h"
#include "base/messages.h"
#include "app/catalog.h"
#include "app/options.h"
#include "base/ids.h"
#include "base/privilege.h"
#include "app/dialogue.h"
#include "app/progress.h"
#include "app/reports.h"
#include "app/summary.h"
#include "base/signals.h"
#include "restore/read_pass.h"

// Release numbers as the build states them, and its revision keyword.
static const char* const release_texts[3] = {"15", "1", "1"};
static const char revision_keyword[] = "$Revision: 1.21 $";

// Layout of the archive blocks, fixed by construction and checked here once
// for all; a build that breaks one of them does not compile.
static_assert(BLOCK_HEADER_SIZE == 256, "self-consistency check 0: block header");
static_assert(BLOCK_DATA_SIZE == 1792, "self-consistency check 1: data block payload");
static_assert(ARCHIVE_BLOCK_SIZE - BLOCK_HEADER_SIZE == 1792,
              "self-consistency check 2: room after the block header");
static_assert(LONGNAMES_OFFSET + LONGNAMES_SIZE - BLOCK_HEADER_SIZE == 1792,
              "self-consistency check 3: file header body");
static_assert(sizeof(archive_block) == 2048, "self-consistency check 4: archive block");
static_assert(ARCHIVE_BLOCK_SIZE == 2048, "self-consistency check 5: block size");
static_assert(OFF_ARPID + 4 + 36 == BLOCK_HEADER_SIZE,
              "self-consistency check 6: common header fields");

void open_standard_descriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lower descriptors are open by now, so the lowest free one is fd.
        int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened < 0)
            _exit(2);  // nothing can be reported, and nothing may be written
        if (opened != fd) {
            if (dup2(opened, fd) != fd)
                _exit(2);
            close(opened);
        }
    }
}

// Value of an environment variable, or the default when it is not set.
static std::string env_or(const char* name, const char* fallback)
{
    const char* value = getenv(name);
    return value ? value : fallback;
}

// The archive id of a new archive: 8 hex digits of the start time and 4 of
// the process id, leading blanks written as "0".
static void make_archive_id()
{
    snprintf(session.archive_id, sizeof session.archive_id, "%08lx%04x",
             static_cast<unsigned long>(run_ctx.start_time) & 0xffffffffUL,
             static_cast<unsigned>(run_ctx.pid) & 0xffffu);
}

// The base name of argv[0], which every message prefix shows.
static void set_program_name(int argc, char** argv)
{
    const char* argv0 = argc > 0 && argv[0] ? argv[0] : "qeb";
    const char* slash = strrchr(argv0, '/');
    run_ctx.program_name = slash ? slash + 1 : argv0;
}

// Start-up step 3: who and when this run is, and the device table once.
static void fill_run_context(int argc, char** argv)
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        session.file_size_limit = static_cast<long>(limit.rlim_cur / 512);
    else
        session.file_size_limit = LONG_MAX;
    run_ctx.real_uid = getuid();
    run_ctx.real_gid = getgid();
    run_ctx.pid = getpid();

    set_program_name(argc, argv);
    run_ctx.sane_run = run_ctx.program_name == "vozuziv";
    run_ctx.write_count_mode = run_ctx.program_name == "vuzurezo";
    run_ctx.user_name = uid_to_name(run_ctx.real_uid);

    run_ctx.command_line.clear();
    for (int i = 0; i < argc; ++i) {
        if (i)
            run_ctx.command_line += ' ';
        run_ctx.command_line += argv[i];
    }
    if (run_ctx.query_device.empty())
        run_ctx.query_device = "/dev/tty";
    if (run_ctx.reply_device.empty())
        run_ctx.reply_device = "/dev/tty";
    run_ctx.start_time = time(nullptr);
    make_archive_id();

    run_ctx.devtab_path = env_or("QEBTAB", "/etc/qebtab");
    run_ctx.catalog_dir = env_or("QEBCATDIR", DEFAULT_CATALOG_DIR);
    devtab_source_name = run_ctx.devtab_path;
    device_lookup(nullptr);  // table errors surface now; the entry is not kept
    current_device = nullptr;
    run_ctx.files_from_stdin = false;
}

// Start-up step 4: the execution log path, or none.
static void choose_exec_log(int argc, char** argv)
{
    std::string path = env_or("QEBEXECLOG", DEFAULT_EXEC_LOG);
    bool on = argc > 1 && run_ctx.program_name != "Qeb" && run_ctx.program_name != "vuzurezo" &&
              !path.empty() && !run_ctx.sane_run && strchr(argv[1], 'h') == nullptr;
    run_ctx.exec_log_path = on ? path : "";
}

// Start-up step 5: release numbers and the revision text.
static void set_version()
{
    for (int i = 0; i < 3; ++i)
        run_ctx.release[i] = atoi(release_texts[i]);
    const char* text = revision_keyword + strlen("$Revision: ");
    const char* end = strrchr(text, '$');
    run_ctx.revision.assign(text, end ? static_cast<size_t>(end - text) : strlen(text));
}

// Start-up step 13: the date parser must agree with the time-zone offset at
// the epoch (the block layout checks are compile-time checks above).
static void self_consistency_checks()
{
    int ok = 0;
    time_t epoch = parse_date("1-Jan-1970,00:00:00", &ok);
    if (!ok || static_cast<long>(epoch) != tz_offset(0)) {
        report_message(134, 100);
        end_run();
    }
}

void install_app_interfaces()
{
    install_terminal_dialogue();
    install_countdown();
    install_summary();
}

// The start-up sequence; returns only when the run may go on.
void startup(int argc, char** argv)
{
    run_ctx.out = stdout;
    run_ctx.err = stderr;
    set_program_name(argc, argv);  // early, so that a W213 carries it too
    take_invoking_user_ids();
    set_version();
    answer_long_option(argc, argv);
    read_password_list();
    fill_run_context(argc, argv);
    choose_exec_log(argc, argv);
    if (program_user_id() != 0 && run_ctx.program_name != "Veve")
        report_message(171);
    if (run_ctx.program_name == "ruvidi")
        run_ctx.no_name_confirm = true;

    parse_command_line(argc, argv);

    char version[64];
    snprintf(version, sizeof version, "r %d.%d.%d.%s%s", run_ctx.release[0], run_ctx.release[1],
             run_ctx.release[2], run_ctx.revision.c_str(), run_ctx.background ? "Bg" : "");
    report_message(163, version, run_ctx.command_line.c_str());

    read_group_list();
    validate_options(argc, argv);
    check_mount_commands();
    self_consistency_checks();
    collect_file_arguments(argc, argv);
    make_catalog();
    check_streams();
}

// After a pass: its output must have been delivered, and an interrupt that
// stopped it ends the run rather than starting the next pass.
static void after_pass()
{
    check_streams();
    if (interrupted)
        end_run();
}

// One reading pass of the given mode letter.
static void reading_pass(char letter)
{
    session.pass_letter = letter;
    run_read_pass(letter);
    after_pass();
}

// The selected passes in their fixed order.
void run_passes()
{
    if (run_opts.estimate_mode) {
        session.pass_letter = 'e';
        estimate_archive();
        after_pass();
    }
    if (run_opts.create_mode) {
        session.pass_letter = 'c';
        create_archive();
        after_pass();
        if (run_ctx.files_from_stdin && (run_opts.difference_level > 0 || run_opts.inspect_mode)) {
            session.descend_named_directories = true;
            session.flat_list = false;
            session.archive_directories = true;
        }
    }
    if (run_opts.inspect_mode)
        reading_pass('i');
    if (run_opts.list_mode)
        reading_pass('t');
    if (run_opts.extract_mode)
        reading_pass('x');
    if (run_opts.difference_level > 0)
        reading_pass('d');
    if (run_ctx.write_count_mode)
        reading_pass('g');
    if (run_opts.header_info_level > 0)
        reading_pass('g');
    if (run_opts.help_level >= 1 && run_opts.help_level <= 4) {
        session.pass_letter = 'h';
        switch (run_opts.help_level) {
        case 1: print_help(); break;
        case 2:
            if (run_opts.translation_given)
                print_translation_table();
            else
                report_parameters(report_compression_ahead);
            break;
        case 3: report_error_codes(); break;
        case 4: dump_messages(); break;
        }
        after_pass();
    }
}
