// Placeholder until the read pass lands.
#include "restore/read_pass.h"
#include "frame/messages.h"
void run_read_pass(char) { report_message(34, "run_read_pass (not built yet)"); }
