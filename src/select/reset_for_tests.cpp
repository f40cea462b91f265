// The select floor as a fresh process has it (tests and fuzz targets).
#include "select/name_tree.h"
#include "select/patterns.h"
#include "select/translate.h"

// No patterns, translations or names given, no archive being written.
// Returns nothing.
void reset_select_for_tests()
{
    xpat_clear();
    regex_forget_compiled();
    clear_translations();
    translation_on = false;
    free_name_tree();
    forget_listed_input();
    archive_is_regular = false;
    archive_dev = archive_ino = 0;
}
