// The base floor as a fresh process has it, for the tests and the fuzz
// targets that run many runs in one process.
#include "base/ids.h"
#include "base/messages.h"
#include "base/session.h"
#include "base/signals.h"

// The run-wide records, the message limits and counts, the id lists and
// the interrupt flag put back. Returns nothing.
void reset_base_for_tests()
{
    run_opts = run_options();
    session = run_session();
    run_stats = run_statistics{};
    msg_limits = message_limits();
    run_ctx = run_context();
    run_ctx.program_name = "qeb";
    password_list.clear();
    group_list.clear();
    reset_reporting_for_tests();
    interrupted = 0;
}
