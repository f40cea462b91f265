// The operator interface: the table app/ installs, and the forwarders the
// floors below call. What answers without a table is what batch mode
// answers, so that a part used on its own (a unit test, a tool) never hangs
// on a question.
#include "base/operator.h"

#include <cstdio>

#include "base/end_run.h"
#include "base/file_record.h"
#include "base/messages.h"
#include "base/session.h"

// Without a table: the line on the error stream.
static void plain_alert(const char* line, bool end_line)
{
    FILE* stream = run_ctx.err ? run_ctx.err : stderr;
    fputs(line, stream);
    if (end_line)
        fputc('\n', stream);
    fflush(stream);
}

// Without a table: no answer can come (E070). Does not return.
[[noreturn]] static void no_answer()
{
    report_message(70);
    end_run();
}

static int batch_ask(const char*, int, const char*)
{
    no_answer();
}

static int batch_confirm(const char* action, const char* path)
{
    report_message(119, action, path);
    no_answer();
}

static void batch_newmedia(int, const char*, char*, int)
{
    no_answer();
}

static int batch_confirm_name(const char*, bool)
{
    no_answer();
}

static void nothing() {}

static const operator_interface batch_operator = {plain_alert, batch_ask, batch_confirm,
                                                  batch_newmedia, batch_confirm_name, nothing,
                                                  nothing, nothing};
static const operator_interface* ops = &batch_operator;  // the table in use

void set_operator_interface(const operator_interface* table)
{
    ops = table ? table : &batch_operator;
}

void tty_alert(const char* line, bool end_line)
{
    release_held_output();
    ops->alert(line, end_line);
}

int tty_ask(const char* text, int default_letter, const char* accepted)
{
    flush_held();
    release_held_output();
    return ops->ask(text, default_letter, accepted);
}

int tty_confirm(const char* action, const file_info* file)
{
    if (!session.confirm_each_file && !session.replace_after_asking)
        return 1;
    flush_held();
    release_held_output();
    return ops->confirm(action, file && file->path ? file->path : "");
}

void tty_newmedia(int volume, const char* proposed, char* new_device, int size)
{
    flush_held();
    release_held_output();
    ops->newmedia(volume, proposed, new_device, size);
}

int nameconfirm(const char* name, bool no_entry)
{
    flush_held();
    release_held_output();
    return ops->confirm_name(name, no_entry);
}

void tty_open()
{
    ops->open();
}

void tty_save_modes()
{
    ops->save_modes();
}

void tty_restore_modes()
{
    ops->restore_modes();
}
