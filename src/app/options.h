// Parsing and validating the command line into the options record
// (base/session.h), and the file arguments.
#pragma once

#include "base/session.h"

// The mode letters and the option letters handed to getopt (a letter
// followed by ":" takes an argument).
constexpr const char* QEB_MODE_LETTERS = "cdeghitx";
constexpr const char* QEB_OPTION_LETTERS = "#:Aab:BCDEf:FGI:jlL:mn:N:o:OpP:Q:RS:r:s:T:u:U:vVwXYZ";

// --help or --version as the first argument: answered on standard output
// before anything else of start-up (no device table, no W171), status 0.
// Returns when the first argument is neither.
void answer_long_option(int argc, char** argv);
void parse_command_line(int argc, char** argv);
void validate_options(int argc, char** argv);
void collect_file_arguments(int argc, char** argv);
bool parse_interaction_option(const char* text);
