// A stand-in remote shell for the remote device tests. Called as
//   <name> host [-l user] command
// it appends its whole argument vector, its user and group ids and its
// process id to the file named by QEB_TEST_RSH_LOG (when set), ignores the
// host, and runs the command through "/bin/sh -c" on this machine, as the
// real remote shell does on the other host. The command takes the place of this process, so
// the process the client started is the server itself (killing it is
// killing the server). A call of any other form exits with status 97.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

int main(int argc, char* argv[])
{
    const char* log = getenv("QEB_TEST_RSH_LOG");
    if (log && *log) {
        std::string text;
        for (int i = 0; i < argc; ++i) {
            text += argv[i];
            text += '\n';
        }
        text += "ids " + std::to_string(getuid()) + " " + std::to_string(geteuid()) + " " +
                std::to_string(getgid()) + " " + std::to_string(getegid()) + "\n";
        text += "pid " + std::to_string(getpid()) + "\n";
        text += "end\n";
        int fd = open(log, O_WRONLY | O_APPEND | O_CREAT, 0666);
        if (fd >= 0) {
            if (write(fd, text.data(), text.size()) < 0)
                perror("test_rsh: log");
            close(fd);
        }
    }
    bool plain = argc == 3;
    bool with_user = argc == 5 && strcmp(argv[2], "-l") == 0;
    if (!plain && !with_user) {
        fprintf(stderr, "test_rsh: usage: %s host [-l user] command\n", argv[0]);
        return 97;
    }
    std::string command = std::string("exec ") + argv[argc - 1];
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    perror("test_rsh: /bin/sh");
    return 98;
}
