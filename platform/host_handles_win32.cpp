// The Windows host's handle services: the extended open, close, device
// information and the stamp of an open file.
#include "platform/host_win32.h"

#include <fcntl.h>
#include <io.h>

#include <cstdint>
#include <string>

namespace win32_host {

HANDLE os_handle(int handle) {
    intptr_t h = _get_osfhandle(handle);
    return h == -1 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(h);
}

}  // namespace win32_host

using namespace win32_host;

int host_open_handle(const char* name, int access, uint16_t action, uint16_t attributes, int& handle,
                     uint16_t& action_taken) {
    std::wstring host;
    if (int e = map_path(name, host)) return e;
    DWORD a = GetFileAttributesW(host.c_str());
    bool exists = a != INVALID_FILE_ATTRIBUTES;
    OpenPlan plan;
    int e = host_plan_open(name, exists, exists && plain_file(host, a), exists && (a & FILE_ATTRIBUTE_READONLY),
                           access, action, plan);
    if (e) return e;
    DWORD desired = !plan.write ? GENERIC_READ : access == 2 ? GENERIC_READ | GENERIC_WRITE : GENERIC_WRITE;
    DWORD disposition = plan.create ? CREATE_NEW : plan.truncate ? TRUNCATE_EXISTING : OPEN_EXISTING;
    DWORD flags = FILE_ATTRIBUTE_NORMAL;
    // A new file gets its attributes at once, read-only included.
    uint16_t asked = attributes & DOS_SETTABLE;
    if (plan.create && asked != DOS_ARCHIVE && asked != 0) flags = asked;
    HANDLE h = CreateFileW(host.c_str(), desired, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition, flags,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return dos_error_of(GetLastError());
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        return DOS_ACCESS_DENIED;
    }
    int mode = _O_BINARY | (desired == GENERIC_READ ? _O_RDONLY : desired == GENERIC_WRITE ? _O_WRONLY : _O_RDWR);
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), mode);
    if (fd < 0) {
        CloseHandle(h);
        return DOS_TOO_MANY_OPEN_FILES;
    }
    action_taken = plan.action_taken;
    handle = fd;
    return 0;
}

int host_close_handle(int handle) { return _close(handle) != 0 ? DOS_INVALID_HANDLE : 0; }

int host_device_information(int handle, uint16_t& info) {
    HANDLE h = os_handle(handle);
    if (h == INVALID_HANDLE_VALUE) return DOS_INVALID_HANDLE;
    DWORD type = GetFileType(h);
    if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) return DOS_INVALID_HANDLE;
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
    if (h == INVALID_HANDLE_VALUE) return DOS_INVALID_HANDLE;
    FILETIME written;
    if (!GetFileTime(h, nullptr, nullptr, &written))
        return GetFileType(h) == FILE_TYPE_DISK ? DOS_ACCESS_DENIED : DOS_INVALID_HANDLE;
    unix_time = unix_of(written);
    return 0;
}

int host_set_file_time(int handle, int64_t unix_time) {
    HANDLE h = os_handle(handle);
    if (h == INVALID_HANDLE_VALUE) return DOS_INVALID_HANDLE;
    // A device has no time of its own.
    if (GetFileType(h) != FILE_TYPE_DISK) return 0;
    FILETIME ft;
    if (!filetime_of(unix_time, ft)) return DOS_ACCESS_DENIED;
    // Stream buffers are written first, so a later flush does not move the time.
    if (!SetFileTime(h, nullptr, nullptr, &ft)) return dos_error_of(GetLastError());
    return 0;
}
