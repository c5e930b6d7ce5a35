// The host interface on Windows: DOS paths are Windows paths (drive letters
// pass through), opened through the UTF-16 API with \\?\ long paths; native
// attributes and file times, console control events, child processes.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "platform/host.h"
#include "win32/wide.h"
#include "platform/host_text.h"
#include "platform/platform.h"

// ---- text -----------------------------------------------------------------

// The system's DOS (OEM) code page. CP_OEMCP will not do: the manifest makes
// UTF-8 the program's OEM code page as well, and bytes that are not UTF-8
// would all become U+FFFD (two names one file).
static UINT dos_code_page() {
    static UINT page = 0;
    if (page == 0) {
        DWORD value = 0;
        if (GetLocaleInfoW(LOCALE_SYSTEM_DEFAULT, LOCALE_IDEFAULTCODEPAGE | LOCALE_RETURN_NUMBER,
                           reinterpret_cast<LPWSTR>(&value), sizeof value / sizeof(wchar_t)) &&
            value != 0 && value != CP_UTF8 && IsValidCodePage(value))
            page = value;
        else
            page = 437;  // the DOS code page where the system names none
    }
    return page;
}

// Names are taken as UTF-8; bytes that are not UTF-8 come from a DOS archive
// and are read in the OEM code page, as DOS would have shown them.
static std::wstring wide(const char* text) {
    if (!text || !*text) return std::wstring();
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
    UINT page = CP_UTF8;
    DWORD flags = MB_ERR_INVALID_CHARS;
    if (n <= 0) {
        page = dos_code_page();
        flags = 0;
        n = MultiByteToWideChar(page, flags, text, -1, nullptr, 0);
        if (n <= 0) return std::wstring();
    }
    std::wstring out(size_t(n), L'\0');
    MultiByteToWideChar(page, flags, text, -1, out.data(), n);
    out.resize(size_t(n - 1));
    return out;
}

using vaveza::win32::narrow;

static bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

static wchar_t fold(wchar_t c) { return (c >= L'a' && c <= L'z') ? wchar_t(c - 32) : c; }

static bool same_folded(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

// ---- paths ------------------------------------------------------------------

// The plain full path (D:\x\y or \\server\share\x), without the long-path prefix.
static bool full_path(const std::wstring& path, std::wstring& out) {
    DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (n == 0) return false;
    std::wstring buffer(n, L'\0');
    DWORD got = GetFullPathNameW(path.c_str(), n, buffer.data(), nullptr);
    if (got == 0 || got >= n) return false;
    buffer.resize(got);
    out = buffer;
    return true;
}

// The \\?\ form the file API takes at any length; callers give a full path.
static std::wstring long_form(const std::wstring& full) { return vaveza::win32::with_long_prefix(full); }

static bool drive_exists(wchar_t letter) {
    wchar_t root[] = {letter, L':', L'\\', 0};
    return GetDriveTypeW(root) != DRIVE_NO_ROOT_DIR;
}

// A DOS name to the full Windows path (plain form); 0 or the DOS error.
static int map_full(const char* dos_path, std::wstring& out) {
    if (!dos_path || !*dos_path) return 3;
    std::wstring w = wide(dos_path);
    if (w.empty()) return 3;
    for (wchar_t& c : w)
        if (c == L'/') c = L'\\';
    if (w.size() >= 2 && w[1] == L':') {
        wchar_t letter = fold(w[0]);
        if (letter < L'A' || letter > L'Z' || !drive_exists(letter)) return 15;
    }
    if (!full_path(w, out)) return 3;
    return 0;
}

static int map_path(const char* dos_path, std::wstring& out) {
    std::wstring full;
    if (int e = map_full(dos_path, full)) return e;
    out = long_form(full);
    return 0;
}

int dos_map_path(const char* dos_path, char* host_path, size_t host_size) {
    std::wstring out;
    if (int e = map_path(dos_path, out)) return e;
    std::string n = narrow(out);
    if (n.size() + 1 > host_size) return 3;
    memcpy(host_path, n.c_str(), n.size() + 1);
    return 0;
}

static std::string dos_form_of_wide(const std::wstring& host_path) {
    std::wstring full;
    if (!full_path(vaveza::win32::without_long_prefix(host_path), full)) full = vaveza::win32::without_long_prefix(host_path);
    while (full.size() > 3 && is_separator(full.back())) full.pop_back();
    return narrow(full);
}

void dos_path_from_host(const char* host_path, char* dos_path, size_t dos_size) {
    if (dos_size == 0) return;
    std::string d = dos_form_of_wide(wide(host_path ? host_path : ""));
    snprintf(dos_path, dos_size, "%s", d.c_str());
}

static std::wstring final_path(const std::wstring& path) {
    HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::wstring();
    std::wstring out(32768, L'\0');
    DWORD n = GetFinalPathNameByHandleW(h, out.data(), DWORD(out.size()), FILE_NAME_NORMALIZED);
    CloseHandle(h);
    if (n == 0 || n >= out.size()) return std::wstring();
    out.resize(n);
    return vaveza::win32::without_long_prefix(out);
}

static bool below(const std::wstring& path, const std::wstring& base) {
    if (same_folded(path, base)) return true;
    std::wstring inside = base;
    if (!is_separator(inside.back())) inside += L'\\';
    return path.size() > inside.size() && same_folded(path.substr(0, inside.size()), inside);
}

// The target folder the last check was about (full path, and the system's
// final path of it): a stream opened below it must come out inside it,
// checked on the open handle, so a link swapped in after the check is no way
// out either.
static std::wstring confined_full, confined_final;

bool dos_path_leaves_through_link(const char* directory, const char* path) {
    std::wstring base_full, full;
    if (directory && *directory) {
        if (map_full(directory, base_full) != 0) return false;
    } else if (!full_path(L".", base_full)) {
        return false;
    }
    if (map_full(path, full) != 0) return false;
    while (base_full.size() > 3 && is_separator(base_full.back())) base_full.pop_back();
    if (!below(full, base_full)) return true;
    std::wstring base = final_path(long_form(base_full));
    if (base.empty()) return false;  // no directory yet: everything below it is made fresh
    confined_full = base_full;
    confined_final = base;
    // Junctions and symbolic links are reparse points; one below the target
    // must lead to a place inside it.
    std::wstring current = base_full;
    for (size_t p = base_full.size(); p < full.size();) {
        while (p < full.size() && is_separator(full[p])) p++;
        if (p == full.size()) break;
        size_t end = full.find(L'\\', p);
        if (end == std::wstring::npos) end = full.size();
        if (!is_separator(current.back())) current += L'\\';
        current.append(full, p, end - p);
        p = end;
        DWORD a = GetFileAttributesW(long_form(current).c_str());
        if (a == INVALID_FILE_ATTRIBUTES) return false;  // the rest is made fresh
        if (!(a & FILE_ATTRIBUTE_REPARSE_POINT)) continue;
        std::wstring target = final_path(long_form(current));
        if (target.empty()) return true;  // dangling: a create would make its target
        if (!below(target, base)) return true;
    }
    return false;
}

// Reserved device names are devices in any folder and with any extension;
// a trailing dot or space is dropped by Windows, so the file made would not
// be the one named; a colon opens an alternate data stream.
bool dos_name_is_special(const char* name) {
    static const char* const devices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    const char* component = name;
    for (const char* p = name;; ++p) {
        if (*p != '\0' && *p != '\\' && *p != '/') continue;
        size_t length = size_t(p - component);
        bool dots = (length == 1 && component[0] == '.') || (length == 2 && component[0] == '.' && component[1] == '.');
        if (length > 0 && !dots) {
            if (component[length - 1] == '.' || component[length - 1] == ' ') return true;
            if (memchr(component, ':', length)) return true;
            size_t stem = 0;
            while (stem < length && component[stem] != '.') stem++;
            while (stem > 0 && component[stem - 1] == ' ') stem--;
            std::string base(component, stem);
            for (char& c : base)
                if (c >= 'a' && c <= 'z') c = char(c - 32);
            for (const char* d : devices)
                if (base == d) return true;
            if (base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) &&
                base[3] >= '0' && base[3] <= '9')
                return true;
        }
        if (*p == '\0') return false;
        component = p + 1;
    }
}

// ---- errors ------------------------------------------------------------------

// Windows error codes below 100 are the DOS ones; the rest map to their
// nearest DOS meaning.
static int dos_error_of(DWORD e) {
    switch (e) {
    case ERROR_FILE_NOT_FOUND: return 2;
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_DIRECTORY:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME: return 3;
    case ERROR_TOO_MANY_OPEN_FILES: return 4;
    case ERROR_INVALID_HANDLE: return 6;
    case ERROR_INVALID_DRIVE:
    case ERROR_NOT_READY: return 15;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return 80;
    default: return 5;
    }
}

static int errno_of(DWORD e) {
    switch (dos_error_of(e)) {
    case 2:
    case 3:
    case 15: return ENOENT;
    case 4: return EMFILE;
    case 80: return EEXIST;
    default: return EACCES;
    }
}

// ---- names ----------------------------------------------------------------------

int host_name_error(const char* name) {
    std::wstring host;
    return map_path(name, host);
}

static bool outside_target(const std::wstring& full, HANDLE h);

int host_make_directory(const char* name) {
    std::wstring full;
    if (int e = map_full(name, full)) return e;
    std::wstring host = long_form(full);
    if (dos_name_refused(name) && GetFileAttributesW(host.c_str()) == INVALID_FILE_ATTRIBUTES) return 5;
    if (!CreateDirectoryW(host.c_str(), nullptr)) {
        DWORD e = GetLastError();
        return e == ERROR_ALREADY_EXISTS ? 5 : dos_error_of(e);
    }
    // Checked on a handle of the new folder: one that a junction swapped in
    // on the way put outside the target is taken back.
    HANDLE h = CreateFileW(host.c_str(), DELETE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        bool outside = outside_target(full, h);
        if (outside) {
            FILE_DISPOSITION_INFO gone = {TRUE};
            SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone);
        }
        CloseHandle(h);
        if (outside) return 5;
    }
    return 0;
}

// A name's file is a plain file: no directory and no device or pipe (which
// the file API reaches through names like \\.\pipe\x).
static bool plain_file(const std::wstring& host, DWORD attributes) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return false;
    if (host.compare(0, 4, L"\\\\.\\") == 0) return false;
    return !(attributes & FILE_ATTRIBUTE_DEVICE);
}

int host_delete_file(const char* name) {
    std::wstring host;
    if (int e = map_path(name, host)) return e;
    DWORD a = GetFileAttributesW(host.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return dos_error_of(GetLastError());
    // DOS deletes neither directories nor read-only files, and nothing here
    // deletes what is not a plain file.
    if (!plain_file(host, a) || (a & FILE_ATTRIBUTE_READONLY)) return 5;
    if (!DeleteFileW(host.c_str())) return dos_error_of(GetLastError());
    return 0;
}

int host_rename_file(const char* old_name, const char* new_name) {
    std::wstring from, to;
    if (int e = map_path(old_name, from)) return e;
    if (int e = map_path(new_name, to)) return e;
    DWORD a = GetFileAttributesW(from.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return dos_error_of(GetLastError());
    if (!plain_file(from, a)) return 5;
    DWORD b = GetFileAttributesW(to.c_str());
    if (b != INVALID_FILE_ATTRIBUTES) {
        // Only a plain, writable file is replaced.
        if (!plain_file(to, b) || (b & FILE_ATTRIBUTE_READONLY)) return 5;
    } else if (dos_name_refused(new_name)) {
        return 5;
    }
    // One step: a reader finds the old file or the new one, never neither.
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DWORD e = GetLastError();
        return e == ERROR_NOT_SAME_DEVICE ? 17 : dos_error_of(e);
    }
    return 0;
}

int host_get_attributes(const char* name, uint16_t& attributes) {
    std::wstring host;
    if (int e = map_path(name, host)) return e;
    DWORD a = GetFileAttributesW(host.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return dos_error_of(GetLastError());
    attributes = uint16_t(a & 0x37);
    return 0;
}

int host_set_attributes(const char* name, uint16_t attributes) {
    std::wstring host;
    if (int e = map_path(name, host)) return e;
    DWORD a = GetFileAttributesW(host.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return dos_error_of(GetLastError());
    // Read-only, hidden, system and archive are set as asked; the bits DOS
    // does not know (compressed, not indexed, ...) are kept.
    DWORD wanted = (a & ~DWORD(0x27)) | (attributes & 0x27);
    wanted &= ~DWORD(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
    if (wanted == 0) wanted = FILE_ATTRIBUTE_NORMAL;
    if (!SetFileAttributesW(host.c_str(), wanted)) return dos_error_of(GetLastError());
    return 0;
}

int host_change_directory(const char* name) {
    std::wstring full;
    if (int e = map_full(name, full)) return e;
    if (!SetCurrentDirectoryW(full.c_str())) {
        DWORD e = GetLastError();
        return e == ERROR_ACCESS_DENIED ? 5 : 3;
    }
    return 0;
}

static std::wstring current_directory() {
    DWORD n = GetCurrentDirectoryW(0, nullptr);
    if (n == 0) return std::wstring();
    std::wstring out(n, L'\0');
    DWORD got = GetCurrentDirectoryW(n, out.data());
    if (got == 0 || got >= n) return std::wstring();
    out.resize(got);
    return vaveza::win32::without_long_prefix(out);
}

int host_current_drive() {
    std::wstring cwd = current_directory();
    if (cwd.size() >= 2 && cwd[1] == L':') {
        wchar_t letter = fold(cwd[0]);
        if (letter >= L'A' && letter <= L'Z') return int(letter - L'A');
    }
    return 2;  // a network folder has no drive; C: stands for it
}

int host_current_directory(std::string& path) {
    std::wstring cwd = current_directory();
    if (cwd.empty()) return 3;
    if (cwd.size() >= 3 && cwd[1] == L':')
        cwd = cwd.substr(3);  // without "D:\"
    else if (cwd.size() >= 2 && is_separator(cwd[0]))
        cwd = cwd.substr(2);
    while (!cwd.empty() && is_separator(cwd.back())) cwd.pop_back();
    path = narrow(cwd);
    return 0;
}

int host_true_name(const char* name, bool must_exist, std::string& full_name) {
    std::wstring host;
    if (int e = map_path(name, host)) return e;
    if (must_exist && GetFileAttributesW(host.c_str()) == INVALID_FILE_ATTRIBUTES) return dos_error_of(GetLastError());
    full_name = dos_form_of_wide(host);
    return 0;
}

int host_volume_root(const char* name) {
    if (!name || !name[0] || name[1] != ':') return 3;
    if (!(name[2] == 0 || ((name[2] == '\\' || name[2] == '/') && name[3] == 0))) return 3;
    wchar_t letter = fold(wchar_t(uint8_t(name[0])));
    if (letter < L'A' || letter > L'Z' || !drive_exists(letter)) return 15;
    return 0;
}

// ---- handles --------------------------------------------------------------------

static HANDLE os_handle(int handle) {
    intptr_t h = _get_osfhandle(handle);
    return h == -1 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(h);
}

int host_open_handle(const char* name, int access, uint16_t action, uint16_t attributes, int& handle,
                     uint16_t& action_taken) {
    std::wstring host;
    if (int e = map_path(name, host)) return e;
    if (access > 2) return 12;
    DWORD a = GetFileAttributesW(host.c_str());
    bool exists = a != INVALID_FILE_ATTRIBUTES;
    DWORD disposition;
    DWORD desired = access == 0 ? GENERIC_READ : access == 1 ? GENERIC_WRITE : GENERIC_READ | GENERIC_WRITE;
    if (exists) {
        if (!plain_file(host, a)) return 5;
        uint16_t when_present = action & 0x0F;
        if (when_present == 0) return 80;
        if (when_present == 2) {
            disposition = TRUNCATE_EXISTING;
            if (access == 0) desired = GENERIC_WRITE;
        } else {
            disposition = OPEN_EXISTING;
        }
        if (desired != GENERIC_READ && (a & FILE_ATTRIBUTE_READONLY)) return 5;
        action_taken = when_present == 2 ? 3 : 1;
    } else {
        if (!(action & 0x10)) return 2;
        if (dos_name_refused(name)) return 5;
        disposition = CREATE_NEW;
        action_taken = 2;
    }
    DWORD flags = FILE_ATTRIBUTE_NORMAL;
    // A new file gets its attributes at once, read-only included.
    if (action_taken == 2 && (attributes & 0x27) != 0x20 && (attributes & 0x27) != 0) flags = attributes & 0x27;
    HANDLE h = CreateFileW(host.c_str(), desired, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition, flags,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return dos_error_of(GetLastError());
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        return 5;
    }
    int mode = _O_BINARY | (desired == GENERIC_READ ? _O_RDONLY : desired == GENERIC_WRITE ? _O_WRONLY : _O_RDWR);
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), mode);
    if (fd < 0) {
        CloseHandle(h);
        return 4;
    }
    handle = fd;
    return 0;
}

int host_close_handle(int handle) { return _close(handle) != 0 ? 6 : 0; }

int host_device_information(int handle, uint16_t& info) {
    HANDLE h = os_handle(handle);
    if (h == INVALID_HANDLE_VALUE) return 6;
    DWORD type = GetFileType(h);
    if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) return 6;
    if (type == FILE_TYPE_CHAR) {
        DWORD mode = 0;
        if (GetConsoleMode(h, &mode)) {
            info = 0xD3;  // console: standard input and output, special, device
            // An input console without line input hands over every key: raw.
            bool input = GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) && h == GetStdHandle(STD_INPUT_HANDLE);
            if (input && !(mode & ENABLE_LINE_INPUT)) info |= 0x20;
        } else {
            // The character device a program's stream meets that is not a
            // console is, in practice, NUL.
            info = 0xC4;
        }
    } else {
        info = 0x02;  // a file (or pipe) on a drive
    }
    return 0;
}

// 100 ns units since 1601 against seconds since 1970.
constexpr int64_t FILETIME_UNIX_OFFSET = 116444736000000000LL;

static int64_t unix_of(const FILETIME& ft) {
    int64_t v = int64_t((uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
    int64_t d = v - FILETIME_UNIX_OFFSET;
    return d >= 0 ? d / 10000000 : -((-d + 9999999) / 10000000);
}

static bool filetime_of(int64_t unix_time, FILETIME& ft) {
    if (unix_time < -11644473600LL || unix_time > 910692730085LL) return false;
    uint64_t v = uint64_t(unix_time * 10000000 + FILETIME_UNIX_OFFSET);
    ft.dwLowDateTime = DWORD(v);
    ft.dwHighDateTime = DWORD(v >> 32);
    return true;
}

int host_file_time(int handle, int64_t& unix_time) {
    HANDLE h = os_handle(handle);
    if (h == INVALID_HANDLE_VALUE) return 6;
    FILETIME written;
    if (!GetFileTime(h, nullptr, nullptr, &written)) return GetFileType(h) == FILE_TYPE_DISK ? 5 : 6;
    unix_time = unix_of(written);
    return 0;
}

int host_set_file_time(int handle, int64_t unix_time) {
    HANDLE h = os_handle(handle);
    if (h == INVALID_HANDLE_VALUE) return 6;
    // A device has no time of its own.
    if (GetFileType(h) != FILE_TYPE_DISK) return 0;
    FILETIME ft;
    if (!filetime_of(unix_time, ft)) return 5;
    // Stream buffers are written first, so a later flush does not move the time.
    if (!SetFileTime(h, nullptr, nullptr, &ft)) return dos_error_of(GetLastError());
    return 0;
}

// ---- streams ----------------------------------------------------------------------

static int console_fd = -1;

void host_keep_console() {
    static bool kept = false;
    if (kept) return;
    kept = true;
    // The module writes the CR LF it means; the runtime must add none and
    // take none away.
    _setmode(0, _O_BINARY);
    _setmode(1, _O_BINARY);
    _setmode(2, _O_BINARY);
    console_fd = _dup(1);
}

int dos_file_handle(FILE* f) { return f ? _fileno(f) : -1; }

static std::wstring stream_mode(const std::string& mode, bool text) {
    std::wstring m;
    for (char c : mode)
        if (c != 'b') m += wchar_t(c);
    // Text output gets the runtime's LF to CR LF; everything else is binary.
    m += text ? L't' : L'b';
    return m;
}

FILE* host_open_null(const std::string& mode) { return _wfopen(L"NUL", stream_mode(mode, false).c_str()); }

FILE* host_open_console(const std::string& mode) {
    host_keep_console();
    if (console_fd < 0) return nullptr;
    int fd = _dup(console_fd);
    if (fd < 0) return nullptr;
    std::string m;
    for (char c : mode)
        if (c != 'b') m += c;
    m += 'b';
    FILE* f = _fdopen(fd, m.c_str());
    if (!f) _close(fd);
    return f;
}

// The system's final path of an open handle, plain form; empty when unknown.
static std::wstring handle_path(HANDLE h) {
    std::wstring out(32768, L'\0');
    DWORD n = GetFinalPathNameByHandleW(h, out.data(), DWORD(out.size()), FILE_NAME_NORMALIZED);
    if (n == 0 || n >= out.size()) return std::wstring();
    out.resize(n);
    return vaveza::win32::without_long_prefix(out);
}

// True when full names a place below the target of the run whose open
// handle h is not inside it.
static bool outside_target(const std::wstring& full, HANDLE h) {
    if (confined_full.empty() || !below(full, confined_full) || same_folded(full, confined_full)) return false;
    std::wstring opened = handle_path(h);
    return opened.empty() || !below(opened, confined_final);
}

static bool is_reparse_point(HANDLE h) {
    BY_HANDLE_FILE_INFORMATION info;
    return GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

FILE* host_open_stream(const char* name, const std::string& mode_given, bool text, bool writing) {
    // 'x': only a new file, never one already there.
    std::string mode = mode_given;
    bool exclusive = false;
    for (size_t x; (x = mode.find('x')) != std::string::npos;) {
        mode.erase(x, 1);
        exclusive = true;
    }
    std::wstring full;
    if (map_full(name, full) != 0) {
        errno = ENOENT;
        return nullptr;
    }
    std::wstring host = long_form(full);
    DWORD a = GetFileAttributesW(host.c_str());
    bool exists = a != INVALID_FILE_ATTRIBUTES;
    if (exists) {
        if (!plain_file(host, a) || (writing && (a & FILE_ATTRIBUTE_READONLY))) {
            errno = EACCES;
            return nullptr;
        }
        if (exclusive) {
            errno = EEXIST;
            return nullptr;
        }
    } else if (mode[0] == 'r') {
        errno = ENOENT;
        return nullptr;
    } else if (dos_name_refused(name)) {
        errno = EACCES;
        return nullptr;
    }
    bool plus = mode.find('+') != std::string::npos;
    DWORD desired = plus ? GENERIC_READ | GENERIC_WRITE : mode[0] == 'r' ? GENERIC_READ : GENERIC_WRITE;
    if (!exists) desired |= DELETE;  // ours to take back if it came out in the wrong place
    DWORD disposition = exists ? OPEN_EXISTING : CREATE_NEW;
    DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    // The name itself is opened, a link included, and looked at on the handle.
    HANDLE h = CreateFileW(host.c_str(), desired, share, nullptr, disposition,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h != INVALID_HANDLE_VALUE && exists && is_reparse_point(h)) {
        // A link already there: what it leads to, checked below.
        CloseHandle(h);
        h = CreateFileW(host.c_str(), desired, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    if (h == INVALID_HANDLE_VALUE) {
        DWORD e = GetLastError();
        errno = e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS ? EEXIST : errno_of(e);
        return nullptr;
    }
    if (outside_target(full, h) || GetFileType(h) != FILE_TYPE_DISK) {
        if (!exists) {
            FILE_DISPOSITION_INFO gone = {TRUE};
            SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone);
        }
        CloseHandle(h);
        errno = EACCES;
        return nullptr;
    }
    // Truncated only now: a file in the wrong place stays whole.
    if (mode[0] == 'w' && exists && !SetEndOfFile(h)) {
        errno = errno_of(GetLastError());
        CloseHandle(h);
        return nullptr;
    }
    int flags = (text && writing) ? _O_TEXT : _O_BINARY;
    flags |= plus ? _O_RDWR : mode[0] == 'r' ? _O_RDONLY : _O_WRONLY;
    if (mode[0] == 'a') flags |= _O_APPEND;
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags);
    if (fd < 0) {
        CloseHandle(h);
        errno = EMFILE;
        return nullptr;
    }
    FILE* f = _wfdopen(fd, stream_mode(mode, text && writing).c_str());
    if (!f) {
        _close(fd);
        errno = EMFILE;
    }
    return f;
}

bool host_stdout_to_null() {
    int fd = _wopen(L"NUL", _O_WRONLY | _O_BINARY);
    if (fd < 0) return false;
    int r = _dup2(fd, 1);
    _close(fd);
    return r == 0;
}

bool host_stdout_to_console() { return console_fd >= 0 && _dup2(console_fd, 1) == 0; }

// ---- start-up and clock ------------------------------------------------------------

void host_start_run() {
    // A closed standard handle would be the number the next open gets: the
    // archive or an output file would then receive the messages. Each one
    // closed is taken by the null device before anything is opened. Windows
    // has no file-size signal, and its names are found without regard to
    // case by the file system itself: there is no listing to keep.
    for (int fd = 0; fd <= 2; fd++) {
        intptr_t h = _get_osfhandle(fd);
        if (h != -1 && h != -2) continue;  // -2: a stream with no handle behind it
        int null_fd = _wopen(L"NUL", (fd == 0 ? _O_RDONLY : _O_WRONLY) | _O_BINARY);
        if (null_fd >= 0 && null_fd != fd) {
            _dup2(null_fd, fd);
            _close(null_fd);
        }
    }
}

std::string host_executable_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buffer.data(), DWORD(buffer.size()));
        if (n == 0) return std::string();
        if (n < buffer.size()) {
            buffer.resize(n);
            return narrow(buffer);
        }
        if (buffer.size() >= 32768) return std::string();
        buffer.resize(buffer.size() * 2);
    }
}

const char* const* host_environment() {
    static std::vector<std::string> strings;
    static std::vector<const char*> pointers;
    if (pointers.empty()) {
        wchar_t* block = GetEnvironmentStringsW();
        // Entries beginning with '=' are the per-drive current directories.
        for (const wchar_t* p = block; p && *p; p += wcslen(p) + 1)
            if (*p != L'=') strings.push_back(narrow(p));
        if (block) FreeEnvironmentStringsW(block);
        for (const std::string& s : strings) pointers.push_back(s.c_str());
        pointers.push_back(nullptr);
    }
    return pointers.data();
}

uint64_t host_monotonic_ns() {
    static LARGE_INTEGER frequency = {};
    if (frequency.QuadPart == 0) QueryPerformanceFrequency(&frequency);
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    uint64_t f = uint64_t(frequency.QuadPart);
    uint64_t c = uint64_t(now.QuadPart);
    return c / f * 1000000000u + c % f * 1000000000u / f;
}

void host_nap(uint64_t ns) { Sleep(DWORD(ns / 1000000u)); }

// ---- break -------------------------------------------------------------------------

static volatile LONG break_seen = 0;
// Set for good: a program a break or a closed window ends waits for no key.
static volatile LONG ended_by_break = 0;

// Runs on a thread of its own: it only raises the flag the service calls check.
static BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
        InterlockedExchange(&break_seen, 1);
        InterlockedExchange(&ended_by_break, 1);
        dos_note_break();
        if (event == CTRL_CLOSE_EVENT) {
            // The process ends when this returns: give the main thread the
            // time Windows allows to reach a service call and clean up.
            Sleep(4000);
        }
        return TRUE;
    default: return FALSE;
    }
}

void host_catch_breaks() {
    static bool installed = false;
    if (!installed) SetConsoleCtrlHandler(on_console_event, TRUE);
    installed = true;
}

void host_default_breaks() {
    SetConsoleCtrlHandler(on_console_event, FALSE);
    SetConsoleCtrlHandler(nullptr, FALSE);  // a Ctrl-C ends the process again
}

// ---- programs ---------------------------------------------------------------------

using vaveza::win32::append_quoted;

static int start_and_wait(const std::wstring& application, std::wstring line) {
    STARTUPINFOW si;
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    PROCESS_INFORMATION pi;
    if (!CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
        return -1;
    CloseHandle(pi.hThread);
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    bool got = GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    return got ? int(code) : -1;
}

static std::wstring command_interpreter() {
    wchar_t system[MAX_PATH];
    UINT n = GetSystemDirectoryW(system, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return L"cmd.exe";
    return std::wstring(system, n) + L"\\cmd.exe";
}

int host_run_command(const char* command) {
    std::wstring cmd = command_interpreter();
    // /d: no AutoRun commands of the user's registry; /s: only the outer
    // quotes added here are taken off, the command stays as typed.
    std::wstring line = L"cmd.exe /d /s /c \"" + wide(command) + L"\"";
    return start_and_wait(cmd, line);
}

static bool ends_with_folded(const std::wstring& text, const wchar_t* tail) {
    size_t n = wcslen(tail);
    return text.size() >= n && same_folded(text.substr(text.size() - n), tail);
}

int host_run_program(const char* const* argv) {
    // The current folder holds what was just extracted; it is searched last.
    static bool safe_mode = false;
    if (!safe_mode) SetSearchPathMode(BASE_SEARCH_PATH_ENABLE_SAFE_SEARCHMODE | BASE_SEARCH_PATH_PERMANENT);
    safe_mode = true;
    std::wstring name = wide(argv[0]);
    std::wstring found(32768, L'\0');
    DWORD n = SearchPathW(nullptr, name.c_str(), L".exe", DWORD(found.size()), found.data(), nullptr);
    if (n == 0 || n >= found.size()) return -1;
    found.resize(n);
    // A batch file would be run by cmd.exe, which reads its command line
    // with rules of its own: names from the archive must not meet them.
    if (ends_with_folded(found, L".bat") || ends_with_folded(found, L".cmd")) return -1;
    std::wstring line;
    for (const char* const* a = argv; *a; ++a) {
        if (a != argv) line += L' ';
        append_quoted(line, wide(*a));
    }
    return start_and_wait(found, line);
}

// ---- console input and time ---------------------------------------------------------

// A console's line as the runtime would read it, but in UTF-16 and then in
// the module's UTF-8: the narrow read would give the console's code page.
static std::string console_line;
static size_t console_next = 0;

static bool read_console_line(HANDLE in) {
    console_line.clear();
    console_next = 0;
    wchar_t buffer[1024];
    DWORD got = 0;
    if (!ReadConsoleW(in, buffer, DWORD(sizeof buffer / sizeof buffer[0] - 1), &got, nullptr) || got == 0) return false;
    // A surrogate pair split by the buffer's end is read whole.
    if (buffer[got - 1] >= 0xD800 && buffer[got - 1] <= 0xDBFF) {
        DWORD more = 0;
        if (ReadConsoleW(in, buffer + got, 1, &more, nullptr)) got += more;
    }
    console_line = utf8_of_utf16(reinterpret_cast<const char16_t*>(buffer), got);
    return true;
}

static bool interrupted_read(bool console) {
    // A Ctrl-C cuts a console read short; the event's thread may run just
    // after the read returns.
    if (console) {
        for (int i = 0; i < 50 && !break_seen; i++) Sleep(2);
    }
    return InterlockedExchange(&break_seen, 0) != 0;
}

int host_console_read() {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode;
    if (GetConsoleMode(in, &mode)) {
        if (console_next < console_line.size()) return uint8_t(console_line[console_next++]);
        fflush(stdout);
        if (read_console_line(in)) return uint8_t(console_line[console_next++]);
        if (interrupted_read(true)) return HOST_INTERRUPTED;
        return EOF;
    }
    int c = getc(stdin);
    if (c != EOF) return c;
    if (interrupted_read(false)) {
        clearerr(stdin);
        return HOST_INTERRUPTED;
    }
    return EOF;
}

// ---- console output and the closing key --------------------------------------------

static bool wrote_to_console = false;

static HANDLE console_output() {
    HANDLE h = os_handle(1);
    DWORD mode;
    return h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) ? h : INVALID_HANDLE_VALUE;
}

// Bytes that are not UTF-8 come from a DOS archive: the OEM code page's.
static char16_t oem_character(uint8_t b) {
    wchar_t w = L'?';
    char c = char(b);
    MultiByteToWideChar(dos_code_page(), 0, &c, 1, &w, 1);
    return char16_t(w);
}

bool host_console_write(const char* text, size_t length) {
    HANDLE h = console_output();
    if (h == INVALID_HANDLE_VALUE) return false;
    fflush(stdout);
    wrote_to_console = true;
    std::u16string w = utf16_of_utf8(text, length, oem_character);
    const wchar_t* p = reinterpret_cast<const wchar_t*>(w.data());
    size_t left = w.size();
    while (left > 0) {
        DWORD part = DWORD(left > 16384 ? 16384 : left);
        DWORD written = 0;
        if (!WriteConsoleW(h, p, part, &written, nullptr) || written == 0) {
            // A console that takes no UTF-16 at all gets the bytes, as before.
            if (left == w.size()) return false;
            break;
        }
        p += written;
        left -= written;
    }
    return true;
}

static bool modifier_key(WORD key) {
    return key == VK_SHIFT || key == VK_CONTROL || key == VK_MENU || key == VK_CAPITAL || key == VK_NUMLOCK ||
           key == VK_SCROLL || key == VK_LWIN || key == VK_RWIN;
}

void host_before_exit() {
    HANDLE out = console_output();
    DWORD list[2];
    DWORD processes = out == INVALID_HANDLE_VALUE ? 0 : GetConsoleProcessList(list, 2);
    if (!console_wait_wanted(unsigned(processes), out != INVALID_HANDLE_VALUE, wrote_to_console, ended_by_break != 0))
        return;
    // The console's own input, whatever the standard input was given.
    HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
    if (in == INVALID_HANDLE_VALUE) return;
    static const wchar_t prompt[] = L"\r\nPress any key to close this window.";
    DWORD written;
    WriteConsoleW(out, prompt, DWORD(wcslen(prompt)), &written, nullptr);
    DWORD mode = 0;
    GetConsoleMode(in, &mode);
    SetConsoleMode(in, 0);  // one key, not a line, and not echoed
    FlushConsoleInputBuffer(in);  // keys typed while the program ran are not the answer
    for (;;) {
        INPUT_RECORD record;
        DWORD got = 0;
        if (!ReadConsoleInputW(in, &record, 1, &got) || got == 0) break;
        if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown &&
            !modifier_key(record.Event.KeyEvent.wVirtualKeyCode))
            break;
    }
    SetConsoleMode(in, mode);
    CloseHandle(in);
}

static void tm_of(const SYSTEMTIME& st, struct tm* out) {
    memset(out, 0, sizeof *out);
    out->tm_year = st.wYear - 1900;
    out->tm_mon = st.wMonth - 1;
    out->tm_mday = st.wDay;
    out->tm_hour = st.wHour;
    out->tm_min = st.wMinute;
    out->tm_sec = st.wSecond;
    out->tm_wday = st.wDayOfWeek;
    static const int before[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    bool leap = (st.wYear % 4 == 0 && st.wYear % 100 != 0) || st.wYear % 400 == 0;
    out->tm_yday = before[st.wMonth - 1] + st.wDay - 1 + (leap && st.wMonth > 2 ? 1 : 0);
    out->tm_isdst = -1;
}

bool host_utc_time(int64_t unix_time, struct tm* out) {
    FILETIME ft;
    SYSTEMTIME st;
    if (!filetime_of(unix_time, ft) || !FileTimeToSystemTime(&ft, &st)) return false;
    tm_of(st, out);
    out->tm_isdst = 0;
    return true;
}

// Local time comes from the system's time zone and its rules for the year
// in question, not from the runtime's reading of TZ.
bool host_local_time(int64_t unix_time, struct tm* out) {
    FILETIME ft;
    SYSTEMTIME utc, local;
    if (!filetime_of(unix_time, ft) || !FileTimeToSystemTime(&ft, &utc)) return false;
    if (!SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) return false;
    tm_of(local, out);
    return true;
}

// Days from 1970-01-01 of a proleptic Gregorian date; month may be any
// number (it is carried into the year), day any offset.
static int64_t days_from_civil(int64_t year, int64_t month, int64_t day) {
    year += month / 12;
    month %= 12;
    if (month < 0) {
        month += 12;
        year -= 1;
    }
    int64_t m = month + 1;  // 1..12
    year -= m <= 2;
    int64_t era = (year >= 0 ? year : year - 399) / 400;
    int64_t yoe = year - era * 400;
    int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468 + (day - 1);
}

int64_t host_make_local_time(struct tm* tm) {
    // The fields as if they were UTC; then the zone's offset at that moment,
    // looked up twice so a change of offset in between is met.
    int64_t as_utc = days_from_civil(int64_t(tm->tm_year) + 1900, tm->tm_mon, tm->tm_mday) * 86400 +
                     int64_t(tm->tm_hour) * 3600 + int64_t(tm->tm_min) * 60 + tm->tm_sec;
    int64_t guess = as_utc;
    for (int i = 0; i < 2; i++) {
        struct tm local;
        if (!host_local_time(guess, &local)) return -1;
        int64_t shown = days_from_civil(int64_t(local.tm_year) + 1900, local.tm_mon, local.tm_mday) * 86400 +
                        int64_t(local.tm_hour) * 3600 + int64_t(local.tm_min) * 60 + local.tm_sec;
        guess += as_utc - shown;
    }
    return guess;
}

// ---- runtime ---------------------------------------------------------------------------

// The runtime's default terminate handler names the exception's type, and
// with it links a C++ name demangler of some 45 KB into the module, which
// must stay small. Nothing in the module lets an exception escape.
namespace __gnu_cxx {
void __verbose_terminate_handler() { abort(); }
}  // namespace __gnu_cxx

bool host_stdout_unwatched() {
    // The null device is a character device like the console, so only a plain
    // file counts; for NUL that costs a flush per progress report, nothing more.
    HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
    return h != INVALID_HANDLE_VALUE && h != nullptr && GetFileType(h) == FILE_TYPE_DISK;
}
