// The packer's host layer on Windows: UTF-16 file API (\\?\ for long
// paths), descriptors of the C runtime over native handles, positioned I/O
// through OVERLAPPED offsets, MoveFileExW to replace the output, a console
// control handler to remove the temporary file on a break.
#include "pack/system_io.h"
#include "win32/wide.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <mutex>
#include <thread>

namespace vaveza::pack {

namespace {

using vaveza::win32::narrow;
using vaveza::win32::wide;

std::string message_of(DWORD code) { return vaveza::win32::system_message(code); }

std::string last_error() { return message_of(GetLastError()); }

// Paths near MAX_PATH and beyond go in the \\?\ form, which takes any
// length but nothing relative: the name is made full first.
std::wstring api_path(const std::string& path) {
    std::wstring w = wide(path);
    if (w.size() < MAX_PATH - 12) return w;
    return vaveza::win32::long_path(w);
}

HANDLE handle_of(int fd) { return HANDLE(_get_osfhandle(fd)); }

int descriptor_of(HANDLE h, int flags) {
    int fd = _open_osfhandle(intptr_t(h), flags | _O_BINARY);
    if (fd < 0) CloseHandle(h);
    return fd;
}

int64_t unix_time_of(FILETIME t) {
    int64_t v = int64_t((uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime) - 116444736000000000LL;  // 1601 to 1970
    return v >= 0 ? v / 10000000 : -((-v + 9999999) / 10000000);
}

bool info_of_handle(HANDLE h, FileInfo& info, std::string& why) {
    info = FileInfo();
    DWORD type = GetFileType(h);
    if (type == FILE_TYPE_CHAR) {
        info.kind = FileKind::device;
        return true;
    }
    if (type == FILE_TYPE_PIPE) {
        info.kind = FileKind::fifo;
        return true;
    }
    BY_HANDLE_FILE_INFORMATION data;
    if (!GetFileInformationByHandle(h, &data)) {
        why = last_error();
        return false;
    }
    info.kind = data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY ? FileKind::folder : FileKind::regular;
    info.device = data.dwVolumeSerialNumber;
    info.inode = (uint64_t(data.nFileIndexHigh) << 32) | data.nFileIndexLow;
    info.size = (uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    info.mtime = unix_time_of(data.ftLastWriteTime);
    info.read_only = (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    info.links = data.nNumberOfLinks;
    info.dos_attributes = int(data.dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE));
    return true;
}

bool is_missing(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME ||
           error == ERROR_BAD_NETPATH;
}

// The output being written, removed if the run ends early. The control
// handler runs on a thread of its own: the lock keeps it from racing the
// creation and the rename.
std::mutex temp_lock;
std::wstring temp_path;

BOOL WINAPI on_break(DWORD) {
    // Held to the end: the process is about to go, and nothing may rename
    // the file once it is marked for deletion.
    temp_lock.lock();
    if (!temp_path.empty()) DeleteFileW(temp_path.c_str());  // goes when the last handle closes
    temp_path.clear();
    // Ended as a break ends a Windows program, whatever the default handler
    // of the host does (wine's exits with 0); terminated, not exited, so no
    // clean-up runs into locks the interrupted thread holds.
    TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
    return TRUE;
}

}  // namespace

bool sys_open_read(const std::string& path, int& fd, std::string& why) {
    fd = -1;
    // Folders open too (backup semantics), so that the caller can say it is one.
    HANDLE h = CreateFileW(api_path(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        why = last_error();
        return false;
    }
    fd = descriptor_of(h, _O_RDONLY);
    if (fd < 0) why = "out of file descriptors";
    return fd >= 0;
}

bool sys_can_open(const std::string& path, std::string& why) {
    HANDLE h = CreateFileW(api_path(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        why = last_error();
        return false;
    }
    CloseHandle(h);
    return true;
}

bool sys_close(int fd, std::string& why) {
    if (_close(fd) == 0) return true;
    why = "cannot close the file";
    return false;
}

bool sys_file_info(int fd, FileInfo& info, std::string& why) {
    HANDLE h = handle_of(fd);
    if (h == INVALID_HANDLE_VALUE) {
        info = FileInfo();
        why = "not an open file";
        return false;
    }
    return info_of_handle(h, info, why);
}

bool sys_path_info(const std::string& path, bool follow, FileInfo& info, bool& missing, std::string& why) {
    info = FileInfo();
    missing = false;
    std::wstring w = api_path(path);
    // The entry itself: a reparse point is a link when it stands for another
    // name (symbolic links, junctions); a Unix socket is one too.
    DWORD attributes = GetFileAttributesW(w.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD error = GetLastError();
        // Devices (NUL, COM1) have no attributes on every system; opening tells.
        if (!is_missing(error) || follow) {
            HANDLE h = CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
            if (h != INVALID_HANDLE_VALUE) {
                bool ok = info_of_handle(h, info, why);
                CloseHandle(h);
                return ok;
            }
        }
        missing = is_missing(error);
        why = message_of(error);
        return false;
    }
    DWORD tag = 0;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        WIN32_FIND_DATAW found;
        HANDLE f = FindFirstFileW(w.c_str(), &found);
        if (f != INVALID_HANDLE_VALUE) {
            tag = found.dwReserved0;
            FindClose(f);
        }
    }
    if (tag == IO_REPARSE_TAG_AF_UNIX) {
        info.kind = FileKind::socket;
        return true;
    }
    bool link = tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT;
    if (!follow && link) {
        info.kind = FileKind::link;
        return true;
    }
    HANDLE h = CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        missing = is_missing(error) || error == ERROR_CANT_RESOLVE_FILENAME;  // a loop of links
        why = message_of(error);
        return false;
    }
    bool ok = info_of_handle(h, info, why);
    CloseHandle(h);
    return ok;
}

bool sys_same_name(const std::string& a, const std::string& b) {
    std::wstring wa = wide(a), wb = wide(b);
    return CompareStringOrdinal(wa.c_str(), int(wa.size()), wb.c_str(), int(wb.size()), TRUE) == CSTR_EQUAL;
}

bool sys_list_folder(const std::string& path, std::vector<std::string>& names, std::string& why) {
    std::string pattern = path;
    if (pattern.empty() || !sys_is_separator(pattern.back())) pattern += '\\';
    pattern += '*';
    WIN32_FIND_DATAW found;
    HANDLE f = FindFirstFileExW(api_path(pattern).c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (f == INVALID_HANDLE_VALUE) {
        if (GetLastError() == ERROR_FILE_NOT_FOUND) return true;  // not even . and .. (a drive's root)
        why = last_error();
        return false;
    }
    do {
        std::wstring n = found.cFileName;
        if (n != L"." && n != L"..") names.push_back(narrow(n));
    } while (FindNextFileW(f, &found));
    DWORD error = GetLastError();
    FindClose(f);
    if (error != ERROR_NO_MORE_FILES) {
        why = message_of(error);
        return false;
    }
    return true;
}

bool sys_read_full(int fd, uint8_t* p, size_t n, size_t& got, std::string& why) {
    HANDLE h = handle_of(fd);
    got = 0;
    while (got < n) {
        DWORD part = DWORD(std::min<size_t>(n - got, 1u << 30)), r = 0;
        if (!ReadFile(h, p + got, part, &r, nullptr)) {
            if (GetLastError() == ERROR_BROKEN_PIPE || GetLastError() == ERROR_HANDLE_EOF) break;
            why = last_error();
            return false;
        }
        if (r == 0) break;
        got += r;
    }
    return true;
}

bool sys_read_at(int fd, uint8_t* p, size_t n, uint64_t at, size_t& got, std::string& why) {
    got = 0;
    OVERLAPPED where{};
    where.Offset = DWORD(at);
    where.OffsetHigh = DWORD(at >> 32);
    DWORD r = 0;
    if (!ReadFile(handle_of(fd), p, DWORD(std::min<size_t>(n, 1u << 30)), &r, &where)) {
        if (GetLastError() == ERROR_HANDLE_EOF) return true;
        why = last_error();
        return false;
    }
    got = r;
    return true;
}

namespace {

// All n bytes to `h`: at `*at` when given, else where the handle stands.
bool write_all(HANDLE h, const uint8_t* p, size_t n, const uint64_t* at, std::string& why) {
    for (uint64_t done = 0; n > 0;) {
        OVERLAPPED where{};
        if (at) {
            where.Offset = DWORD(*at + done);
            where.OffsetHigh = DWORD((*at + done) >> 32);
        }
        DWORD w = 0;
        if (!WriteFile(h, p, DWORD(std::min<size_t>(n, 1u << 30)), &w, at ? &where : nullptr)) {
            why = last_error();
            return false;
        }
        if (w == 0) {
            why = message_of(ERROR_DISK_FULL);
            return false;
        }
        p += w;
        n -= w;
        done += w;
    }
    return true;
}

}  // namespace

bool sys_write_all_at(int fd, const uint8_t* p, size_t n, uint64_t at, std::string& why) {
    return write_all(handle_of(fd), p, n, &at, why);
}

namespace {

// A new file named `base` + "." + six random letters, with `flags`; `made`
// gets its name while `temp_lock` is held.
template <typename Made>
bool create_new_beside(const std::wstring& base, DWORD flags, int& fd, std::string& why, Made made) {
    fd = -1;
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    uint64_t seed = GetTickCount64() * 2654435761u ^ (uint64_t(GetCurrentProcessId()) << 20);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::wstring temp = base + L".";
        for (int i = 0; i < 6; ++i) {
            seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
            temp += wchar_t(letters[(seed >> 33) % 62]);
        }
        std::lock_guard<std::mutex> g(temp_lock);
        // Shared for deletion, so that a break can remove it while it is open.
        HANDLE h = CreateFileW(temp.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                               CREATE_NEW, flags, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            if (GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS) continue;
            why = last_error();
            return false;
        }
        fd = descriptor_of(h, 0);
        if (fd < 0) {
            DeleteFileW(temp.c_str());
            why = "out of file descriptors";
            return false;
        }
        made(temp);
        return true;
    }
    why = "no free temporary name";
    return false;
}

}  // namespace

bool sys_create_temp_beside(const std::string& path, int& fd, std::string& why) {
    return create_new_beside(api_path(path), FILE_ATTRIBUTE_NORMAL, fd, why, [](const std::wstring& made) { temp_path = made; });
}

bool sys_create_scratch(int& fd, std::string& why) {
    std::wstring folder(MAX_PATH + 1, L'\0');
    DWORD n = GetTempPathW(DWORD(folder.size()), folder.data());
    if (n == 0 || n > folder.size()) {
        why = "no temporary folder: " + last_error();
        return false;
    }
    folder.resize(n);
    // Deleted by the system when the last handle closes, however the
    // process ends.
    if (!create_new_beside(folder + L"vaveza-pack", FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, fd, why,
                           [](const std::wstring&) {})) {
        why = "cannot create a temporary file in " + narrow(folder) + ": " + why;
        return false;
    }
    return true;
}

bool sys_write_stdout(const uint8_t* p, size_t n, std::string& why) {
    // The handle itself: the runtime's stdout may be in text mode.
    return write_all(GetStdHandle(STD_OUTPUT_HANDLE), p, n, nullptr, why);
}

bool sys_finish_temp(int fd, uint64_t size, const std::string& path, std::string& why) {
    HANDLE h = handle_of(fd);
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = LONGLONG(size);
    if (!SetFileInformationByHandle(h, FileEndOfFileInfo, &end, sizeof end) || !FlushFileBuffers(h)) {
        why = last_error();
        _close(fd);
        return false;
    }
    if (_close(fd) != 0) {
        why = "cannot close the file";
        return false;
    }
    // No mode to set: a program file needs none on Windows.
    std::lock_guard<std::mutex> g(temp_lock);
    if (temp_path.empty()) {
        why = "interrupted";
        return false;
    }
    if (!MoveFileExW(temp_path.c_str(), api_path(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        why = last_error();
        return false;
    }
    temp_path.clear();
    return true;
}

void sys_remove_temp() {
    std::lock_guard<std::mutex> g(temp_lock);
    if (!temp_path.empty()) DeleteFileW(temp_path.c_str());
    temp_path.clear();
}

void sys_set_break_cleanup() { SetConsoleCtrlHandler(on_break, TRUE); }

std::string sys_own_path() {
    std::wstring buffer(32768, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), DWORD(buffer.size()));
    if (n == 0 || n >= buffer.size()) return std::string();
    buffer.resize(n);
    return narrow(buffer);
}

int sys_core_count() {
    DWORD_PTR process = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process) {
        int n = 0;
        for (; process; process &= process - 1) ++n;
        return n;
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

void sys_start_writeback(int, uint64_t, uint64_t) {}

void* sys_alloc_pages(size_t n) { return VirtualAlloc(nullptr, std::max<size_t>(n, 1), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE); }

void sys_free_pages(void* p, size_t) {
    if (p) VirtualFree(p, 0, MEM_RELEASE);
}

bool sys_is_terminal(FILE* stream) {
    DWORD mode;
    return GetConsoleMode(handle_of(_fileno(stream)), &mode) != 0;
}

int sys_terminal_width(FILE* stream) {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(handle_of(_fileno(stream)), &info)) return 0;
    return info.srWindow.Right - info.srWindow.Left + 1;
}

void sys_print(FILE* stream, const std::string& text) {
    HANDLE h = handle_of(_fileno(stream));
    DWORD mode;
    if (!GetConsoleMode(h, &mode)) {
        fwrite(text.data(), 1, text.size(), stream);
        return;
    }
    fflush(stream);
    std::wstring w = wide(text);
    DWORD written;
    WriteConsoleW(h, w.data(), DWORD(w.size()), &written, nullptr);
}

bool sys_is_separator(char c) { return c == '/' || c == '\\'; }

std::string sys_strip_trailing_separators(std::string path) {
    // C:\ and \ stay what they are.
    while (path.size() > 1 && sys_is_separator(path.back()) && !(path.size() == 3 && path[1] == ':')) path.pop_back();
    return path;
}

bool sys_path_is_rooted(const std::string& path) {
    return (!path.empty() && sys_is_separator(path[0])) || (path.size() >= 2 && path[1] == ':');
}

std::filesystem::path sys_fs_path(const std::string& path) { return std::filesystem::path(wide(path)); }

std::string sys_fs_string(const std::filesystem::path& path) { return narrow(path.wstring()); }

std::vector<std::string> sys_arguments(int argc, wchar_t** argv) {
    std::vector<std::string> out;
    for (int i = 0; i < argc; ++i) out.push_back(narrow(argv[i]));
    return out;
}

}  // namespace vaveza::pack
