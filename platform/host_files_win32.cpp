// The Windows host's files: the DOS errors of Windows errors and the name
// services (make, delete, rename, attributes, current directory, full names).
#include "platform/host_win32.h"

#include <cerrno>
#include <string>

namespace win32_host {

// Windows error codes below 100 are the DOS ones; the rest map to their
// nearest DOS meaning.
int dos_error_of(DWORD e) {
    switch (e) {
    case ERROR_FILE_NOT_FOUND: return DOS_FILE_NOT_FOUND;
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_DIRECTORY:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME: return DOS_PATH_NOT_FOUND;
    case ERROR_TOO_MANY_OPEN_FILES: return DOS_TOO_MANY_OPEN_FILES;
    case ERROR_INVALID_HANDLE: return DOS_INVALID_HANDLE;
    case ERROR_INVALID_DRIVE:
    case ERROR_NOT_READY: return DOS_INVALID_DRIVE;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return DOS_FILE_EXISTS;
    default: return DOS_ACCESS_DENIED;
    }
}

int errno_of(DWORD e) {
    switch (dos_error_of(e)) {
    case DOS_FILE_NOT_FOUND:
    case DOS_PATH_NOT_FOUND:
    case DOS_INVALID_DRIVE: return ENOENT;
    case DOS_TOO_MANY_OPEN_FILES: return EMFILE;
    case DOS_FILE_EXISTS: return EEXIST;
    default: return EACCES;
    }
}

// No directory, and no device or pipe (which the file API reaches through
// names like \\.\pipe\x).
bool plain_file(const std::wstring& host, DWORD attributes) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return false;
    if (host.compare(0, 4, L"\\\\.\\") == 0) return false;
    return !(attributes & FILE_ATTRIBUTE_DEVICE);
}

}  // namespace win32_host

using namespace win32_host;

int host_name_error(const char* name) {
    std::wstring host;
    return map_path(name, host);
}

int host_make_directory(const char* name) {
    std::wstring full;
    if (int e = map_full(name, full)) return e;
    std::wstring host = long_form(full);
    if (host_name_refused(name) && GetFileAttributesW(host.c_str()) == INVALID_FILE_ATTRIBUTES)
        return DOS_ACCESS_DENIED;
    if (!CreateDirectoryW(host.c_str(), nullptr)) {
        DWORD e = GetLastError();
        return e == ERROR_ALREADY_EXISTS ? DOS_ACCESS_DENIED : dos_error_of(e);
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
        if (outside) return DOS_ACCESS_DENIED;
    }
    return 0;
}

int host_delete_file(const char* name) {
    std::wstring host;
    if (int e = map_path(name, host)) return e;
    DWORD a = GetFileAttributesW(host.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return dos_error_of(GetLastError());
    // DOS deletes neither directories nor read-only files, and nothing here
    // deletes what is not a plain file.
    if (!plain_file(host, a) || (a & FILE_ATTRIBUTE_READONLY)) return DOS_ACCESS_DENIED;
    if (!DeleteFileW(host.c_str())) return dos_error_of(GetLastError());
    return 0;
}

int host_rename_file(const char* old_name, const char* new_name) {
    std::wstring from, to;
    if (int e = map_path(old_name, from)) return e;
    if (int e = map_path(new_name, to)) return e;
    DWORD a = GetFileAttributesW(from.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return dos_error_of(GetLastError());
    if (!plain_file(from, a)) return DOS_ACCESS_DENIED;
    DWORD b = GetFileAttributesW(to.c_str());
    if (b != INVALID_FILE_ATTRIBUTES) {
        // Only a plain, writable file is replaced.
        if (!plain_file(to, b) || (b & FILE_ATTRIBUTE_READONLY)) return DOS_ACCESS_DENIED;
        // The replaced file passes on the attributes the new one does not
        // set (hidden, system, archive), as its kept attributes do on POSIX;
        // what the entry sets is applied after the rename.
        DWORD now = a & ~DWORD(FILE_ATTRIBUTE_NORMAL);
        DWORD passed = (now & ~DWORD(DOS_SETTABLE)) | (b & DOS_SETTABLE);
        if (passed != now && !SetFileAttributesW(from.c_str(), passed ? passed : FILE_ATTRIBUTE_NORMAL))
            return dos_error_of(GetLastError());
    } else if (host_name_refused(new_name)) {
        return DOS_ACCESS_DENIED;
    }
    // One step: a reader finds the old file or the new one, never neither.
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DWORD e = GetLastError();
        return e == ERROR_NOT_SAME_DEVICE ? DOS_NOT_SAME_DEVICE : dos_error_of(e);
    }
    return 0;
}

int host_get_attributes(const char* name, uint16_t& attributes) {
    std::wstring host;
    if (int e = map_path(name, host)) return e;
    DWORD a = GetFileAttributesW(host.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return dos_error_of(GetLastError());
    attributes = uint16_t(a & (DOS_SETTABLE | DOS_DIRECTORY));
    return 0;
}

int host_set_attributes(const char* name, uint16_t attributes) {
    std::wstring host;
    if (int e = map_path(name, host)) return e;
    DWORD a = GetFileAttributesW(host.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return dos_error_of(GetLastError());
    // Read-only, hidden, system and archive are set as asked; the bits DOS
    // does not know (compressed, not indexed, ...) are kept.
    DWORD wanted = (a & ~DWORD(DOS_SETTABLE)) | (attributes & DOS_SETTABLE);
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
        return e == ERROR_ACCESS_DENIED ? DOS_ACCESS_DENIED : DOS_PATH_NOT_FOUND;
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
    if (cwd.empty()) return DOS_PATH_NOT_FOUND;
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
    if (!name || !name[0] || name[1] != ':') return DOS_PATH_NOT_FOUND;
    if (!(name[2] == 0 || ((name[2] == '\\' || name[2] == '/') && name[3] == 0))) return DOS_PATH_NOT_FOUND;
    wchar_t letter = fold(wchar_t(uint8_t(name[0])));
    if (letter < L'A' || letter > L'Z' || !drive_exists(letter)) return DOS_INVALID_DRIVE;
    return 0;
}
