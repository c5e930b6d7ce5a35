#include "extract/selection.h"
// Stub: to be implemented.
uint32_t match_file_arguments() { return 1; }
int wildcard_match(const char*, const char*) { return 1; }
