// Placeholder until the tree walk lands.
#include "create/walk.h"
int add_name(const char*) { return 0; }
