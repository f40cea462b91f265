// Placeholder until the terminal dialogue lands.
#include "frame/tty.h"
int nameconfirm(const char*, bool) { return 1; }
