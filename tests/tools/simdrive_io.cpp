// simdrive_io: runs a script of device operations given as arguments and
// prints one line per operation: the operation's name, its result and the
// error number's name (0 when the call left errno clear). It exists to drive
// the simulated tape drive (tests/tools/simdrive) from tests; see
// tests/tools/README.md for the operations.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Name of an error number ("EIO"), "0" for none.
static std::string errno_name(int err)
{
    if (err == 0)
        return "0";
    const char* name = strerrorname_np(err);
    return name ? name : std::to_string(err);
}

// The file type letter of a mode: c, b, f (regular), d, p, l or ?.
static char type_letter(mode_t mode)
{
    return S_ISCHR(mode) ? 'c' : S_ISBLK(mode) ? 'b' : S_ISREG(mode) ? 'f' : S_ISDIR(mode) ? 'd'
         : S_ISFIFO(mode) ? 'p' : S_ISLNK(mode) ? 'l' : '?';
}

// The data read, printable bytes as they are and others as '.'.
static std::string shown(const std::vector<char>& data, ssize_t n)
{
    std::string text;
    for (ssize_t i = 0; i < n; ++i)
        text += data[i] >= 32 && data[i] < 127 ? data[i] : '.';
    return text;
}

// Runs each operation in turn; returns 0, or 2 for an operation it does not know.
int main(int argc, char** argv)
{
    int fd = -1;
    for (int i = 1; i < argc; ++i) {
        std::string op = argv[i];
        std::string name = op.substr(0, op.find(':'));
        std::string arg = op.find(':') == std::string::npos ? "" : op.substr(op.find(':') + 1);
        long result = 0;
        std::string extra;
        errno = 0;
        if (name == "o") {  // o:PATH:r|w|rw (the last colon separates the access)
            std::string path = arg.substr(0, arg.rfind(':'));
            std::string how = arg.substr(arg.rfind(':') + 1);
            int flags = how == "w" ? O_WRONLY : how == "rw" ? O_RDWR : O_RDONLY;
            if (fd >= 0)
                close(fd);
            fd = open(path.c_str(), flags);
            result = fd < 0 ? -1 : 0;
        } else if (name == "c") {
            result = close(fd);
            fd = -1;
        } else if (name == "w" || name == "ws") {  // w:N pattern bytes, ws:TEXT literal text
            std::string data = arg;
            if (name == "w") {
                data.resize(strtoul(arg.c_str(), nullptr, 10));
                for (size_t k = 0; k < data.size(); ++k)
                    data[k] = static_cast<char>('a' + k % 26);
            }
            result = write(fd, data.data(), data.size());
        } else if (name == "r" || name == "rs") {  // r:N, rs:N also prints the data
            std::vector<char> data(strtoul(arg.c_str(), nullptr, 10) + 1);
            ssize_t n = read(fd, data.data(), data.size() - 1);
            result = n;
            if (name == "rs")
                extra = " " + shown(data, n);
        } else if (name == "s") {  // s:OFFSET from the start
            result = lseek(fd, strtol(arg.c_str(), nullptr, 10), SEEK_SET);
        } else if (name == "st" || name == "lst" || name == "fst" || name == "xst") {
            // st:PATH, lst:PATH, fst, and xst:PATH through the versioned __xstat
            // that older programs call (looked up, as new programs cannot link it)
            struct stat st;
            auto xstat = reinterpret_cast<int (*)(int, const char*, struct stat*)>(
                dlsym(RTLD_DEFAULT, "__xstat"));
            result = name == "st"  ? stat(arg.c_str(), &st)
                   : name == "lst" ? lstat(arg.c_str(), &st)
                   : name == "fst" ? fstat(fd, &st)
                   : xstat         ? xstat(1, arg.c_str(), &st) : -1;
            if (result == 0) {
                char mode[16];
                snprintf(mode, sizeof mode, " %c%04o", type_letter(st.st_mode),
                         static_cast<unsigned>(st.st_mode & 07777));
                extra = mode;
            }
        } else if (name == "ac") {  // ac:PATH:r|w
            std::string path = arg.substr(0, arg.rfind(':'));
            std::string how = arg.substr(arg.rfind(':') + 1);
            result = access(path.c_str(), how == "w" ? W_OK : how == "rw" ? R_OK | W_OK : R_OK);
        } else if (name == "dup") {  // continue on a duplicate, closing the original
            int copy = dup(fd);
            result = copy < 0 ? -1 : 0;
            if (copy >= 0) {
                close(fd);
                fd = copy;
            }
        } else if (name == "put") {  // put:FILE:TEXT replaces a file (a slot file, say)
            std::string path = arg.substr(0, arg.find(':'));
            std::string text = arg.substr(arg.find(':') + 1);
            FILE* f = fopen(path.c_str(), "w");
            result = -1;
            if (f) {
                bool put = fputs(text.c_str(), f) >= 0;
                result = fclose(f) == 0 && put ? 0 : -1;
            }
        } else {
            fprintf(stderr, "simdrive_io: unknown operation \"%s\"\n", op.c_str());
            return 2;
        }
        printf("%s %ld %s%s\n", name.c_str(), result, errno_name(errno).c_str(), extra.c_str());
    }
    if (fd >= 0)
        close(fd);
    return 0;
}
