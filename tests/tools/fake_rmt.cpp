// A scripted remote device server for the remote client tests:
//   fake_rmt SCRIPT LOG
// reads requests of the remote tape protocol from standard input, appends
// each one to LOG (one line per request, control characters escaped), and
// answers it with the next line of SCRIPT. A script line is a series of
// actions separated by "|":
//   text    written as it stands, with \n and \\ escapes
//   #N      N data bytes ('a' + position % 26)
//   !exit   end at once (the pipes close)
//   !hang   never answer (input is read and dropped until it ends)
// When the script runs out the server ends.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

static FILE* log_file;  // where the requests are recorded

// One character of standard input; false at its end.
static bool get_char(char* c)
{
    for (;;) {
        ssize_t n = read(STDIN_FILENO, c, 1);
        if (n == 1)
            return true;
        if (n < 0 && errno == EINTR)
            continue;
        return false;
    }
}

// A line of standard input with its newline; false at the end of input.
static bool get_line(std::string* line)
{
    line->clear();
    char c;
    while (get_char(&c)) {
        *line += c;
        if (c == '\n')
            return true;
    }
    return false;
}

// The request as one log line: newlines, backslashes and other control
// characters escaped.
static std::string escaped(const std::string& text)
{
    std::string out;
    for (unsigned char c : text) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\\')
            out += "\\\\";
        else if (c < 32 || c > 126) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else
            out += static_cast<char>(c);
    }
    return out;
}

// Read one whole request: its lines and, for a write, its data.
static bool get_request(std::string* request)
{
    std::string line;
    if (!get_line(&line))
        return false;
    *request = line;
    char kind = line.empty() ? '\0' : line[0];
    if (kind == 'O' || kind == 'L') {
        if (!get_line(&line))
            return false;
        *request += line;
    } else if (kind == 'W') {
        long count = atol(line.c_str() + 1);
        for (long i = 0; i < count; ++i) {
            char c;
            if (!get_char(&c))
                return false;
            *request += c;
        }
    }
    return true;
}

// Write the whole text to standard output (the client); end when it is gone.
static void put(const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n <= 0)
            exit(3);
        done += static_cast<size_t>(n);
    }
}

// Carry out one script line.
static void answer(const std::string& script_line)
{
    size_t start = 0;
    while (start <= script_line.size()) {
        size_t bar = script_line.find('|', start);
        std::string action = script_line.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
        if (action == "!exit") {
            exit(0);
        } else if (action == "!hang") {
            char c;
            while (get_char(&c)) {
            }
            exit(0);
        } else if (!action.empty() && action[0] == '#') {
            long count = atol(action.c_str() + 1);
            std::string data;
            for (long i = 0; i < count; ++i)
                data += static_cast<char>('a' + i % 26);
            put(data);
        } else {
            std::string text;
            for (size_t i = 0; i < action.size(); ++i) {
                if (action[i] == '\\' && i + 1 < action.size()) {
                    ++i;
                    text += action[i] == 'n' ? '\n' : action[i];
                } else {
                    text += action[i];
                }
            }
            put(text);
        }
        if (bar == std::string::npos)
            break;
        start = bar + 1;
    }
}

int main(int argc, char* argv[])
{
    if (argc != 3) {
        fprintf(stderr, "usage: fake_rmt SCRIPT LOG\n");
        return 2;
    }
    FILE* script = fopen(argv[1], "r");
    log_file = fopen(argv[2], "a");
    if (!script || !log_file) {
        perror("fake_rmt");
        return 2;
    }
    std::vector<std::string> lines;
    char buffer[4096];
    while (fgets(buffer, sizeof buffer, script)) {
        std::string line = buffer;
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
        lines.push_back(line);
    }
    fclose(script);

    for (const std::string& line : lines) {
        std::string request;
        if (!get_request(&request))
            return 0;
        fprintf(log_file, "%s\n", escaped(request).c_str());
        fflush(log_file);
        answer(line);
    }
    return 0;
}
