// Operator dialogue on the query and reply devices.
#include "frame/tty.h"

#include <string>
#include <unistd.h>

static std::string terminal_line;  // what Q and A messages have built so far

void tty_line_append(const char* text)
{
    terminal_line += text;
}

void tty_send()
{
    ssize_t ignored = write(2, terminal_line.data(), terminal_line.size());
    (void)ignored;
    terminal_line.clear();
}
