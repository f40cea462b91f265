// Running the program's own code on one fuzz input after another in one
// process: a scratch directory, silent streams, batch behaviour, the run
// ended through end_run handed back to the target, and every piece
// of run-wide state the targets touch put back before and after each input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// A target's entry point. Built for libFuzzer it is LLVMFuzzerTestOneInput;
// built for the replay test (QEB_FUZZ_REPLAY) it is a registered function,
// so one test program runs the saved inputs of every target through the
// same code.
typedef int (*fuzz_entry)(const uint8_t* data, size_t size);
typedef void (*fuzz_init_entry)();
struct fuzz_registration {
    fuzz_registration(const char* name, fuzz_init_entry init, fuzz_entry entry);
};
// The targets known to the replay test, by name.
struct fuzz_target_info {
    std::string name;
    fuzz_init_entry init;
    fuzz_entry entry;
};
const std::vector<fuzz_target_info>& fuzz_targets();

#ifdef QEB_FUZZ_REPLAY
#define QEB_FUZZ_TARGET(name)                                                             \
    static void fuzz_init_##name();                                                        \
    static int fuzz_one_##name(const uint8_t* data, size_t size);                          \
    static fuzz_registration fuzz_registered_##name(#name, fuzz_init_##name, fuzz_one_##name); \
    static void fuzz_init_##name()
#define QEB_FUZZ_INPUT(name) static int fuzz_one_##name(const uint8_t* data, size_t size)
#else
#define QEB_FUZZ_TARGET(name)                                                \
    static void fuzz_init_##name();                                           \
    extern "C" int LLVMFuzzerInitialize(int*, char***)                        \
    {                                                                         \
        fuzz_init_##name();                                                   \
        return 0;                                                             \
    }                                                                         \
    static void fuzz_init_##name()
#define QEB_FUZZ_INPUT(name) extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
#endif

// Start the session of one target: the scratch directory (a private tmpfs
// in a mount namespace whose other mounts are read-only when sandbox is set
// and the system allows it), the environment that points every side file
// into it, the null streams, and the exit hook. Called once, first.
void fuzz_session_start(const char* target, bool sandbox);

// The scratch directory, and a path in it.
const std::string& fuzz_scratch();
std::string fuzz_path(const std::string& name);

// Write bytes to a file (created or emptied). Returns 0 or -1.
int fuzz_write_file(const std::string& path, const void* data, size_t size);
// Remove everything below dir, keeping dir itself.
void fuzz_empty_dir(const std::string& dir);

// Run body on fresh run state. Returns the exit status when the run ended
// through end_run, -1 when body returned. The state is put back
// afterwards as well.
int fuzz_run(const std::function<void()>& body);

// The whole program in this process for the arguments given, as the
// program named program (argv[0]): start-up, the passes, the exit path.
// Inside fuzz_run only.
void fuzz_program(const std::vector<std::string>& args, const char* program = "qeb");

// Standard input reads the file from now on, until the input ends (inside
// fuzz_run only). Returns 0 or -1.
int fuzz_stdin_from(const std::string& path);

// Split input into NUL-separated parts (at most count; the last keeps the rest).
std::vector<std::string> fuzz_split(const uint8_t* data, size_t size, size_t count);
