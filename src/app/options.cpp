// Command-line options: scanning, validation and the file arguments.
#include "app/options.h"
#include "base/ids.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "create/estimate.h"
#include "select/name_tree.h"
#include "device/dblbuf.h"
#include "config/devtab.h"
#include "device/raw.h"
#include "base/datesize.h"
#include "base/end_run.h"
#include "base/messages.h"
#include "app/reports.h"
#include "base/session.h"
#include "base/signals.h"
#include "base/operator.h"
#include "select/patterns.h"
#include "select/translate.h"

static int first_file_arg;        // argv index of the first file argument after scanning

// ---------------------------------------------------------------------------
// Scanning

// The usage error: usage text, one error counted, end of the run.
[[noreturn]] static void usage_error()
{
    print_usage();
    end_run(END_FAILED);
}

// Refuse a device name that does not fit the program's path buffers, rather
// than cutting it down to another name: E014 ends the run.
static void check_device_name_length(const char* name)
{
    if (strlen(name) > static_cast<size_t>(MAX_PATH_LEN)) {
        report_message(14, name, MAX_PATH_LEN);
        end_run();
    }
}

// Open the -I listing file as the output stream; false after E016.
static bool open_listing_file(const char* file)
{
    int fd = open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        report_message(16, file);
        return false;
    }
    FILE* stream = fdopen(fd, "w");
    if (!stream) {
        report_message(16, file);
        close(fd);
        return false;
    }
    if (run_ctx.out != stdout && run_ctx.out != stderr)
        fclose(run_ctx.out);
    run_ctx.out = stream;
    return true;
}

// One -I argument; true when it was understood and carried out.
bool parse_interaction_option(const char* text)
{
    if (strcmp(text, "b") == 0) {
        run_ctx.query_device = "/dev/qeb.q";
        run_ctx.reply_device = "/dev/qeb.r";
        run_ctx.query_named = true;
        run_ctx.reply_named = true;
        return true;
    }
    if (text[0] != '\0' && text[1] == ',' && text[2] != '\0') {
        const char* file = text + 2;
        switch (text[0]) {
        case 'l':
            return open_listing_file(file);
        case 'q':
            run_ctx.query_device = file;
            run_ctx.query_named = true;
            run_ctx.query_create = true;
            return true;
        case 'r':
            run_ctx.reply_device = file;
            run_ctx.reply_named = true;
            return true;
        default:
            break;
        }
    }
    report_message(98, text);
    return false;
}

// Keep the argument of an option letter.
static void keep_argument(bool& given, std::string& argument)
{
    given = true;
    argument = optarg ? optarg : "";
}

// --help or --version as the first argument: the answer on standard output
// and status 0, as GNU-style tools give it. Such a run is no backup run: it
// writes no START line and leaves before the passes, with status 2 only when
// the answer could not be written (E040). Any other "--word" stays the usage
// error. Returns when the first argument is neither.
void answer_long_option(int argc, char** argv)
{
    if (argc < 2)
        return;
    if (strcmp(argv[1], "--help") == 0)
        print_long_help();
    else if (strcmp(argv[1], "--version") == 0)
        print_version();
    else
        return;
    errno = 0;
    if (fflush(run_ctx.out) != 0 || ferror(run_ctx.out)) {
        report_message(40, "standard output");
        end_run();
    }
    exit(0);
}

// Take every mode and option letter of the command line into run_opts, as
// given; the first file argument is where the letters end. Returns nothing
// (a letter it does not know ends the run with the usage text).
static void scan_option_letters(int argc, char** argv)
{
    std::string option_string = std::string(QEB_MODE_LETTERS) + QEB_OPTION_LETTERS;
    optind = 0;  // a full re-initialisation of the scanner
    opterr = 1;
    int letter;
    while ((letter = getopt(argc, argv, option_string.c_str())) != -1) {
        switch (letter) {
        case 'c': run_opts.create_mode = true; break;
        case 'd': ++run_opts.difference_level; break;
        case 'e': run_opts.estimate_mode = true; break;
        case 'g': ++run_opts.header_info_level; break;
        case 'h': ++run_opts.help_level; break;
        case 'i': run_opts.inspect_mode = true; break;
        case 't': run_opts.list_mode = true; break;
        case 'x': run_opts.extract_mode = true; break;
        case '#': break;
        case 'A': run_opts.no_autoscan = true; break;
        case 'a': ++run_opts.time_reset_level; break;
        case 'b': keep_argument(run_opts.buffer_size_given, run_opts.buffer_size_text); break;
        case 'B':
            run_opts.batch = true;
            run_ctx.batch = true;
            run_ctx.background = true;
            break;
        case 'C': run_opts.restore_as_invoking_user = true; break;
        case 'D': run_opts.double_buffering = true; break;
        case 'E': run_opts.keep_existing_files = true; break;
        case 'f':
            if (!*optarg) {
                report_message(197);
                end_run();
            }
            check_device_name_length(optarg);
            run_opts.devices.push_back(optarg);
            ++run_opts.device_count;
            break;
        case 'F': run_opts.no_checksums = true; break;
        case 'G': run_opts.archive_catalog = true; break;
        case 'I': parse_interaction_option(optarg); break;
        case 'j': run_opts.countdown = true; break;
        case 'l': run_opts.quiet_links = true; break;
        case 'L': keep_argument(run_opts.label_given, run_opts.label_text); break;
        case 'm': run_opts.one_file_system = true; break;
        case 'n': keep_argument(run_opts.date_selection_given, run_opts.date_selection_text); break;
        case 'N': keep_argument(run_opts.code_width_given, run_opts.code_width_text); break;
        case 'o': keep_argument(run_opts.owner_selection_given, run_opts.owner_selection_text); break;
        case 'O': run_opts.skip_overwrite_protection = true; break;
        case 'p': run_opts.never_seek = true; break;
        case 'P': keep_argument(run_opts.walk_letters_given, run_opts.walk_letters); break;
        case 'Q': keep_argument(run_opts.special_letters_given, run_opts.special_letters); break;
        case 'r': raw_request(optarg); break;
        case 'R': run_opts.skip_remote_files = true; break;
        case 's': keep_argument(run_opts.media_size_given, run_opts.media_size_text); break;
        case 'S':
            keep_argument(run_opts.threshold_given, run_opts.threshold_text);
            run_opts.compression_flags |= COMPRESS_BY_SIZE;
            break;
        case 'T': keep_argument(run_opts.translation_given, run_opts.translation_file); break;
        case 'u': keep_argument(run_opts.replace_letters_given, run_opts.replace_letters); break;
        case 'U': keep_argument(run_opts.depth_limit_given, run_opts.depth_limit_text); break;
        case 'v': ++run_opts.verbosity; break;
        case 'V': ++run_opts.summary_level; break;
        case 'w': run_opts.confirm_each_file = true; break;
        case 'X': run_opts.apply_pattern_file = true; break;
        case 'Y': ++run_opts.y_count; break;
        case 'Z':
            run_opts.compress_all = true;
            run_opts.compression_flags |= COMPRESS_ALL;
            run_opts.compression_mode = ZMODE_CREATE;
            break;
        default:  // getopt has shown what is wrong
            usage_error();
        }
    }
    first_file_arg = optind;
}

// What the letters imply once all are known: batch mode, the archive name
// (-f or QEBDEV), the compression work of the mode, the threshold default,
// and listings kept off an archive on standard output. Returns nothing.
static void derive_after_scan()
{
    if (run_ctx.background && !(run_ctx.query_named && run_ctx.reply_named))
        run_ctx.batch = true;

    if (!run_opts.devices.empty()) {
        session.archive_name = run_opts.devices.front();
    } else if (const char* env = getenv("QEBDEV")) {
        check_device_name_length(env);
        session.archive_name = env;
    }

    if (run_opts.create_mode) {
        if (run_opts.threshold_given && run_opts.compression_mode == ZMODE_NONE)
            run_opts.compression_mode = ZMODE_CREATE;
    } else if (run_opts.estimate_mode && run_opts.compression_flags) {
        run_opts.compression_mode = ZMODE_ESTIMATE;
    } else if (run_opts.extract_mode) {
        run_opts.compression_mode = ZMODE_EXTRACT;
    } else if (run_opts.difference_level > 0) {
        run_opts.compression_mode = ZMODE_DIFF;
    } else {
        run_opts.compression_mode = ZMODE_NONE;
    }

    run_opts.compress_threshold = run_opts.extract_mode ? 2097152u : 2560u;

    // Listings must not mix with an archive written to standard output.
    if (run_opts.create_mode && session.archive_name == "-" && run_ctx.out == stdout)
        run_ctx.out = run_ctx.err;
}

// Scan the command line into run_opts (start-up step 8).
void parse_command_line(int argc, char** argv)
{
    if (argc <= 1 && !run_ctx.write_count_mode)
        usage_error();
    scan_option_letters(argc, argv);
    derive_after_scan();
}

// ---------------------------------------------------------------------------
// Validation

// Print one report line, ending the run when the output cannot be written.
static void print_report_line()
{
    flush_report_line();
    check_streams();
}

// Round a byte count up to a multiple of 2048, within 32 bits.
static uint32_t round_up_blocks(uint64_t bytes)
{
    uint64_t rounded = (bytes + 2047) / 2048 * 2048;
    return rounded > 0xFFFFF800u ? 0xFFFFF800u : static_cast<uint32_t>(rounded);
}

// Check the mode letters (validation steps 1 and 2); ends the run on error.
static void check_modes()
{
    if (run_ctx.write_count_mode)
        return;
    int letters = run_opts.create_mode + (run_opts.difference_level > 0) + run_opts.estimate_mode + (run_opts.header_info_level > 0) +
                  (run_opts.help_level > 0) + run_opts.inspect_mode + run_opts.list_mode + run_opts.extract_mode;
    if (letters == 0) {
        report_message(1);
        end_run();
    }
    bool legal = letters == 1 || (letters == 2 && run_opts.create_mode && (run_opts.difference_level > 0 || run_opts.inspect_mode));
    if (!legal) {
        report_message(170);
        end_run();
    }
}

// The -n date selection (validation step 9); ends the run with E051 when the
// date cannot be converted, so that a mistyped date never selects files.
static void select_by_date(const char* argument)
{
    std::string text = argument;
    if (!text.empty() && text[0] == '!') {
        run_opts.select_on_or_before = true;
        text.erase(0, 1);
    }

    bool atime = false, ctime = false, mtime = false, valid = false;
    std::string description;
    size_t comma = text.rfind(',');
    if (comma != std::string::npos && text.size() - comma - 1 <= 3) {
        std::string kinds = text.substr(comma + 1);
        text.erase(comma);
        valid = !kinds.empty();
        for (char kind : kinds) {
            const char* name = nullptr;
            switch (tolower(static_cast<unsigned char>(kind))) {
            case 'a': atime = true; name = "access"; break;
            case 'c': ctime = true; name = "create"; break;
            case 'm': mtime = true; name = "modify"; break;
            default: valid = false; break;
            }
            if (name) {
                if (!description.empty())
                    description += '|';
                description += name;
            }
        }
    }
    if (!valid) {
        atime = ctime = false;
        mtime = true;
        description = "modify";
    }
    run_opts.select_by_atime = atime;
    run_opts.select_by_ctime = ctime;
    run_opts.select_by_mtime = mtime;
    run_opts.selection_kinds = description;

    struct stat st;
    if (stat(text.c_str(), &st) == 0) {
        run_opts.selection_date = st.st_mtime;
    } else {
        int ok = 0;
        run_opts.selection_date = parse_date(text.c_str(), &ok);
        if (!ok) {
            report_message(51, text.c_str());
            end_run();
        }
    }
    if (run_opts.verbosity >= 2) {
        append_report_line(run_opts.select_on_or_before ? "select files with (%s) time on or before %s"
                                                      : "select files with (%s) time after %s",
                           description.c_str(), date_text(run_opts.selection_date, false).c_str());
        print_report_line();
    }
}

// The -o owner selection (validation step 8); ends the run with E054.
static void select_by_owner(const char* argument)
{
    struct stat st;
    uint32_t uid = 0;
    if (stat(argument, &st) == 0) {
        uid = st.st_uid;
    } else if (errno != ENOENT && errno != ENOTDIR) {
        report_message(54, argument);  // it exists but cannot be examined
        end_run();
    } else if (name_to_uid(argument) != -1) {
        uid = static_cast<uint32_t>(name_to_uid(argument));
    } else if (all_digits(argument) && strtoull(argument, nullptr, 10) <= 0xFFFFFFFFull) {
        uid = static_cast<uint32_t>(strtoull(argument, nullptr, 10));
    } else {
        report_message(54, argument);
        end_run();
    }
    run_opts.owner_selected = true;
    run_opts.selected_owner = uid;
    if (run_opts.verbosity >= 2) {
        append_report_line("select files owned by %s (uid %u)", uid_to_name(uid), uid);
        print_report_line();
    }
}

// True when a letter argument passes its check: an argument no longer than
// the set of allowed letters may hold only those letters.
static bool letters_allowed(const std::string& argument, const char* allowed)
{
    if (argument.size() > strlen(allowed))
        return true;
    return argument.find_first_not_of(allowed) == std::string::npos;
}

// The -u letters (validation step 10); ends the run with E224.
static void apply_u_letters(const std::string& argument)
{
    for (char letter : argument) {
        switch (letter) {
        case 'a': run_opts.replace_all = true; break;
        case 'b': run_opts.replace_block_devices = true; break;
        case 'c': run_opts.replace_char_devices = true; break;
        case 'd': run_opts.replace_directories = true; break;
        case 'l': run_opts.replace_symlinks = true; break;
        case 'p': run_opts.replace_fifos = true; break;
        case 'r': case 'f': run_opts.replace_regular_files = true; break;
        case 'q': run_opts.replace_after_asking = true; break;
        default: break;
        }
    }
    if (!letters_allowed(argument, "abcdlprfq")) {
        report_message(224, argument.c_str());
        end_run();
    }
}

// The -Q letters (validation step 10); ends the run with E238.
static void apply_Q_letters(const std::string& argument)
{
    for (char letter : argument) {
        switch (letter) {
        case 'D': run_opts.restore_raw_without_names = true; break;
        case 'H': run_opts.threshold_for_every_file = true; break;
        case 'L': run_opts.label_is_text = true; break;
        case 'R': run_opts.refuse_busy_programs = true; break;
        case 'S': run_opts.translate_link_targets = true; break;
        case 'T': run_opts.test_archive = true; break;
        case 'V': run_opts.quiet_volume_warnings = true; break;
        default: break;
        }
    }
    if (!letters_allowed(argument, "DHLRSTV")) {
        report_message(238, argument.c_str());
        end_run();
    }
}

// The -P letters, left to right (validation step 11).
static void apply_P_letters(const std::string& argument)
{
    for (char letter : argument) {
        switch (letter) {
        case 'A': run_opts.relative_paths = true; break;
        case 'a': run_opts.relative_paths = false; break;
        case 'E': run_opts.descend_named_directories = true; break;
        case 'e': run_opts.descend_named_directories = false; break;
        case 'F': run_opts.flat_list = true; break;
        case 'f': run_opts.flat_list = false; break;
        case 'P': run_opts.archive_directories = true; break;
        case 'p': run_opts.archive_directories = false; break;
        default: break;
        }
    }
}

// Find the archive device's table entry and confirm its name (validation
// steps 12 and 13); ends the run on E081, W133 or E197.
static void choose_device()
{
    device_entry* entry;
    if (session.archive_name.empty()) {
        entry = device_lookup(nullptr);
        if (!entry) {
            report_message(81);
            end_run();
        }
        session.archive_name = entry->name;
        run_opts.devices.insert(run_opts.devices.begin(), session.archive_name);
    } else {
        entry = device_lookup(session.archive_name.c_str());
        if (!entry && gparams.QEBTABONLY) {
            report_message(133, session.archive_name.c_str(), "qebtab");
            // Nothing was archived or read: the run has failed, not merely warned.
            end_run(END_FAILED);
        }
    }
    current_device = entry;
    run_opts.device_without_entry = entry == nullptr;

    if (!run_ctx.no_name_confirm && session.archive_name != "-" &&
        !nameconfirm(session.archive_name.c_str(), run_opts.device_without_entry)) {
        report_message(197);
        end_run();
    }
}

// Buffer and media sizes (validation steps 14 and 15); ends the run on E007.
static void choose_sizes()
{
    const device_entry* entry = current_device;
    uint32_t maxbufsize = entry ? entry->maxbufsize : 0;
    if (run_opts.buffer_size_given)
        run_opts.buffer_size = round_up_blocks(getsize(run_opts.buffer_size_text.c_str(), 1));
    else if (entry && entry->bufsize != 0)
        run_opts.buffer_size = round_up_blocks(entry->bufsize);
    if (maxbufsize != 0 && maxbufsize < run_opts.buffer_size) {
        report_message(8, static_cast<int>(run_opts.buffer_size / 1024),
                       static_cast<int>(maxbufsize / 1024));
        if (!run_opts.buffer_size_given) {
            run_opts.buffer_size = round_up_blocks(maxbufsize);
            report_message(94, static_cast<int>(run_opts.buffer_size / 1024));
        }
    }
    if (run_opts.buffer_size == 0) {
        run_opts.buffer_size = 2048;
        report_message(94, 2);
    }
    // A table or -b size near 4 Gb would wrap the buffer arithmetic and
    // write archives no reader adopts.
    if (run_opts.buffer_size > BUFFER_SIZE_MAX) {
        run_opts.buffer_size = BUFFER_SIZE_MAX;
        report_message(94, static_cast<int>(BUFFER_SIZE_MAX / 1024));
    }

    run_opts.media_size = run_opts.media_size_given ? getsize(run_opts.media_size_text.c_str(), 2048)
                                           : (entry ? entry->size : 0);
    if (run_opts.media_size != 0) {
        uint32_t per_buffer = (run_opts.buffer_size + 2047) / 2048;
        if (run_opts.media_size / per_buffer == 0) {
            report_message(7);
            end_run();
        }
        run_opts.media_size -= run_opts.media_size % per_buffer;
    }
    run_opts.media_size_known = run_opts.media_size != 0;
}

// The file list and a read archive cannot both come from standard input (E061).
static void check_one_reader_of_stdin()
{
    if (session.archive_name == "-" && !run_opts.create_mode && !run_opts.estimate_mode) {
        report_message(61);
        end_run();
    }
}

// Validate and complete the options (start-up step 11); every error ends the run.
void validate_options(int argc, char** argv)
{
    check_modes();

    if (run_opts.header_info_level > 0 || run_ctx.write_count_mode)
        run_opts.double_buffering = false;

    if (run_opts.translation_given) {
        if (run_opts.translation_file.empty()) {
            report_message(169);
            end_run();
        }
        load_translation(run_opts.translation_file.c_str());
    }

    if (run_opts.depth_limit_given) {
        const char* text = run_opts.depth_limit_text.c_str();
        if (!all_digits(text) || strtoull(text, nullptr, 10) > INT_MAX) {
            report_message(239, text);
            end_run();
        }
        run_opts.depth_limit = atoi(text);
    }

    int file_args = argc - first_file_arg;
    if (file_args > 0 && strcmp(argv[argc - 1], "-") == 0 &&
        strcmp(argv[first_file_arg], "-") == 0) {
        run_ctx.files_from_stdin = true;
        check_one_reader_of_stdin();
    }

    run_opts.relative_paths = false;
    run_opts.descend_named_directories = true;
    run_opts.flat_list = false;
    run_opts.archive_directories = true;

    if (run_opts.owner_selection_given)
        select_by_owner(run_opts.owner_selection_text.c_str());

    if (run_opts.date_selection_given) {
        select_by_date(run_opts.date_selection_text.c_str());
        run_opts.archive_directories = false;
    }

    if (run_opts.replace_letters_given)
        apply_u_letters(run_opts.replace_letters);
    if (run_opts.special_letters_given)
        apply_Q_letters(run_opts.special_letters);

    if (run_opts.walk_letters_given)
        apply_P_letters(run_opts.walk_letters);
    if (run_opts.relative_paths) {
        add_translation("/", "./");
        translation_on = true;
    }

    choose_device();
    // The default device of the table may be standard input as well.
    if (run_ctx.files_from_stdin)
        check_one_reader_of_stdin();
    choose_sizes();

    if (run_opts.code_width_given)
        run_opts.code_width = static_cast<int>(getsize(run_opts.code_width_text.c_str(), 1));
    if (run_opts.threshold_given)
        run_opts.compress_threshold = getsize(run_opts.threshold_text.c_str(), 1);

    if (run_opts.keep_existing_files && !run_opts.extract_mode) {
        report_message(142);
        run_opts.keep_existing_files = false;
    }

    if (run_opts.apply_pattern_file || run_opts.compression_flags)
        load_xpat();

    fit_buffer_to_double_buffering(&run_opts.buffer_size, &run_opts.double_buffering, true);
    adopt_options_into_session();
}

// ---------------------------------------------------------------------------
// File arguments

// Add one name to the name tree and the file list; a name the tree refuses
// (E014) is left out of both.
static void add_listed_name(const char* name)
{
    if (add_name(name) != 0)
        return;
    run_opts.file_list.push_back(name);
}

// Read the file list from standard input, one name per line (start-up step
// 14). A line too long for a path is refused whole with E135: a name cut
// short would name another file.
static void read_file_list(int level)
{
    std::string line;
    bool too_long = false;
    char chunk[65536];
    auto end_line = [&]() {
        if (!too_long && !line.empty())
            add_listed_name(match_form(line.c_str(), level));
        line.clear();
        too_long = false;
    };
    for (;;) {
        // Wait in short steps so that a signal that arrives just before the
        // read is acted on too, not only one that interrupts it.
        poll_signals();
        struct pollfd input = {0, POLLIN, 0};
        int ready = poll(&input, 1, 500);
        if (ready == 0 || (ready < 0 && errno == EINTR))
            continue;
        ssize_t n = read(0, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) {
                poll_signals();
                continue;
            }
            report_message(18, "standard input");
            end_run();
        }
        if (n == 0)
            break;
        const char* p = chunk;
        const char* end = chunk + n;
        while (p < end) {
            const char* newline = static_cast<const char*>(memchr(p, '\n', end - p));
            const char* stop = newline ? newline : end;
            if (!too_long) {
                size_t room = MAX_PATH_LEN - line.size();
                size_t length = static_cast<size_t>(stop - p);
                if (length > room) {
                    line.append(p, room);
                    report_message(135, line.c_str(), MAX_PATH_LEN);
                    too_long = true;
                } else {
                    line.append(p, length);
                }
            }
            if (!newline)
                break;
            end_line();
            p = newline + 1;
        }
    }
    if (!line.empty() || too_long)
        end_line();
}

// Collect the names to work on (start-up step 14).
void collect_file_arguments(int argc, char** argv)
{
    bool writing = run_opts.create_mode || run_opts.estimate_mode;
    int level = writing ? 0 : gparams.MATCHLEVEL;
    if (run_ctx.files_from_stdin) {
        // With -PF the in-order walk reads standard input itself.
        if (!run_opts.flat_list)
            read_file_list(level);
        return;
    }
    int file_args = argc - first_file_arg;
    if (run_opts.flat_list)
        run_opts.file_list.reserve(file_args > 0 ? file_args : 1);
    if (file_args == 0) {
        if (writing && raw_request_count() == 0)
            add_listed_name(".");
        return;
    }
    if (!writing && file_args == 1 && strcmp(argv[first_file_arg], "/") == 0) {
        // The run adopts the lower level: device lookups made later keep it.
        if (gparams.MATCHLEVEL == 2) {
            gparams.MATCHLEVEL = 1;
            session.match_level = 1;
        }
        level = gparams.MATCHLEVEL;
        if (run_opts.one_file_system)
            run_opts.root_filesystem_only = true;
    }
    for (int i = first_file_arg; i < argc; ++i)
        add_listed_name(match_form(argv[i], level));
}
