// The attacker of the restore race tests:
//   swap_names A B SECONDS
// exchanges the two names A and B (a directory and a symbolic link, say)
// with renameat2(RENAME_EXCHANGE) as fast as it can, until it is killed or
// SECONDS have passed; it then puts the name A back on the directory. It
// prints the number of exchanges made to standard output.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

static volatile sig_atomic_t stop;  // a termination signal arrived

static void on_signal(int)
{
    stop = 1;
}

int main(int argc, char** argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: swap_names A B SECONDS\n");
        return 2;
    }
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);
    time_t end = time(nullptr) + atoi(argv[3]);
    long exchanges = 0;
    while (!stop) {
        if (renameat2(AT_FDCWD, argv[1], AT_FDCWD, argv[2], RENAME_EXCHANGE) == 0)
            ++exchanges;
        else if (errno != EINTR)
            return 1;
        if ((exchanges & 1023) == 0 && time(nullptr) >= end)
            break;
    }
    // Leave the directory under its own name.
    struct stat st;
    if (lstat(argv[1], &st) == 0 && !S_ISDIR(st.st_mode))
        renameat2(AT_FDCWD, argv[1], AT_FDCWD, argv[2], RENAME_EXCHANGE);
    printf("%ld\n", exchanges);
    return 0;
}
