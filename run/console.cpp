/*
 * Console output and prompts for the run: msg and fatal_error both format printf-style to standard
 * output, and fatal_error also puts a newline on either side of its text before ending through
 * dos_exit with status 1.
 */
#include "run/console.h"
// Stub: to be implemented.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include "platform/platform.h"
uint32_t progress_total;
void msg(const char* f, ...) { va_list a; va_start(a, f); vprintf(f, a); va_end(a); }
void show_banner() {}
void fatal_error(const char* f, ...) {
    printf("\n");
    va_list a; va_start(a, f); vprintf(f, a); va_end(a);
    printf("\n");
    dos_exit(1);
}
int ask_yes_no_quit() { return 0; }
void line_input(char* b, int) { b[0] = 0; }
void comment_filter(const char*) {}
void report_progress(uint32_t) {}
void display_hand_off(uint32_t) {}
uint16_t compression_ratio(uint32_t, uint32_t) { return 0; }
void upper_case(char*) {}
void trim(char*) {}
void delay_seconds(int) {}
