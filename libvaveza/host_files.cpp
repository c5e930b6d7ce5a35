// Opening archives by path and by descriptor: the only part of the library
// that reads files itself. Everything else takes a read-at callable. Also
// the write-all helper of host_io.h.
#include "vaveza/vaveza.h"
#include "libvaveza/host_io.h"

#ifdef _WIN32
#include <windows.h>
#include <io.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vaveza {

#ifdef _WIN32

namespace {

// Reads at an explicit offset, passed in the OVERLAPPED as two 32-bit halves, so a read does not
// depend on where an earlier one left the file position. Gives the bytes read, which may be fewer
// than asked, 0 at the end of the file and -1 on failure.
int64_t read_handle(HANDLE h, uint64_t offset, uint8_t* buffer, size_t size) {
    OVERLAPPED o{};
    o.Offset = DWORD(offset);
    o.OffsetHigh = DWORD(offset >> 32);
    // ReadFile takes a 32-bit count. Without the cap a size of 0x100000000 would be cut to 0 and
    // look like the end of the file.
    DWORD want = size > 0x40000000 ? 0x40000000 : DWORD(size), got = 0;
    // With an OVERLAPPED, a read starting at or past the end fails with ERROR_HANDLE_EOF instead
    // of succeeding with 0 bytes, so that one error is turned back into 0.
    if (!ReadFile(h, buffer, want, &got, &o)) return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
    return int64_t(got);
}

// The read callable holds its own copy of owner, so an owned handle stays open as long as any copy
// of the callable lives. A null owner means the caller keeps the handle and must leave it open
// while the archive is read.
Result open_handle(HANDLE h, std::shared_ptr<void> owner, Archive& archive, const OpenOptions& options) {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(h, &size)) return Result::io_error;
    ReadAt read_at = [h, owner](uint64_t offset, uint8_t* buffer, size_t n) { return read_handle(h, offset, buffer, n); };
    Result r = open_source(std::move(read_at), uint64_t(size.QuadPart), archive, options);
    if (r == Result::ok) archive.owner = std::move(owner);
    return r;
}

}  // namespace

Result open_file(const std::string& path, Archive& archive, const OpenOptions& options) {
    // The first call only measures, and rejects malformed UTF-8; the second converts into a string
    // of exactly that length. An empty path also measures 0, but goes on and fails in CreateFileW
    // as an io_error.
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), int(path.size()), nullptr, 0);
    if (n <= 0 && !path.empty()) return Result::invalid_argument;
    std::wstring wide(size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, path.data(), int(path.size()), wide.data(), n);
    HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Result::io_error;
    // Made only after the handle has been checked, as the deleter closes whatever it is given.
    std::shared_ptr<void> owner(h, [](void* p) { CloseHandle(HANDLE(p)); });
    return open_handle(h, owner, archive, options);
}

Result open_fd(int fd, Archive& archive, const OpenOptions& options) {
    HANDLE h = HANDLE(_get_osfhandle(fd));
    if (h == INVALID_HANDLE_VALUE) return Result::invalid_argument;
    return open_handle(h, nullptr, archive, options);
}

#else

namespace {

// pread leaves the descriptor's file position alone. A read interrupted by a signal is started
// again; a short count goes back to the caller as it is.
int64_t read_fd(int fd, uint64_t offset, uint8_t* buffer, size_t size) {
    for (;;) {
        ssize_t got = pread(fd, buffer, size, off_t(offset));
        if (got >= 0) return int64_t(got);
        if (errno != EINTR) return -1;
    }
}

}  // namespace

Result open_file(const std::string& path, Archive& archive, const OpenOptions& options) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Result::io_error;
    auto owner = std::make_shared<int>(fd);
    // The deleter's copy of owner keeps the int alive until close has used it. If the open fails,
    // keep goes out of scope on return and closes the descriptor.
    std::shared_ptr<void> keep(owner.get(), [owner](void*) mutable { close(*owner); });
    Result r = open_fd(fd, archive, options);
    if (r == Result::ok) archive.owner = std::move(keep);
    return r;
}

Result open_fd(int fd, Archive& archive, const OpenOptions& options) {
    struct stat st;
    if (fstat(fd, &st) != 0) return Result::io_error;
    // A descriptor that cannot be read at an offset (a pipe) is no archive
    // source here: the caller reads it into memory instead.
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) return Result::invalid_argument;
    // Captures just the descriptor number, not its lifetime: open_file ties that to archive.owner,
    // and a direct caller of open_fd must keep the descriptor open itself.
    ReadAt read_at = [fd](uint64_t offset, uint8_t* buffer, size_t n) { return read_fd(fd, offset, buffer, n); };
    return open_source(std::move(read_at), uint64_t(st.st_size), archive, options);
}

bool detail::write_all(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t w = write(fd, p, size);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // After a short write the rest is sent from where it stopped: 4 of 10 bytes written leaves
        // p 4 further on and size 6. On a later error the bytes already written stay in the file.
        p += w;
        size -= size_t(w);
    }
    return true;
}

#endif

}  // namespace vaveza
