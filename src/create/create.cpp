// Placeholder until the creation pass lands.
#include "create/create.h"
#include "frame/messages.h"
void create_archive() { report_message(34, "create_archive (not built yet)"); }
