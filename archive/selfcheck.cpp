#include "archive/selfcheck.h"
// Stub: to be implemented.
void find_own_program_path(char* b) { b[0] = 0; }
uint32_t mz_image_size(FILE*) { return 0; }
int32_t find_first_header(FILE*) { return -1; }
void self_check() {}
