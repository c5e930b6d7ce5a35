// What the files of the Windows host share: text in the system's code pages,
// the mapping of DOS names onto Windows paths, the run's target folder and
// the DOS errors of Windows errors. Only the host_*_win32.cpp files include it.
//
//   host_names_win32.cpp    text, name mapping, links out of the target, special names
//   host_files_win32.cpp    errors and the name services
//   host_handles_win32.cpp  the handle services
//   host_streams_win32.cpp  file, device and console streams
//   host_process_win32.cpp  start-up, clock, breaks, programs, the console
//   host_time_win32.cpp     local time to seconds
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

#include "platform/host.h"
#include "win32/wide.h"

namespace win32_host {

using vaveza::win32::narrow;

// The system's DOS (OEM) code page.
UINT dos_code_page();
// Names are taken as UTF-8; bytes that are not UTF-8 come from a DOS archive
// and are read in the OEM code page, as DOS would have shown them.
std::wstring wide(const char* text);

inline bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }
inline wchar_t fold(wchar_t c) { return (c >= L'a' && c <= L'z') ? wchar_t(c - 32) : c; }
bool same_folded(const std::wstring& a, const std::wstring& b);

// The \\?\ form the file API takes at any length; callers give a full path.
inline std::wstring long_form(const std::wstring& full) { return vaveza::win32::with_long_prefix(full); }
bool drive_exists(wchar_t letter);
// A DOS name to the full Windows path (plain form, or the \\?\ form with
// map_path); 0 or the DOS error.
int map_full(const char* dos_path, std::wstring& out);
int map_path(const char* dos_path, std::wstring& out);
// A host path as the full DOS name.
std::string dos_form_of_wide(const std::wstring& host_path);
// True when full names a place below the target of the run whose open
// handle h is not inside it.
bool outside_target(const std::wstring& full, HANDLE h);
// No target folder checked yet.
void forget_target();
// The console kept by host_keep_console given up: the next call keeps the
// standard output of then.
void forget_console();

// The DOS error of a Windows error, and the errno of the streams.
int dos_error_of(DWORD e);
int errno_of(DWORD e);
// A name's file is a plain file: no directory and no device or pipe.
bool plain_file(const std::wstring& host, DWORD attributes);

// The Windows handle behind a runtime descriptor.
HANDLE os_handle(int handle);

}  // namespace win32_host
