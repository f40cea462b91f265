// Command-line options: scanning, validation and the file arguments.
#include "frame/options.h"

run_options run_opts;
std::vector<id_name> password_list;
std::vector<id_name> group_list;
std::string catalog_file;
