// Running the built qeb binary the way an administrator would, inside a
// private temporary directory: its own device table, execution log and side
// files, a new session without a controlling terminal, and a clean
// environment. Nothing here touches the machine's /etc, /var/log or /dev/tty.
#pragma once

#include <map>
#include <string>
#include <vector>

struct run_result {
    int status = -1;       // exit status, or 128 + signal when killed
    std::string out;       // standard output
    std::string err;       // standard error
    bool timed_out = false;
};

struct temp_dir {
    std::string path;
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    std::string file(const std::string& name) const;            // path of a name inside
    void write(const std::string& name, const std::string& content) const;
    std::string read(const std::string& name) const;
    void mkdir(const std::string& name) const;
};

struct qeb_env {
    explicit qeb_env(const temp_dir& dir);
    // Environment given to the program; QEBTAB, QEBEXECLOG and every side
    // file point into the directory. Add or change entries freely.
    std::map<std::string, std::string> vars;
    std::string cwd;            // working directory of the run (the temp dir)
    std::string program_name;   // argv[0] base name; a link of that name is made
    int timeout_seconds = 120;
};

// Run qeb with the arguments (without argv[0]) and optional standard input.
run_result run_qeb(const qeb_env& env, const std::vector<std::string>& args,
                   const std::string& stdin_data = "");

// Run any program the same way (for peers such as compress or rmt).
run_result run_program(const std::string& program, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& vars, const std::string& cwd,
                       const std::string& stdin_data = "", int timeout_seconds = 120,
                       const std::string& argv0 = "");

// Message codes ("E016", "W019", ...) found in a text, in order.
std::vector<std::string> message_codes(const std::string& text);
bool has_code(const std::string& text, const std::string& code);

// Standard output without the summary's lines of the moment (the times and
// the archive id made from them), for comparing two runs.
std::string without_times(const std::string& out);

// Path of the qeb binary under test.
std::string qeb_binary();
