#include "platform/platform.h"
// Stub: to be implemented.
#include <cstdlib>
#include <ctime>
MachineRecord machine;
void machine_start() {}
void machine_set_environment(const char* const*, const char*) {}
uint8_t* dos_far_pointer(uint16_t segment, uint16_t offset) { return machine.memory + ((uint32_t(segment) << 4) + offset) % DOS_MEMORY_SIZE; }
uint16_t bios_peek_word(uint16_t, uint16_t) { return 0; }
uint32_t bios_peek_dword(uint16_t, uint16_t) { return 0; }
void dos_int21(DosRegisters& r) { r.carry = 1; r.ax = 1; }
int dos_map_path(const char*, char*, size_t) { return 3; }
void dos_path_from_host(const char*, char* d, size_t) { d[0] = 0; }
FILE* dos_fopen(const char*, const char*) { return nullptr; }
FILE* dos_freopen_stdout(const char*) { return stdout; }
int dos_console_getc() { return EOF; }
void dos_set_break_handler(void (*)()) {}
void dos_restore_break_default() {}
void dos_check_break() {}
void dos_atexit(void (*h)()) { atexit(h); }
void dos_exit(int status) {
    if (machine.trap_exit) throw DosExitTrap{status};
    exit(status);
}
int dos_run_command(const char*) { return -1; }
int dos_run_program(const char* const*) { return -1; }
bool host_local_time(int64_t t, struct tm* out) { time_t x = t; return localtime_r(&x, out) != nullptr; }
bool host_utc_time(int64_t t, struct tm* out) { time_t x = t; return gmtime_r(&x, out) != nullptr; }
