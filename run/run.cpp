#include "run/run.h"
// Stub: to be implemented.
RunState run;
int vaveza_main(int, char**) { return 0; }
void skip_entry_data() {}
void report_skipped() {}
void exit_cleanup() {}
void break_handler() {}
