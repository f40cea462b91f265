// The password and group lists, read once at start-up under time limits of
// their own, and the names of user and group ids looked up in them.
#include "base/ids.h"

#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include "base/messages.h"

std::vector<id_name> password_list;
std::vector<id_name> group_list;

// Seconds allowed for each password entry, and for the whole group list.
static const int PASSWORD_ENTRY_SECONDS = 3;
static const int GROUP_LIST_SECONDS = 10;

static sigjmp_buf id_timeout_jump;              // where the time-out alarm returns to
static volatile sig_atomic_t id_timeout_armed;  // the jump target is valid
static volatile sig_atomic_t id_timeout_missed; // the alarm came while the jump was disarmed
static char id_name_buffer[1024];               // the entry being copied (static: survives the jump)

// Alarm handler of the id enumeration: leave the call that hangs, or, while
// the list grows (which a jump would leave broken), note the time-out for
// the loop to take.
static void id_timeout_handler(int)
{
    if (id_timeout_armed) {
        id_timeout_armed = 0;
        siglongjmp(id_timeout_jump, 1);
    }
    id_timeout_missed = 1;
}

// Enumerate one id database under a time limit; returns 0, or -1 on a time-out.
int read_id_list(id_source next, int seconds, bool per_entry, std::vector<id_name>& into)
{
    into.clear();
    struct sigaction ours, previous;
    memset(&ours, 0, sizeof ours);
    ours.sa_handler = id_timeout_handler;
    sigemptyset(&ours.sa_mask);
    sigaction(SIGALRM, &ours, &previous);
    unsigned previous_alarm = alarm(0);
    time_t started = time(nullptr);

    bool timed_out = false;
    id_timeout_missed = 0;
    if (sigsetjmp(id_timeout_jump, 1) != 0) {
        timed_out = true;
    } else {
        if (!per_entry)
            alarm(seconds);
        for (;;) {
            uint32_t id = 0;
            // Each entry has its own time: the alarm set again replaces
            // the one before.
            if (per_entry)
                alarm(seconds);
            // Only the database call and the copy into static storage may be
            // left by the jump.
            id_timeout_armed = 1;
            bool more = next(id_name_buffer, sizeof id_name_buffer, &id);
            id_timeout_armed = 0;
            if (!more)
                break;
            into.push_back({id_name_buffer, id});
            if (id_timeout_missed) {
                timed_out = true;
                break;
            }
        }
    }
    alarm(0);
    id_timeout_armed = 0;
    sigaction(SIGALRM, &previous, nullptr);
    if (previous_alarm > 0) {
        long left = static_cast<long>(previous_alarm) - static_cast<long>(time(nullptr) - started);
        alarm(left > 0 ? static_cast<unsigned>(left) : 1);
    }
    if (timed_out) {
        into.clear();
        return -1;
    }
    return 0;
}

// Next password entry for read_id_list.
static bool next_password_entry(char* name, size_t size, uint32_t* id)
{
    struct passwd* pw = getpwent();
    if (!pw)
        return false;
    snprintf(name, size, "%s", pw->pw_name ? pw->pw_name : "");
    *id = pw->pw_uid;
    return true;
}

// Next group entry for read_id_list.
static bool next_group_entry(char* name, size_t size, uint32_t* id)
{
    struct group* gr = getgrent();
    if (!gr)
        return false;
    snprintf(name, size, "%s", gr->gr_name ? gr->gr_name : "");
    *id = gr->gr_gid;
    return true;
}

// Read the password database once (start-up); W213 on a time-out.
void read_password_list()
{
    setpwent();
    if (read_id_list(next_password_entry, PASSWORD_ENTRY_SECONDS, true, password_list) != 0) {
        // The interrupted call may still hold the database's lock, so the
        // database is left as it is rather than closed.
        report_message(213);
        return;
    }
    endpwent();
}

// Read the group database once (start-up); W214 on a time-out.
void read_group_list()
{
    setgrent();
    if (read_id_list(next_group_entry, GROUP_LIST_SECONDS, false, group_list) != 0) {
        report_message(214);
        return;
    }
    endgrent();
}

// Name of the first list entry with this id, or the id in decimal in a
// static buffer that the next call overwrites.
static const char* id_to_name(const std::vector<id_name>& list, uint32_t id)
{
    static char decimal[16];
    for (const id_name& entry : list)
        if (entry.id == id)
            return entry.name.c_str();
    snprintf(decimal, sizeof decimal, "%u", id);
    return decimal;
}

// User name of a uid (or the uid in decimal).
const char* uid_to_name(uint32_t uid)
{
    return id_to_name(password_list, uid);
}

// Group name of a gid (or the gid in decimal).
const char* gid_to_name(uint32_t gid)
{
    return id_to_name(group_list, gid);
}

// The uid of the first password entry with exactly this name, -1 when none.
int name_to_uid(const char* name)
{
    for (const id_name& entry : password_list)
        if (entry.name == name)
            return static_cast<int>(entry.id);
    return -1;
}

// True when the text is not empty and holds decimal digits only.
bool all_digits(const char* text)
{
    if (!text || !*text)
        return false;
    for (const char* p = text; *p; ++p)
        if (*p < '0' || *p > '9')
            return false;
    return true;
}
