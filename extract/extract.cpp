#include "extract/extract.h"
// Stub: to be implemented.
FILE* output_file;
char partial_file_name[NAME_SIZE];
int extract_entry() { return 0; }
int overwrite_check(const char*) { return 1; }
