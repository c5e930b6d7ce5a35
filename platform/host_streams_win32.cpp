// The Windows host's streams: files by DOS name (plain files only, checked
// on the open handle to lie inside the run's target), the null device and
// the console the process started with.
#include "platform/host_win32.h"

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdio>
#include <string>

using namespace win32_host;

static int console_fd = -1;
static bool console_kept = false;

void win32_host::forget_console() {
    if (console_fd >= 0) _close(console_fd);
    console_fd = -1;
    console_kept = false;
}

void host_keep_console() {
    if (console_kept) return;
    console_kept = true;
    // The module writes the CR LF it means; the runtime must add none and
    // take none away.
    _setmode(0, _O_BINARY);
    _setmode(1, _O_BINARY);
    _setmode(2, _O_BINARY);
    console_fd = _dup(1);
}

int host_stream_handle(FILE* f) { return f ? _fileno(f) : -1; }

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

static bool is_reparse_point(HANDLE h) {
    BY_HANDLE_FILE_INFORMATION info;
    return GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// A failed open: errno set, nothing returned.
static FILE* refuse(int e) {
    errno = e;
    return nullptr;
}

// Whether the name may be opened as the mode asks, judged by its attributes
// before anything is opened: 0, or the errno of the refusal.
static int open_refusal(const char* name, const std::wstring& host, DWORD a, const std::string& mode, bool writing,
                        bool exclusive) {
    if (a != INVALID_FILE_ATTRIBUTES) {
        if (!plain_file(host, a) || (writing && (a & FILE_ATTRIBUTE_READONLY))) return EACCES;
        return exclusive ? EEXIST : 0;
    }
    if (mode[0] == 'r') return ENOENT;
    return host_name_refused(name) ? EACCES : 0;
}

// The name itself is opened, a link included, and looked at on the handle:
// a link already there is opened again for what it leads to.
static HANDLE open_file_handle(const std::wstring& host, DWORD desired, bool exists) {
    DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    DWORD disposition = exists ? OPEN_EXISTING : CREATE_NEW;
    HANDLE h = CreateFileW(host.c_str(), desired, share, nullptr, disposition,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h != INVALID_HANDLE_VALUE && exists && is_reparse_point(h)) {
        CloseHandle(h);
        h = CreateFileW(host.c_str(), desired, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    return h;
}

// The stream on an open handle (closed when that fails).
static FILE* stream_on(HANDLE h, const std::string& mode, bool text, bool writing) {
    bool plus = mode.find('+') != std::string::npos;
    int flags = (text && writing) ? _O_TEXT : _O_BINARY;
    flags |= plus ? _O_RDWR : mode[0] == 'r' ? _O_RDONLY : _O_WRONLY;
    if (mode[0] == 'a') flags |= _O_APPEND;
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags);
    if (fd < 0) {
        CloseHandle(h);
        return refuse(EMFILE);
    }
    FILE* f = _wfdopen(fd, stream_mode(mode, text && writing).c_str());
    if (!f) {
        _close(fd);
        errno = EMFILE;
    }
    return f;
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
    if (map_full(name, full) != 0) return refuse(ENOENT);
    std::wstring host = long_form(full);
    DWORD a = GetFileAttributesW(host.c_str());
    bool exists = a != INVALID_FILE_ATTRIBUTES;
    if (int e = open_refusal(name, host, a, mode, writing, exclusive)) return refuse(e);
    bool plus = mode.find('+') != std::string::npos;
    DWORD desired = plus ? GENERIC_READ | GENERIC_WRITE : mode[0] == 'r' ? GENERIC_READ : GENERIC_WRITE;
    if (!exists) desired |= DELETE;  // ours to take back if it came out in the wrong place
    HANDLE h = open_file_handle(host, desired, exists);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD e = GetLastError();
        return refuse(e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS ? EEXIST : errno_of(e));
    }
    if (outside_target(full, h) || GetFileType(h) != FILE_TYPE_DISK) {
        if (!exists) {
            FILE_DISPOSITION_INFO gone = {TRUE};
            SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone);
        }
        CloseHandle(h);
        return refuse(EACCES);
    }
    // Truncated only now: a file in the wrong place stays whole.
    if (mode[0] == 'w' && exists && !SetEndOfFile(h)) {
        int e = errno_of(GetLastError());
        CloseHandle(h);
        return refuse(e);
    }
    return stream_on(h, mode, text, writing);
}

bool host_stdout_to_null() {
    int fd = _wopen(L"NUL", _O_WRONLY | _O_BINARY);
    if (fd < 0) return false;
    int r = _dup2(fd, 1);
    _close(fd);
    return r == 0;
}

bool host_stdout_to_console() { return console_fd >= 0 && _dup2(console_fd, 1) == 0; }

bool host_stdout_unwatched() {
    // The null device is a character device like the console, so only a plain
    // file counts; for NUL that costs a flush per progress report, nothing more.
    HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
    return h != INVALID_HANDLE_VALUE && h != nullptr && GetFileType(h) == FILE_TYPE_DISK;
}
