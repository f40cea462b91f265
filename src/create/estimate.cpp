// Placeholder until estimate mode lands.
#include "create/estimate.h"
#include "frame/messages.h"
void estimate_archive() { report_message(34, "estimate_archive (not built yet)"); }
