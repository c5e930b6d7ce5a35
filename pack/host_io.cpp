/*
 * Gets a file's modification time and replaces a file by way of a temporary one beside it, once
 * over the Win32 API and once over POSIX calls. On Windows, paths come in and messages go out as
 * UTF-8, with UTF-16 used only for the system calls. Both replacements keep one order: create
 * under an unused name, write in a loop, flush, close, rename, and on failure delete the
 * temporary. Nothing is kept between calls.
 */
#include "pack/host_io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace {

std::wstring wide(const std::string& text) {
    if (text.empty()) return std::wstring();
    // The first call only measures. With an explicit length the count has no terminating zero, so
    // the string gets exactly n units; a failed conversion gives an empty string.
    int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), int(text.size()), nullptr, 0);
    std::wstring out(size_t(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.c_str(), int(text.size()), out.data(), n);
    return out;
}

std::string narrow(const std::wstring& text) {
    if (text.empty()) return std::string();
    int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), int(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(size_t(n > 0 ? n : 0), '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text.c_str(), int(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::string message_of(DWORD code) {
    wchar_t* text = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    // A code the system has no text for still gives a message, such as "error 1234".
    std::wstring w = n && text ? std::wstring(text, n) : L"error " + std::to_wstring(code);
    if (text) LocalFree(text);
    while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r' || w.back() == L'.')) w.pop_back();
    return narrow(w);
}

}  // namespace

bool pack_modification_time(const std::string& path, int64_t& unix_time, std::string& why) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(wide(path).c_str(), GetFileExInfoStandard, &data)) {
        why = message_of(GetLastError());
        return false;
    }
    int64_t t = int64_t((uint64_t(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime);
    t -= 116444736000000000LL;  // 1601 to 1970 in 100 ns units
    // Rounds down on both sides of 1970: t = -1 gives -((1 + 9999999) / 10000000) = -1, where
    // plain division would give 0.
    unix_time = t >= 0 ? t / 10000000 : -((-t + 9999999) / 10000000);
    return true;
}

bool pack_replace_file(const std::string& path, const std::vector<uint8_t>& bytes, std::string& why) {
    std::wstring target = wide(path);
    HANDLE h = INVALID_HANDLE_VALUE;
    std::wstring temp;
    // CREATE_NEW refuses an existing name, so no other file is overwritten; only that refusal
    // moves on to the next number, and other errors end the loop at once.
    for (unsigned attempt = 0; attempt < 100 && h == INVALID_HANDLE_VALUE; attempt++) {
        temp = target + L"." + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(attempt) + L".tmp";
        h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
    }
    if (h == INVALID_HANDLE_VALUE) {
        why = "cannot create a file beside it: " + message_of(GetLastError());
        return false;
    }
    size_t done = 0;
    bool ok = true;
    while (ok && done < bytes.size()) {
        // WriteFile counts in 32 bits, so larger data goes in pieces of at most 1 GiB: 2.5 GiB
        // takes three full writes.
        DWORD part = DWORD(std::min<size_t>(bytes.size() - done, 1u << 30));
        DWORD written = 0;
        ok = WriteFile(h, bytes.data() + done, part, &written, nullptr) && written > 0;
        done += written;
    }
    if (ok) ok = FlushFileBuffers(h);
    // Saved before CloseHandle and DeleteFileW, which may change the last error.
    DWORD error = ok ? 0 : GetLastError();
    if (!CloseHandle(h) && ok) {
        ok = false;
        error = GetLastError();
    }
    // The handle was opened without sharing, so it has to be closed before the move.
    if (ok && !MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        ok = false;
        error = GetLastError();
    }
    if (!ok) {
        DeleteFileW(temp.c_str());
        why = message_of(error);
    }
    return ok;
}

#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool pack_modification_time(const std::string& path, int64_t& unix_time, std::string& why) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        why = strerror(errno);
        return false;
    }
    unix_time = int64_t(st.st_mtime);
    return true;
}

bool pack_replace_file(const std::string& path, const std::vector<uint8_t>& bytes, std::string& why) {
    std::string temp = path + ".XXXXXX";
    // mkstemp puts the chosen name into its argument, hence a writable, zero-terminated copy.
    std::vector<char> templ(temp.begin(), temp.end());
    templ.push_back('\0');
    int fd = mkstemp(templ.data());
    if (fd < 0) {
        why = std::string("cannot create a file beside it: ") + strerror(errno);
        return false;
    }
    temp = templ.data();
    size_t done = 0;
    int err = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, so it is reported as a full disk instead of
            // being retried forever.
            err = n < 0 ? errno : ENOSPC;
            break;
        }
        done += size_t(n);
    }
    // mkstemp makes the file private to its owner, so the mode is widened here. Mode and data are
    // settled before the rename gives the file its final name.
    if (!err && (fchmod(fd, 0755) != 0 || fsync(fd) != 0)) err = errno;
    if (close(fd) != 0 && !err) err = errno;
    if (!err && rename(temp.c_str(), path.c_str()) != 0) err = errno;
    if (err) {
        unlink(temp.c_str());
        why = strerror(err);
        return false;
    }
    return true;
}
#endif
