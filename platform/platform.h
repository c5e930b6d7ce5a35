// The DOS stand-in: the services the module would get from DOS and the BIOS,
// served over the host interface (platform/host.h). Only platform/ knows the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdarg>
#include <cstdio>

#include "platform/dos_errors.h"

// Register record of one INT 21h call. A far pointer is the base pointer in
// the segment field plus the 16-bit offset register (DS:DX, DS:SI, ES:DI).
struct DosRegisters {
    uint16_t ax = 0, bx = 0, cx = 0, dx = 0, si = 0, di = 0;
    char *ds = nullptr, *es = nullptr;
    uint16_t carry = 0;  // set on return when the call failed; AX then holds the DOS error
};

// Size of the emulated real-mode address space.
constexpr uint32_t DOS_MEMORY_SIZE = 0x100000;

// Host paths are longer than DOS's: the names INT 21h 47h and 7160h write
// (NUL included) are at most this long, so their buffers must hold it. A name
// that would not fit fails with error 3 instead of being cut.
constexpr size_t DOS_NAME_BUFFER_SIZE = 512;

// Where machine_start puts things in low memory.
constexpr uint16_t DOS_ENV_SEGMENT = 0x1000;   // environment block, 32 KiB at most
constexpr uint16_t DOS_ENV_SIZE = 0x8000;
constexpr uint16_t DOS_PSP_SEGMENT = 0x1800;
constexpr uint16_t DOS_MEMORY_KIB = 640;       // BIOS memory size, word at 0040:0013

// The emulated machine's real-mode memory. Kept out of the record, so that
// the record's initial values do not carry a megabyte of zeros into the
// program file (a PE image would keep them).
extern uint8_t dos_low_memory[DOS_MEMORY_SIZE];

// The emulated machine. Start-up fills it from the host; tests overwrite
// fields to run the module as under older DOS versions or other consoles.
struct MachineRecord {
    uint8_t dos_major = 7;
    uint8_t dos_minor = 10;
    bool long_name_services = true;  // drive C: answers 71A0h with long names supported
    bool raw_console = false;        // report the standard input as a raw-mode console
    bool fake_ticks = false;         // every read of the tick count advances it by one
    bool trap_exit = false;          // dos_exit throws DosExitTrap instead of ending the process
    const char* program_file = nullptr;  // host path of the own program file; null: the running executable
    uint16_t psp_segment = 0;        // program segment prefix (INT 21h 62h)
    uint16_t env_segment = 0;        // environment block, stored at PSP:2Ch
    uint8_t* memory = dos_low_memory;  // low memory, BIOS data area, PSP, environment
    // Called with the registers before each INT 21h service is carried out
    // (tests: another program's doings between two services of a run).
    void (*before_int21)(const DosRegisters&) = nullptr;
};
extern MachineRecord machine;

// Thrown by dos_exit while machine.trap_exit is set (tests and fuzzing only),
// after the registered exit handlers have run.
struct DosExitTrap {
    int status;
};

// Fill the machine record from the host: BIOS memory size, PSP and an
// environment block that ends with the program path in DOS form (from
// /proc/self/exe). The DOS version and the switches are left as they are.
// DOS 2.11 keeps no path behind the environment; its loader leaves the path
// at offset 9 of the segment (memory size in KiB) * 64 - 56, and so does this.
void machine_start();
// The machine as before machine_start: the record and low memory at their
// first values, no break pending or handled, nothing lost of the output, and
// the host's memory of the tree forgotten (tests, one after another in one
// process).
void machine_reset();
// Replace the environment block: the strings (ended by a null pointer), two
// NULs, the count word 1 and the program path (tests).
void machine_set_environment(const char* const* strings, const char* program_path);

// Real-mode memory access (segment:offset into machine.memory).
uint8_t* dos_far_pointer(uint16_t segment, uint16_t offset);
uint16_t bios_peek_word(uint16_t segment, uint16_t offset);
// Reading 0040:006C brings the tick count up to date from the host's clock.
uint32_t bios_peek_dword(uint16_t segment, uint16_t offset);

// INT 21h. Serves 19h, 30h, 39h, 3Bh, 3Eh, 41h, 4300h/4301h, 4400h, 47h,
// 56h, 5700h/5701h, 62h, 71A0h, 7139h, 7141h, 7143h, 7156h, 7160h, 716Ch.
// The renames (56h, 7156h: DS:DX old name, ES:DI new name) replace a plain
// file already under the new name, in one step; DOS would refuse it.
void dos_int21(DosRegisters& r);

// Map a DOS path to a host path: drive C: is the host root, '\' and '/' both
// separate, existing components are found without regard to case. Returns 0
// or the DOS error code (3 path not found, 15 invalid drive).
int dos_map_path(const char* dos_path, char* host_path, size_t host_size);
// Host path to DOS form (C:\home\user\x).
void dos_path_from_host(const char* host_path, char* dos_path, size_t dos_size);
// True when path (a DOS path that begins with directory; an empty directory
// is the current one) runs through an existing symbolic link below directory
// that leads outside it or nowhere. DOS names cannot make links, but the
// host folder they are written into may already hold one.
bool dos_path_leaves_through_link(const char* directory, const char* path);
// True when the host gives a name other than its plain meaning: on Windows
// a reserved device name in any component and with any extension, a
// component ending in a dot or a space, or a colon (a data stream). Never
// on POSIX, where such names are ordinary files.
bool dos_name_is_special(const char* name);

// Streams opened by DOS path ("rb", "rb+", "wb", "w", "a", ...). A text-mode
// output stream ("w" without 'b') writes each line feed as carriage return
// and line feed. "NUL" and "CON" are the null device and the console.
// Opening a directory, or a read-only file for writing, fails with EACCES as
// under DOS (also when the host user is root); a missing file gives ENOENT.
FILE* dos_fopen(const char* dos_path, const char* mode);
// Reopen the standard output onto "NUL" or "CON" (the standard output the
// process started with, written as it is). Returns stdout, or nullptr.
FILE* dos_freopen_stdout(const char* device);
// Output the module wants seen now (a progress field): the standard output
// is flushed when someone may be reading it as it comes (a console, a pipe);
// a plain file or the null device keeps it in the stream's buffer until the
// next question, program, reopening or the exit, which flush it anyway.
void dos_show_now();
// The DOS handle of a stream from dos_fopen, for the handle services
// (5700h/5701h, 4400h, 3Eh); -1 when the stream has none.
int dos_file_handle(FILE* f);
// One byte of a stream (no locking: the module has one thread).
#ifdef _WIN32
inline int dos_getc(FILE* f) { return _getc_nolock(f); }
#else
inline int dos_getc(FILE* f) { return getc_unlocked(f); }
#endif
// Seeks and tells with 64-bit positions on every host (long is 32 bits on
// Windows: a far seek must fail or land, never wrap).
#ifdef _WIN32
inline int dos_fseek(FILE* f, int64_t offset, int whence) { return _fseeki64(f, offset, whence); }
inline int64_t dos_ftell(FILE* f) { return _ftelli64(f); }
#else
inline int dos_fseek(FILE* f, int64_t offset, int whence) { return fseeko(f, off_t(offset), whence); }
inline int64_t dos_ftell(FILE* f) { return int64_t(ftello(f)); }
#endif

// The module's text to the standard output: on a Windows console as UTF-16,
// so that every name shows as it is; everywhere else the bytes as they are.
void dos_print(const char* text, size_t length);
void dos_vprintf(const char* format, va_list values);
// The text vsnprintf would make of a format whose conversions are all plain
// (%s, %c, %d, %i, %u, %x, %X with '-', '0', a width, 'l'): true with its
// length when it fits the buffer; false (and the values unusable) otherwise.
bool dos_format_plain(char* buffer, size_t size, size_t& length, const char* format, va_list values);
// Flushes the standard output. When that fails (or the process started
// without one), dos_exit says so on the standard error and ends with status 1
// instead of 0: a listing nobody could see is no success.
void dos_flush_stdout();
// The module sent its standard output to NUL on purpose: a standard output
// missing at the start is then no loss.
void dos_note_output_to_null();

// One character of the standard input, read in text mode (carriage returns
// dropped); EOF at end of input. Checks for a pending break.
int dos_console_getc();

// Break handling: SIGINT, SIGTERM, SIGHUP and SIGPIPE only set a pending
// flag; every service call checks it and then runs the handler synchronously.
// Restoring the default lets SIGINT, SIGTERM and SIGHUP end the process and
// ignores SIGPIPE.
void dos_set_break_handler(void (*handler)());
void dos_restore_break_default();
// Cheap (one flag test): callers with long loops may call it once per buffer.
void dos_check_break();

// Exit handlers and the process end.
void dos_atexit(void (*handler)());
[[noreturn]] void dos_exit(int status);

// The command interpreter: the text goes to /bin/sh -c. Returns its status.
int dos_run_command(const char* command);
// A program found on the search path, started with an argument vector and no
// shell (argv ends with a null pointer). Returns its status, or -1.
int dos_run_program(const char* const* argv);
// 64 unpredictable bits from the host (0 when it has none), to seed the
// names of temporary files.
uint64_t dos_random_bits();

// The host's time-zone conversions (TZ honoured). false when the host cannot
// break the time down.
bool dos_local_time(int64_t unix_time, struct tm* out);
bool dos_utc_time(int64_t unix_time, struct tm* out);
