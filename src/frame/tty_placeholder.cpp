// Placeholder until the terminal dialogue lands.
#include "frame/tty.h"
int nameconfirm(const char*, bool) { return 1; }
int tty_confirm(const char*, const file_info*) { return 1; }
void tty_save_modes() {}
void tty_restore_modes() {}
