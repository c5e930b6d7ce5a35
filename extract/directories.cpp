#include "extract/directories.h"
// Stub: to be implemented.
int make_directories(const char*, uint16_t) { return 0; }
int skip_path_prefix(const char*) { return 0; }
int next_separator(const char*, int, uint16_t) { return -1; }
