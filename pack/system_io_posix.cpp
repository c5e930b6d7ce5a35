// The packer's host layer on POSIX systems.
#include "pack/system_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace vaveza::pack {

namespace {

// The output being written, removed if the run ends early.
char temp_path[TEMP_PATH_MAX];

// Unlinks the noted temporary file, then puts the default action back and raises the same signal,
// so that the parent still sees the process ended by that signal. An empty temp_path means there
// is nothing to remove, which holds before creation and after a finished rename.
void on_signal(int sig) {
    if (temp_path[0]) unlink(temp_path);
    signal(sig, SIG_DFL);
    raise(sig);
}

// A link is reported only for a mode that came from lstat; stat has already followed it. Character
// and block devices share one kind.
FileKind kind_of(mode_t m) {
    if (S_ISREG(m)) return FileKind::regular;
    if (S_ISDIR(m)) return FileKind::folder;
    if (S_ISLNK(m)) return FileKind::link;
    if (S_ISFIFO(m)) return FileKind::fifo;
    if (S_ISSOCK(m)) return FileKind::socket;
    if (S_ISCHR(m) || S_ISBLK(m)) return FileKind::device;
    return FileKind::other;
}

// Leaves dos_attributes alone, since struct stat has none. read_only reflects the owner's write
// bit, not whether this process may write.
void fill(const struct stat& st, FileInfo& info) {
    info.kind = kind_of(st.st_mode);
    info.device = uint64_t(st.st_dev);
    info.inode = uint64_t(st.st_ino);
    info.size = uint64_t(st.st_size);
    info.mtime = int64_t(st.st_mtime);
    info.read_only = (st.st_mode & S_IWUSR) == 0;
    info.links = uint64_t(st.st_nlink);
}

// A new file from a mkostemp template; signals are blocked meanwhile, so
// that a break cannot come between its creation and what `made` does with
// the name (note it for the clean-up, or remove it).
template <typename Made>
bool create_from_template(std::string templ, int& fd, std::string& why, Made made) {
    // mkostemp replaces the X's in place, so it needs a writable, terminated copy.
    std::vector<char> name(templ.begin(), templ.end());
    name.push_back('\0');
    sigset_t all, old;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &old);
    fd = mkostemp(name.data(), O_CLOEXEC);
    // Kept at once: the callback and sigprocmask may change errno before the message is made.
    int err = errno;
    if (fd >= 0) made(name.data());
    // A signal that arrived meanwhile is delivered here, after `made` has dealt with the name.
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (fd < 0) why = strerror(err);
    return fd >= 0;
}

// The DOS attributes the module keeps beside the files it extracts (an
// extended attribute of one byte), so that a kit packed from them keeps them.
constexpr char attributes_xattr_name[] = "user.dos_attributes";

void fill_dos_attributes(const std::string& path, FileInfo& info) {
    if (info.kind != FileKind::regular && info.kind != FileKind::folder) return;
    uint8_t kept = 0;
    // Only a value of exactly one byte counts: an absent or longer one makes the call return -1,
    // and dos_attributes keeps its -1. The mask drops other bits, so a stored 0x27 gives 0x26.
    if (getxattr(path.c_str(), attributes_xattr_name, &kept, 1) == 1) info.dos_attributes = kept & 0x26;
}

}  // namespace

bool sys_open_read(const std::string& path, int& fd, std::string& why) {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) why = strerror(errno);
    return fd >= 0;
}

bool sys_can_open(const std::string& path, std::string& why) {
    // Non-blocking, so that a FIFO swapped in meanwhile does not hang the walk.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        why = strerror(errno);
        return false;
    }
    close(fd);
    return true;
}

bool sys_close(int fd, std::string& why) {
    // Not retried on failure: Linux has released the descriptor even then, and a second close
    // could hit one opened since.
    if (close(fd) == 0) return true;
    why = strerror(errno);
    return false;
}

bool sys_file_info(int fd, FileInfo& info, std::string& why) {
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        why = strerror(errno);
        info = FileInfo();
        return false;
    }
    fill(st, info);
    return true;
}

bool sys_path_info(const std::string& path, bool follow, FileInfo& info, bool& missing, std::string& why) {
    struct stat st {};
    if ((follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0) {
        // A dangling link is missing when followed, but found by lstat as a link. Other failures,
        // such as a refused permission, leave `missing` false, so the caller can tell them from
        // absence.
        missing = errno == ENOENT || (follow && errno == ELOOP);
        why = strerror(errno);
        return false;
    }
    missing = false;
    fill(st, info);
    // getxattr follows links as stat does, so the attributes belong to the same file as the rest
    // of info.
    if (follow) fill_dos_attributes(path, info);
    return true;
}

bool sys_same_name(const std::string& a, const std::string& b) { return a == b; }

bool sys_list_folder(const std::string& path, std::vector<std::string>& names, std::string& why) {
    DIR* d = opendir(path.c_str());
    if (!d) {
        why = strerror(errno);
        return false;
    }
    errno = 0;
    while (struct dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It is cleared before each call because push_back may have set it.
        errno = 0;
    }
    // Taken before closedir, which may overwrite it.
    int err = errno;
    closedir(d);
    if (err) why = strerror(err);
    return err == 0;
}

bool sys_read_full(int fd, uint8_t* p, size_t n, size_t& got, std::string& why) {
    got = 0;
    while (got < n) {
        // A pipe may give less than asked: with n = 100, reads of 60 and 40 fill the buffer. Only
        // a read of 0 means the end.
        ssize_t r = read(fd, p + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            why = strerror(errno);
            return false;
        }
        if (r == 0) break;
        got += size_t(r);
    }
    return true;
}

bool sys_read_at(int fd, uint8_t* p, size_t n, uint64_t at, size_t& got, std::string& why) {
    for (;;) {
        // pread neither uses nor moves the file position. The loop only repeats interrupted calls;
        // a short read goes back to the caller as it is.
        ssize_t r = pread(fd, p, n, off_t(at));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            why = strerror(errno);
            got = 0;
            return false;
        }
        got = size_t(r);
        return true;
    }
}

namespace {

// All n bytes through `write(p, n, done)`, which writes some of them and
// returns what write(2) would; `done` counts what went before.
template <typename Write>
bool write_all(const uint8_t* p, size_t n, std::string& why, Write write) {
    for (uint64_t done = 0; n > 0;) {
        ssize_t w = write(p, n, done);
        if (w < 0 && errno == EINTR) continue;
        // Zero bytes written with some still to go is reported as a full disk; going on could loop
        // forever.
        if (w <= 0) {
            why = strerror(w < 0 ? errno : ENOSPC);
            return false;
        }
        p += w;
        n -= size_t(w);
        done += uint64_t(w);
    }
    return true;
}

}  // namespace

bool sys_write_all_at(int fd, const uint8_t* p, size_t n, uint64_t at, std::string& why) {
    // q has already moved on, so the offset must too: if 300 of 500 bytes at 1000 are written, the
    // other 200 go to 1300.
    return write_all(p, n, why, [&](const uint8_t* q, size_t k, uint64_t done) { return pwrite(fd, q, k, off_t(at + done)); });
}

bool sys_create_temp_beside(const std::string& path, int& fd, std::string& why) {
    std::string temp = path + ".XXXXXX";
    // One byte is for the terminator. With the 7 characters added, `path` may have up to 4088
    // bytes.
    if (temp.size() + 1 > sizeof temp_path) {
        why = "the name is too long";
        return false;
    }
    // Being in the same folder as `path`, the file can later be renamed over it without crossing
    // file systems.
    return create_from_template(temp, fd, why, [](const char* name) { memcpy(temp_path, name, strlen(name) + 1); });
}

bool sys_create_scratch(int& fd, std::string& why) {
    const char* dir = getenv("TMPDIR");
    std::string folder = dir && *dir ? dir : "/tmp";
    // Unlinked as soon as it exists; the open descriptor alone keeps the data until it is closed.
    if (!create_from_template(folder + "/vaveza-pack.XXXXXX", fd, why, [](const char* name) { unlink(name); })) {
        why = "cannot create a temporary file in " + folder + ": " + why;
        return false;
    }
    return true;
}

bool sys_write_stdout(const uint8_t* p, size_t n, std::string& why) {
    return write_all(p, n, why, [](const uint8_t* q, size_t k, uint64_t) { return write(STDOUT_FILENO, q, k); });
}

bool sys_finish_temp(int fd, uint64_t size, const std::string& path, std::string& why) {
    // umask can only be read by setting it, hence the second call to put it back. A mask of 022
    // gives mode 0755 below.
    mode_t mask = umask(0);
    umask(mask);
    // The sync comes last so that it covers the new length and mode as well.
    if (ftruncate(fd, off_t(size)) != 0 || fchmod(fd, 0777 & ~mask) != 0 || fsync(fd) != 0) {
        why = strerror(errno);
        close(fd);
        return false;
    }
    // A failed close stops the rename, so the old file at `path` stays. temp_path is still set on
    // failure, so sys_remove_temp can delete the temporary file; the descriptor is closed on every
    // path.
    if (close(fd) != 0 || rename(temp_path, path.c_str()) != 0) {
        why = strerror(errno);
        return false;
    }
    temp_path[0] = '\0';
    return true;
}

void sys_start_writeback(int fd, uint64_t at, uint64_t n) {
#ifdef SYNC_FILE_RANGE_WRITE
    // Only a head start for the sync: a failure here shows there too.
    (void)sync_file_range(fd, off_t(at), off_t(n), SYNC_FILE_RANGE_WRITE);
#else
    (void)fd, (void)at, (void)n;
#endif
}

void sys_remove_temp() {
    if (temp_path[0]) unlink(temp_path);
    temp_path[0] = '\0';
}

void sys_set_break_cleanup() {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(sig, on_signal);
    // Past a file-size limit a write must fail with EFBIG and take the error
    // path that removes the temporary file; by default the process would die.
    signal(SIGXFSZ, SIG_IGN);
}

std::string sys_own_path() {
    std::vector<char> self(PATH_MAX + 1);
    ssize_t n = readlink("/proc/self/exe", self.data(), self.size());
    // readlink cuts silently and adds no terminator, so a completely filled buffer counts as a cut
    // path.
    if (n <= 0 || size_t(n) >= self.size()) return std::string();
    return std::string(self.data(), size_t(n));
}

int sys_core_count() {
    cpu_set_t set;
    // Counts the cores this process may run on: bound to 2 of 16, it gives 2. The count of online
    // cores is the fallback.
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? int(n) : 1;
}

namespace {
constexpr size_t large_page = size_t(2) << 20;
// Rounds up to whole 2 MiB pages, and 0 counts as 1: 0 gives 2 MiB, 2 MiB + 1 gives 4 MiB.
size_t page_span(size_t n) { return (std::max<size_t>(n, 1) + large_page - 1) & ~(large_page - 1); }
}  // namespace

void* sys_alloc_pages(size_t n) {
    // Mapped a large page too long, then trimmed to start on a large page.
    const size_t len = page_span(n);
    void* raw = mmap(nullptr, len + large_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const uintptr_t a = uintptr_t(raw), b = (a + large_page - 1) & ~uintptr_t(large_page - 1);
    if (b > a) munmap(raw, b - a);
    // With len 2 MiB mapped at 5 MiB, the mapping ends at 9: b is 6, the head 5 to 6 goes, and so
    // does the tail 8 to 9. The tail is never empty, as b - a is less than a large page; the head
    // is when a is already aligned, hence the test above.
    munmap(reinterpret_cast<void*>(b + len), a + large_page - b);
#ifdef MADV_HUGEPAGE
    madvise(reinterpret_cast<void*>(b), len, MADV_HUGEPAGE);  // a hint: small pages serve as well
#endif
    return reinterpret_cast<void*>(b);
}

void sys_free_pages(void* p, size_t n) {
    // n must be the size given to sys_alloc_pages, so that page_span yields the same length again.
    if (p) munmap(p, page_span(n));
}

bool sys_is_terminal(FILE* stream) { return isatty(fileno(stream)); }

int sys_terminal_width(FILE* stream) {
    struct winsize ws {};
    if (ioctl(fileno(stream), TIOCGWINSZ, &ws) != 0) return 0;
    return ws.ws_col;
}

void sys_print(FILE* stream, const std::string& text) { fputs(text.c_str(), stream); }

bool sys_is_separator(char c) { return c == '/'; }

std::string sys_strip_trailing_separators(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // A path of separators alone, such as "///", ends as "/"; an empty one stays empty.
    return path;
}

bool sys_path_is_rooted(const std::string& path) { return !path.empty() && path[0] == '/'; }

std::filesystem::path sys_fs_path(const std::string& path) { return std::filesystem::path(path); }

std::string sys_fs_string(const std::filesystem::path& path) { return path.string(); }

}  // namespace vaveza::pack
