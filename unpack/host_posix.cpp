// The host under vaveza-unpack on POSIX systems: the terminal, signals, the
// archive read with pread, and the target written through folder
// descriptors opened without following links.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>

#include "libvaveza/host_io.h"
#include "unpack/host.h"
#include "unpack/names.h"

namespace unpack {

// Hidden, system and archive have no mode bits: the module keeps them in
// this extended attribute (one byte, DOS bit values), and so does this tool.
static const char ATTRIBUTE_XATTR[] = "user.dos_attributes";

static std::string system_error(int e) {
    switch (e) {
    case ENOSPC: return "no space left on the device";
    case EDQUOT: return "disk quota exceeded";
    case EFBIG: return "file too large";
    default: return strerror(e);
    }
}

// ---- breaks ------------------------------------------------------------------------
//
// The handler does only what is safe in a signal handler: it removes the
// temporary file of the entry being written, gives the terminal its echo
// back, and ends the process by the same signal.

static volatile sig_atomic_t temporary_active = 0;
static int temporary_folder = -1;
static char temporary_name[64];
static volatile sig_atomic_t terminal_saved = 0;
static struct termios saved_terminal;

static void on_break(int sig) {
    if (temporary_active) unlinkat(temporary_folder, temporary_name, 0);
    if (terminal_saved) tcsetattr(0, TCSANOW, &saved_terminal);
    signal(sig, SIG_DFL);
    raise(sig);
}

// Signals held off while the temporary file and its record change together.
struct BreaksHeld {
    sigset_t old;
    BreaksHeld() {
        sigset_t all;
        sigemptyset(&all);
        sigaddset(&all, SIGINT);
        sigaddset(&all, SIGTERM);
        sigaddset(&all, SIGHUP);
        sigprocmask(SIG_BLOCK, &all, &old);
    }
    ~BreaksHeld() { sigprocmask(SIG_SETMASK, &old, nullptr); }
};

bool host_break_pending() { return false; }  // a break ends the process in its handler

void host_start() {
    // A closed standard descriptor would be the number the archive or an
    // output file gets next, and messages would land in it.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int null_fd = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null_fd >= 0 && null_fd != fd) {
            dup2(null_fd, fd);
            close(null_fd);
        }
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_break;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
    // Past a file-size limit a write fails (and is reported) instead of
    // ending the process with the temporary file left behind.
    signal(SIGXFSZ, SIG_IGN);
}

// ---- terminal -------------------------------------------------------------------------

bool host_is_terminal(int fd) { return isatty(fd) == 1; }

bool host_write(int fd, const std::string& text) { return vaveza::detail::write_all(fd, text.data(), text.size()); }

bool host_read_line(const std::string& prompt, bool secret, std::string& line) {
    line.clear();
    bool hidden = false;
    // Echo goes off (and what was typed ahead is dropped, as it was typed
    // while it still showed) before the prompt is shown: what is typed
    // after the prompt is never echoed, and never lost.
    if (secret && isatty(0)) {
        struct termios t;
        if (tcgetattr(0, &t) == 0) {
            saved_terminal = t;
            terminal_saved = 1;
            t.c_lflag &= tcflag_t(~(ECHO | ECHONL));
            t.c_lflag |= ICANON;
            hidden = tcsetattr(0, TCSAFLUSH, &t) == 0;
        }
    }
    host_write(2, prompt);
    bool got_end = false;
    for (;;) {
        char c;
        ssize_t r = read(0, &c, 1);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        if (c == '\n') {
            got_end = true;
            break;
        }
        line += c;
    }
    if (hidden) {
        tcsetattr(0, TCSAFLUSH, &saved_terminal);
        host_write(2, "\n");
    }
    terminal_saved = 0;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return got_end || !line.empty();
}

// Everything fd gives up to its end (at most limit bytes); closes fd.
static bool read_all(int fd, std::vector<uint8_t>& out, size_t limit, std::string& error) {
    char buf[65536];
    while (out.size() < limit) {
        ssize_t r = read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            error = system_error(errno);
            close(fd);
            return false;
        }
        if (r == 0) break;
        out.insert(out.end(), buf, buf + r);
    }
    close(fd);
    return true;
}

bool host_read_first_line(const std::string& path, std::string& line, std::string& error) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        error = system_error(errno);
        return false;
    }
    std::vector<uint8_t> text;
    if (!read_all(fd, text, 65536, error)) return false;
    line.assign(text.begin(), std::find(text.begin(), text.end(), uint8_t('\n')));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

// ---- the archive file ------------------------------------------------------------------

bool archive_open(const std::string& path, ArchiveFile& f, std::string& error) {
    int fd = path == "-" ? dup(0) : open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        error = system_error(errno);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        error = system_error(errno);
        close(fd);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        error = "is a directory";
        close(fd);
        return false;
    }
    if (!S_ISREG(st.st_mode) && !(path == "-" && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)))) {
        error = "is not a regular file";
        close(fd);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        if (!read_all(fd, f.memory, SIZE_MAX, error)) return false;
        f.size = f.memory.size();
        return true;
    }
    f.handle = fd;
    f.size = uint64_t(st.st_size);
    return true;
}

long long archive_read(ArchiveFile& f, uint64_t offset, void* buffer, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t r = pread(int(f.handle), static_cast<char*>(buffer) + done, size - done, off_t(offset + done));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        done += size_t(r);
    }
    return (long long)done;
}

void archive_close(ArchiveFile& f) {
    if (f.handle >= 0) close(int(f.handle));
    f.handle = -1;
}

// ---- the target folder -------------------------------------------------------------------

struct TargetFolder {
    int root = -1;
    std::vector<std::string> names;  // the folders entered, below root
    std::vector<int> fds;            // fds[i]: the folder names[0..i]
};

static int current_folder(const TargetFolder* t) { return t->fds.empty() ? t->root : t->fds.back(); }

static void leave_to(TargetFolder* t, size_t depth) {
    while (t->fds.size() > depth) {
        close(t->fds.back());
        t->fds.pop_back();
        t->names.pop_back();
    }
}

// The target itself is the user's choice: it is made with its parents and
// may be reached through links. Only what lies below it is walked strictly.
static bool make_target_path(const std::string& directory, std::string& error) {
    std::string path;
    size_t i = 0;
    while (i <= directory.size()) {
        size_t slash = directory.find('/', i);
        if (slash == std::string::npos) slash = directory.size();
        path = directory.substr(0, slash);
        i = slash + 1;
        if (path.empty() || path == "." || path == "..") continue;
        if (mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) {
            error = system_error(errno);
            return false;
        }
    }
    return true;
}

TargetFolder* target_open(const std::string& directory, std::string& error) {
    std::string dir = directory.empty() ? "." : directory;
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && make_target_path(dir, error))
        fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        if (error.empty()) error = errno == ENOTDIR ? "is not a directory" : system_error(errno);
        return nullptr;
    }
    TargetFolder* t = new TargetFolder;
    t->root = fd;
    return t;
}

void target_close(TargetFolder* t) {
    if (!t) return;
    leave_to(t, 0);
    close(t->root);
    delete t;
}

bool target_enter(TargetFolder* t, const std::vector<std::string>& folders, std::string& error) {
    size_t same = common_folders(folders, t->names);
    leave_to(t, same);
    for (size_t i = same; i < folders.size(); ++i) {
        int parent = current_folder(t);
        const char* name = folders[i].c_str();
        int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            if (mkdirat(parent, name, 0777) != 0 && errno != EEXIST) {
                error = "cannot make folder " + folders[i] + ": " + system_error(errno);
                return false;
            }
            fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0) {
            int e = errno;
            struct stat st;
            if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                error = "runs through a symbolic link (" + folders[i] + ")";
            else if (e == ENOTDIR || e == ELOOP)
                error = "a file is in the way of folder " + folders[i];
            else
                error = "cannot open folder " + folders[i] + ": " + system_error(e);
            return false;
        }
        t->names.push_back(folders[i]);
        t->fds.push_back(fd);
    }
    return true;
}

Existing target_lookup(TargetFolder* t, const std::string& name) {
    struct stat st;
    if (fstatat(current_folder(t), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Existing::none;
    if (S_ISLNK(st.st_mode)) return Existing::link;
    if (S_ISDIR(st.st_mode)) return Existing::folder;
    if (!S_ISREG(st.st_mode)) return Existing::other;
    return (st.st_mode & 0222) == 0 ? Existing::read_only_file : Existing::file;
}

// As the module keeps them: a file's hidden, system and archive bits (an
// attribute is written only when they differ from plain archive), a
// folder's read-only, hidden, system and archive bits (written when any is
// set). A host that cannot keep them keeps the plain ones; that is no error.
// A file just made has nothing kept yet (fresh), so nothing is read back.
static void keep_attributes(int fd, bool folder, uint16_t attributes, bool fresh) {
    uint8_t kept = uint8_t(attributes & (folder ? 0x27 : 0x26));
    uint8_t plain = folder ? 0 : 0x20;
    uint8_t old = 0;
    bool have = !fresh && fgetxattr(fd, ATTRIBUTE_XATTR, &old, 1) == 1;
    if (have ? old != kept : kept != plain) fsetxattr(fd, ATTRIBUTE_XATTR, &kept, 1, 0);
}

void target_folder_attributes(TargetFolder* t, uint16_t attributes) {
    keep_attributes(current_folder(t), true, attributes, false);
}

struct OutputFile {
    int folder = -1;  // the folder's descriptor, owned by the TargetFolder
    int fd = -1;
    // An unnamed file (O_TMPFILE) needs no clean-up at all: it has no name
    // until output_commit links it in, and goes with its descriptor. Where
    // the file system cannot make one, a named temporary file is used.
    bool unnamed = false;
    std::string name, temporary;
};

static void forget_temporary() {
    BreaksHeld held;
    temporary_active = 0;
}

// A fresh name beside the target, made by create(name) (0, or an errno;
// EEXIST tries the next). The break handler removes it until
// forget_temporary().
static int make_temporary(OutputFile* f, const std::function<int(const char*)>& create) {
    static unsigned counter = 0;
    static unsigned long pid = (unsigned long)getpid();
    for (int attempt = 0; attempt < 100; ++attempt) {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        unsigned long mix = (unsigned long)now.tv_nsec * 2654435761u ^ pid << 16 ^ counter++;
        char temp[32];
        snprintf(temp, sizeof temp, ".vz%08lx.tmp", mix & 0xFFFFFFFFul);
        BreaksHeld held;
        int e = create(temp);
        if (e == EEXIST) continue;
        if (e) return e;
        f->temporary = temp;
        temporary_folder = f->folder;
        snprintf(temporary_name, sizeof temporary_name, "%s", temp);
        temporary_active = 1;
        return 0;
    }
    return EEXIST;
}

OutputFile* output_begin(TargetFolder* t, const std::string& name, std::string& error) {
    OutputFile* f = new OutputFile;
    f->folder = current_folder(t);
    f->name = name;
#ifdef O_TMPFILE
    f->fd = openat(f->folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (f->fd >= 0) {
        f->unnamed = true;
        return f;
    }
#endif
    int e = make_temporary(f, [f](const char* temp) {
        f->fd = openat(f->folder, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        return f->fd < 0 ? errno : 0;
    });
    if (e) {
        error = system_error(e);
        delete f;
        return nullptr;
    }
    return f;
}

bool output_write(OutputFile* f, const uint8_t* data, size_t size, std::string& error) {
    if (vaveza::detail::write_all(f->fd, data, size)) return true;
    error = system_error(errno);
    return false;
}

static bool rename_no_replace(int folder, const char* from, const char* to) {
#ifdef RENAME_NOREPLACE
    if (renameat2(folder, from, folder, to, RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
#endif
    // A file system without the flag: a hard link fails when the name is taken.
    if (linkat(folder, from, folder, to, 0) != 0) return false;
    unlinkat(folder, from, 0);
    return true;
}

// Gives the unnamed file f a name in its folder; fails (EEXIST) when the
// name is taken.
static bool link_unnamed(OutputFile* f, const char* name) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", f->fd);
    if (linkat(AT_FDCWD, path, f->folder, name, AT_SYMLINK_FOLLOW) == 0) return true;
    if (errno != ENOENT) return false;
    // No /proc: the descriptor itself, where the process may do that.
    return linkat(f->fd, "", f->folder, name, AT_EMPTY_PATH) == 0;
}

static std::string placing_error(int e) {
    return e == EEXIST ? "appeared meanwhile; not replaced"
           : e == EISDIR || e == ENOTEMPTY ? "a folder is in the way"
                                           : system_error(e);
}

// Puts the finished file under its name: linked in when it is unnamed
// (through a temporary name when it replaces a file), renamed otherwise.
static bool place(OutputFile* f, bool replace, std::string& error) {
    if (f->unnamed && !replace) {
        if (link_unnamed(f, f->name.c_str())) return true;
        error = placing_error(errno);
        return false;
    }
    if (f->unnamed) {
        int e = make_temporary(f, [f](const char* temp) { return link_unnamed(f, temp) ? 0 : errno; });
        if (e) {
            error = system_error(e);
            return false;
        }
    }
    bool placed = replace ? renameat(f->folder, f->temporary.c_str(), f->folder, f->name.c_str()) == 0
                          : rename_no_replace(f->folder, f->temporary.c_str(), f->name.c_str());
    if (!placed) {
        error = placing_error(errno);
        unlinkat(f->folder, f->temporary.c_str(), 0);
    }
    forget_temporary();
    return placed;
}

bool output_commit(OutputFile* f, int64_t mtime, bool apply_attributes, uint16_t attributes, bool replace,
                   std::string& error) {
    if (apply_attributes) {
        if (attributes & 0x01) {
            struct stat st;
            if (fstat(f->fd, &st) == 0) fchmod(f->fd, st.st_mode & 07555);
        }
        keep_attributes(f->fd, false, attributes, true);
    }
    if (mtime != -1) {
        struct timespec times[2];
        times[0].tv_sec = 0;
        times[0].tv_nsec = UTIME_OMIT;
        times[1].tv_sec = time_t(mtime);
        times[1].tv_nsec = 0;
        futimens(f->fd, times);
    }
    bool ok = true;
    if (!f->unnamed) {
        // Buffered data of a network file system is written back at the close.
        if (close(f->fd) != 0) {
            error = system_error(errno);
            ok = false;
            unlinkat(f->folder, f->temporary.c_str(), 0);
            forget_temporary();
        }
        f->fd = -1;
    }
    if (ok) ok = place(f, replace, error);
    if (f->fd >= 0) close(f->fd);
    delete f;
    return ok;
}

void output_discard(OutputFile* f) {
    if (!f) return;
    if (f->fd >= 0) close(f->fd);
    if (!f->unnamed) {
        unlinkat(f->folder, f->temporary.c_str(), 0);
        forget_temporary();
    }
    delete f;
}

int64_t host_local_stamp_time(uint32_t dos_stamp) {
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    tm.tm_year = int(dos_stamp >> 25) + 80;
    tm.tm_mon = int((dos_stamp >> 21) & 15) - 1;
    tm.tm_mday = int((dos_stamp >> 16) & 31);
    tm.tm_hour = int((dos_stamp >> 11) & 31);
    tm.tm_min = int((dos_stamp >> 5) & 63);
    tm.tm_sec = int(dos_stamp & 31) * 2;
    tm.tm_isdst = -1;
    return int64_t(mktime(&tm));
}

}  // namespace unpack
