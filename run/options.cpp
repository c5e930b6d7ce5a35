/*
 * Defines the one options object that vaveza_main and run_archive share across the run.
 */
#include "run/options.h"
// Stub: to be implemented.
Options options;
char* file_arguments[MAX_FILE_ARGUMENTS];
int file_argument_count;
void classify_argument(const char*) {}
const char* apply_comment_options(const char* c) { return c; }
void add_file_argument(const char*) {}
void print_usage() {}
