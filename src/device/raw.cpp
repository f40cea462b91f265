// Placeholder until raw devices land.
#include "device/raw.h"
#include "frame/messages.h"
void raw_request(const char* name) { report_message(229, name); }
int raw_request_count() { return 0; }
