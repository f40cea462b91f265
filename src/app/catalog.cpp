// The -G archive catalog: made at start-up by a child that runs an
// estimate listing into a temporary file, which the creation pass then
// archives.
#include "app/catalog.h"

#include <cerrno>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "app/options.h"
#include "base/end_run.h"
#include "base/privilege.h"
#include "base/messages.h"
#include "base/privilege.h"
#include "base/session.h"
#include "base/signals.h"
#include "config/devtab.h"
#include "create/estimate.h"

// The catalog child: an estimate run listing into the catalog file.
[[noreturn]] static void run_catalog_child()
{
    run_ctx.pid = getpid();
    run_opts.estimate_mode = true;
    run_opts.create_mode = false;
    run_opts.verbosity = 1;
    run_opts.summary_level = 0;
    run_ctx.batch = true;
    run_opts.archive_catalog = false;
    run_opts.compress_all = false;
    run_opts.threshold_given = false;
    run_opts.compression_flags = 0;
    run_opts.compression_mode = ZMODE_NONE;
    adopt_options_into_session();
    std::string argument = "l," + session.catalog_file;
    if (parse_interaction_option(argument.c_str())) {
        session.pass_letter = 'e';
        estimate_archive();
        if (fflush(run_ctx.out) != 0)
            report_message(235, session.catalog_file.c_str());
    } else {
        report_message(235, session.catalog_file.c_str());
    }
    _exit(0);
}

// The end_run step: the catalog file goes with the run, in the process
// that made it (the catalog child has -G off). Returns nothing.
static void remove_catalog()
{
    if (run_opts.archive_catalog && !session.catalog_file.empty())
        unlink(session.catalog_file.c_str());
}

// Build the archive catalog for -G (start-up step 15); problems give W235
// and the run goes on without a catalog.
void make_catalog()
{
    if (!run_opts.archive_catalog)
        return;
    if (run_opts.confirm_each_file || !(run_opts.create_mode || run_opts.estimate_mode)) {
        run_opts.archive_catalog = false;
        return;
    }
    std::string name;
    if (run_ctx.files_from_stdin && run_opts.flat_list) {
        // The flat list is read from standard input as the walk goes: a
        // catalog run would consume the names the archive needs.
        report_message(235, temp_name_pattern(gparams.QEBTMPDIR).c_str());
        run_opts.archive_catalog = false;
        return;
    }
    // The file is the invoking user's, so the child lists into it with his
    // rights.
    int fd = make_temp_file(gparams.QEBTMPDIR, &name);
    if (fd < 0) {
        report_message(235, name.c_str());
        run_opts.archive_catalog = false;
        return;
    }
    close(fd);
    session.catalog_file = name;
    end_run_register(END_REMOVE_CATALOG, remove_catalog);

    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        report_message(24);
        report_message(235, session.catalog_file.c_str());
        unlink(session.catalog_file.c_str());
        session.catalog_file.clear();
        run_opts.archive_catalog = false;
        return;
    }
    if (pid == 0)
        run_catalog_child();

    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            report_message(137);
            status = -1;
            break;
        }
        poll_signals();
    }
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        report_message(235, session.catalog_file.c_str());
        unlink(session.catalog_file.c_str());
        session.catalog_file.clear();
        run_opts.archive_catalog = false;
    }
}
