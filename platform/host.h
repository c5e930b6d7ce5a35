// The host under the DOS machine: what the machine (platform.cpp, int21.cpp)
// needs from the system it runs on. The host layer is this header, the
// portable host_names.cpp, host_time.cpp and host_text.cpp, and per system
// the files named for their concern: host_<concern>_posix.cpp (shared parts
// in host_posix.h) and host_<concern>_win32.cpp (host_win32.h). The host
// includes nothing of the machine; the machine reaches the host only through
// this header, and what the host reports upward (a break) goes through a
// function the machine hands in. Only platform/ includes this header.
//
// Names handed in are DOS names as the module spells them; each host maps
// them itself (host_map_path). Results are 0 or a DOS error code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "platform/dos_errors.h"

// ---- start-up, clock, environment --------------------------------------------

// Start of a run, before anything is opened: each of the standard handles
// 0-2 that is closed is opened on the null device, so no file of the run
// takes its number; a write past a host file-size limit fails like a full
// disk instead of ending the process; and from here on the case-insensitive
// lookup of a name not found as spelled costs the same in a folder of ten
// names and of a hundred thousand (each folder read once, kept true by the
// run's own creates, renames and deletes; a name another program makes
// meanwhile is found when spelled exactly).
void host_start_run();

// Host path of the running executable; empty when the host cannot tell.
std::string host_executable_path();
// The process environment as NAME=value strings, ended by a null pointer.
const char* const* host_environment();
// Keeps a copy of the standard output the process started with, the
// console that "CON" names later (once; later calls do nothing).
void host_keep_console();
uint64_t host_monotonic_ns();
void host_nap(uint64_t ns);
// mktime: the local time broken down in tm as seconds since 1970 (-1 when
// the host cannot represent it).
int64_t host_make_local_time(struct tm* tm);
// The host's time-zone conversions (TZ honoured). false when the host cannot
// break the time down.
bool host_local_time(int64_t unix_time, struct tm* out);
bool host_utc_time(int64_t unix_time, struct tm* out);
// Everything the host has learnt since the process started forgotten, as
// before a run: the tree (folders held open, kept listings and names) and
// the console kept (tests, one after another in one process).
void host_reset();

// ---- break and programs -----------------------------------------------------

// Break events of the host (signals, console control events) call on_break
// and nothing else (it may run in a signal handler or on another thread).
void host_catch_breaks(void (*on_break)());
// Break events end the process again, as they would without the module.
void host_default_breaks();
// The command interpreter with the text; its exit status or -1.
int host_run_command(const char* command);
// A program found on the search path, started with an argument vector and
// no shell; its exit status or -1.
int host_run_program(const char* const* argv);
// 64 unpredictable bits from the system, for names no one should guess; 0
// when it has none to give.
uint64_t host_random_bits();

// One byte of the standard input; EOF at its end, HOST_INTERRUPTED when a
// break event cut the read short (the caller checks and reads again).
constexpr int HOST_INTERRUPTED = -2;
int host_console_read();

// ---- names -------------------------------------------------------------------

// DOS attribute bits, and those an attribute call sets.
enum : uint16_t {
    DOS_READ_ONLY = 0x01,
    DOS_HIDDEN = 0x02,
    DOS_SYSTEM = 0x04,
    DOS_DIRECTORY = 0x10,
    DOS_ARCHIVE = 0x20,
};
constexpr uint16_t DOS_SETTABLE = DOS_READ_ONLY | DOS_HIDDEN | DOS_SYSTEM | DOS_ARCHIVE;

// A DOS path as a host path: 0, or the DOS error (3 path not found, 15
// invalid drive). On POSIX drive C: is the host root, '\' and '/' both
// separate and existing components are found without regard to case.
int host_map_path(const char* dos_path, char* host_path, size_t host_size);
// Host path to DOS form (C:\home\user\x).
void host_dos_path_of(const char* host_path, char* dos_path, size_t dos_size);
// True when path (a DOS path that begins with directory; an empty
// directory is the current one) runs through an existing link below
// directory that leads outside it or nowhere.
bool host_path_leaves_through_link(const char* directory, const char* path);
// True when the host gives a name other than its plain meaning (on Windows
// a device name, a trailing dot or space, a data stream); never on POSIX.
bool host_name_is_special(const char* name);
// 0 when the name maps to a host name, or the DOS error it gives.
int host_name_error(const char* name);
// True when the last component of a DOS name holds a character DOS refuses
// in names: a control character (below 32, or DEL) or one of " * : < > ? |. Hosts
// create no file or directory of such a name (error 5); existing host names
// stay reachable. Portable: in host_names.cpp.
bool host_name_refused(const char* name);

int host_make_directory(const char* name);
// Deletes a file; directories, read-only files and anything that is not a
// plain file (a FIFO, a device) are refused (5).
int host_delete_file(const char* name);
// Renames a plain file (56h, 7156h). Unlike DOS, a file already under the new
// name is replaced, in one step, so that a reader finds the old file or the
// new one and never neither; the new file takes over the old one's
// permission bits, kept DOS attributes and (where the host lets us) owner; a directory, a read-only file or anything but a
// plain file there is refused (5), and so is a new name host_name_refused
// refuses. A file on another drive or file system gives 17.
int host_rename_file(const char* old_name, const char* new_name);
int host_get_attributes(const char* name, uint16_t& attributes);
int host_set_attributes(const char* name, uint16_t attributes);
int host_change_directory(const char* name);
// The current drive (0 = A:) and its current directory, without the drive
// and the leading backslash.
int host_current_drive();
int host_current_directory(std::string& path);
// The full DOS name of a name (INT 21h 7160h); with must_exist set the name
// must be there.
int host_true_name(const char* name, bool must_exist, std::string& full_name);
// 0 when name is the root of a drive the long-name services serve.
int host_volume_root(const char* name);

// ---- handles -----------------------------------------------------------------

// The extended open's action (DX): what to do with a name that is there
// (low four bits) and whether to make one that is not; and the action taken.
constexpr uint16_t DOS_WHEN_PRESENT = 0x0F;
enum : uint16_t { DOS_PRESENT_FAILS = 0, DOS_PRESENT_OPENED = 1, DOS_PRESENT_REPLACED = 2 };
constexpr uint16_t DOS_ABSENT_CREATED = 0x10;
enum : uint16_t { DOS_OPENED = 1, DOS_CREATED = 2, DOS_REPLACED = 3 };

// Extended open (716Ch): access 0..2, action the DX flags, attributes for a
// new file. Gives the handle and the action taken. Only plain files, as for
// streams (5 otherwise).
int host_open_handle(const char* name, int access, uint16_t action, uint16_t attributes, int& handle,
                     uint16_t& action_taken);
// What an extended open of name does, the same on every host: 0 and the
// plan, or the DOS error (2 for a name not there that is not to be made).
struct OpenPlan {
    bool create = false;    // only a new file
    bool truncate = false;  // a file there, emptied
    bool write = false;     // for writing (read too with access 2)
    uint16_t action_taken = 0;
};
int host_plan_open(const char* name, bool exists, bool plain_file, bool read_only, int access, uint16_t action,
                   OpenPlan& plan);
int host_close_handle(int handle);
// Device information word (4400h) as the host sees the handle: 0xD3 for a
// console (0x20 more in raw mode), 0xC4 for the null device, 0xC0 for
// another device, 0x02 for a file.
int host_device_information(int handle, uint16_t& info);
int host_file_time(int handle, int64_t& unix_time);
// A device keeps no time: setting one on it succeeds and changes nothing.
int host_set_file_time(int handle, int64_t unix_time);

// ---- streams -------------------------------------------------------------------

// A file stream by DOS name; mode without 't' ('x': only a new file is
// opened, EEXIST when the name is there). A text-mode output stream
// writes each line feed as CR LF. Only plain files are opened: the open never
// waits on a FIFO or a device. A new file is made only when its name is not
// host_name_refused. Sets errno on failure (EACCES for a directory, a FIFO or
// device, a read-only file opened for writing or a refused new name; ENOENT
// when the name does not map).
FILE* host_open_stream(const char* name, const std::string& mode, bool text, bool writing);
FILE* host_open_null(const std::string& mode);
// The host descriptor behind a stream of the host's; -1 when it has none.
int host_stream_handle(FILE* f);
FILE* host_open_console(const std::string& mode);
bool host_stdout_to_null();
bool host_stdout_to_console();
// True when the standard output goes where nobody reads it as it is written:
// a plain file or the null device (asked again after each reopening). A host
// that cannot tell says false, which only costs a flush per progress report.
bool host_stdout_unwatched();

// ---- the Windows console ------------------------------------------------------

#ifdef _WIN32
// When the standard output is a console: writes the UTF-8 text there as
// UTF-16 and gives true. Otherwise false and nothing written.
bool host_console_write(const char* text, size_t length);
// Last thing before the process ends: a console window that closes with the
// program waits for a key, so its messages can be read.
void host_before_exit();
#else
// A terminal shows the bytes as they are, and a program ending changes no window.
inline bool host_console_write(const char*, size_t) { return false; }
inline void host_before_exit() {}
#endif
