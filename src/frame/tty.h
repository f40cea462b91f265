// Operator dialogue on the query and reply devices.
#pragma once

#include <cstddef>

struct file_info;

// The terminal line that class Q and A messages build.
void tty_line_append(const char* text);
void tty_send();

void tty_open();
int tty_read(char* buffer, int size);
int tty_ask(const char* text, int default_letter, const char* accepted);
int tty_confirm(const char* action, const file_info* file);
void tty_newmedia(int volume, const char* current_device, char* new_device, int size);
int nameconfirm(const char* name, bool no_entry);
void tty_save_modes();
void tty_restore_modes();
