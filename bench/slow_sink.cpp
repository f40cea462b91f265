// A slow sink for bench/dblbuf.sh: drains standard input (a pipe) at a
// steady rate, a small piece at a time, like a streaming tape drive that
// takes data no faster than it writes it. The pipe is shrunk to one page so
// that it cannot hide the writer's pauses; reading ahead is left to the
// program under test.
//   slow_sink BYTES_PER_SECOND
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

// Seconds since an arbitrary start, as a double.
static double now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

int main(int argc, char** argv)
{
    if (argc != 2 || atof(argv[1]) <= 0) {
        fprintf(stderr, "usage: slow_sink BYTES_PER_SECOND\n");
        return 2;
    }
    double rate = atof(argv[1]);
    // The writer may have filled the pipe before we got here: shrinking it
    // works once no more than a page is left in it.
    bool shrunk = fcntl(STDIN_FILENO, F_SETPIPE_SZ, 4096) >= 0;
    static char piece[8192];
    double start = now();
    double total = 0;
    for (;;) {
        ssize_t n = read(STDIN_FILENO, piece, sizeof piece);
        if (n <= 0)
            break;
        total += static_cast<double>(n);
        if (!shrunk)
            shrunk = fcntl(STDIN_FILENO, F_SETPIPE_SZ, 4096) >= 0;
        double due = start + total / rate;  // when this much may have been taken
        double wait = due - now();
        if (wait > 0) {
            timespec pause = {static_cast<time_t>(wait), static_cast<long>((wait - static_cast<long>(wait)) * 1e9)};
            nanosleep(&pause, nullptr);
        }
    }
    return 0;
}
