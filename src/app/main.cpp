// Entry point: the standard descriptors, signal handling, start-up, the
// passes in their fixed order, and the single exit path.
#include "base/end_run.h"
#include "app/startup.h"
#include "base/session.h"
#include "base/signals.h"

// Never returns normally: the process ends in end_run.
int main(int argc, char** argv)
{
    open_standard_descriptors();
    install_app_interfaces();
    install_signals();
    startup(argc, argv);
    if (!run_ctx.sane_run)
        run_passes();
    end_run();
}
