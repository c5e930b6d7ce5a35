// The few POSIX calls the packer makes, on Windows (mingw-w64). Forced into
// the packer's sources by the Windows build, before anything else.
//
// Files are identified by volume and file index (the runtime's st_ino is
// always 0 there, which would make every file the same file), and every
// descriptor is binary.
#pragma once
#ifdef _WIN32

// off_t as 64 bits: outputs and archives past 2 GiB are positioned right.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

// Every open without an explicit mode is binary.
inline const int vaveza_binary_mode = (_fmode = _O_BINARY, 0);

#ifndef O_CLOEXEC
#define O_CLOEXEC _O_NOINHERIT
#endif
#ifndef O_NONBLOCK
#define O_NONBLOCK 0
#endif
#ifndef S_ISLNK
#define S_ISLNK(m) 0
#endif
#ifndef S_ISSOCK
#define S_ISSOCK(m) 0
#endif

struct vaveza_stat {
    uint64_t st_dev = 0, st_ino = 0;
    unsigned st_mode = 0;
    int64_t st_size = 0;
    int64_t st_mtime = 0;
};

inline std::wstring vaveza_wide(const char* text) {
    int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    std::wstring out(size_t(n > 0 ? n : 1), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), n);
    out.resize(wcslen(out.c_str()));
    return out;
}

inline int vaveza_errno_of(DWORD e) {
    switch (e) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION: return EACCES;
    default: return EIO;
    }
}

inline int vaveza_fill_stat(HANDLE h, vaveza_stat* st) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info)) {
        errno = vaveza_errno_of(GetLastError());
        return -1;
    }
    st->st_dev = info.dwVolumeSerialNumber;
    st->st_ino = (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    st->st_mode = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? (S_IFDIR | 0755)
                                                                      : (S_IFREG | ((info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0644));
    st->st_size = int64_t((uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    int64_t t = int64_t((uint64_t(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime);
    t -= 116444736000000000LL;
    st->st_mtime = t >= 0 ? t / 10000000 : -((-t + 9999999) / 10000000);
    return 0;
}

inline int vaveza_stat_path(const char* path, vaveza_stat* st) {
    HANDLE h = CreateFileW(vaveza_wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        errno = vaveza_errno_of(GetLastError());
        return -1;
    }
    int r = vaveza_fill_stat(h, st);
    CloseHandle(h);
    return r;
}

inline int vaveza_fstat_fd(int fd, vaveza_stat* st) {
    intptr_t h = _get_osfhandle(fd);
    if (h == -1) {
        errno = EBADF;
        return -1;
    }
    return vaveza_fill_stat(reinterpret_cast<HANDLE>(h), st);
}

// `struct stat st; stat(p, &st)` and the like now mean the versions above
// (the runtime's own names are macros for its 64-bit calls).
#undef stat
#undef fstat
#undef lstat
#define stat vaveza_stat
inline int vaveza_stat(const char* path, vaveza_stat* st) { return vaveza_stat_path(path, st); }
#define fstat vaveza_fstat_fd
#define lstat vaveza_stat_path

// Positional reads and writes: each call carries its own offset, so threads
// may share a descriptor.
inline ssize_t pread(int fd, void* buffer, size_t n, int64_t at) {
    OVERLAPPED o{};
    o.Offset = DWORD(uint64_t(at));
    o.OffsetHigh = DWORD(uint64_t(at) >> 32);
    DWORD got = 0;
    if (!ReadFile(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), buffer, DWORD(std::min<size_t>(n, 1u << 30)), &got, &o)) {
        DWORD e = GetLastError();
        if (e == ERROR_HANDLE_EOF) return 0;
        errno = vaveza_errno_of(e);
        return -1;
    }
    return ssize_t(got);
}

inline ssize_t pwrite(int fd, const void* buffer, size_t n, int64_t at) {
    OVERLAPPED o{};
    o.Offset = DWORD(uint64_t(at));
    o.OffsetHigh = DWORD(uint64_t(at) >> 32);
    DWORD put = 0;
    if (!WriteFile(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), buffer, DWORD(std::min<size_t>(n, 1u << 30)), &put, &o)) {
        DWORD e = GetLastError();
        errno = e == ERROR_DISK_FULL ? ENOSPC : vaveza_errno_of(e);
        return -1;
    }
    return ssize_t(put);
}

inline int fsync(int fd) { return _commit(fd); }
inline int fchmod(int, unsigned) { return 0; }
inline int vaveza_ftruncate(int fd, int64_t size) { return _chsize_s(fd, size) == 0 ? 0 : -1; }
#undef ftruncate
#define ftruncate vaveza_ftruncate

// A new file of a unique name made from the template's trailing X's.
inline int mkostemp(char* templ, int flags) {
    for (int attempt = 0; attempt < 100; attempt++) {
        std::string t = templ;
        size_t x = t.find_last_not_of('X') + 1;
        unsigned v = unsigned(GetTickCount()) * 2654435761u + unsigned(GetCurrentProcessId()) + unsigned(attempt) * 40503u;
        for (size_t i = x; i < t.size(); i++, v /= 36) t[i] = "abcdefghijklmnopqrstuvwxyz0123456789"[v % 36];
        int fd = _wopen(vaveza_wide(t.c_str()).c_str(), _O_CREAT | _O_EXCL | _O_RDWR | _O_BINARY | flags, _S_IREAD | _S_IWRITE);
        if (fd >= 0) {
            memcpy(templ, t.c_str(), t.size());
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

// No signals to block here; the names are kept for the code that blocks them.
typedef int sigset_t;
inline int sigfillset(sigset_t*) { return 0; }
#define SIG_BLOCK 0
#define SIG_SETMASK 2
inline int sigprocmask(int, const sigset_t*, sigset_t*) { return 0; }

// Replaces the target: the runtime's rename refuses an existing one.
inline int vaveza_rename(const char* from, const char* to) {
    if (MoveFileExW(vaveza_wide(from).c_str(), vaveza_wide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return 0;
    errno = vaveza_errno_of(GetLastError());
    return -1;
}

#endif
