// Entry point: signal handling, start-up, the passes in their fixed order,
// and the single exit path.
#include "frame/finish.h"
#include "frame/run.h"
#include "frame/signals.h"

int main(int argc, char** argv)
{
    install_signals();
    startup(argc, argv);
    if (!run_ctx.sane_run)
        run_passes();
    finish_and_exit();
}
