// The POSIX host's streams: files by DOS name (plain files only, never
// waiting on a FIFO or a device), the null device, the console the process
// started with, and text-mode output streams that write CR LF.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/host.h"
#include "platform/host_posix.h"

using namespace posix_host;

static int console_fd = -1;
static bool console_kept = false;

void host_keep_console() {
    if (console_kept) return;
    console_kept = true;
    console_fd = fcntl(1, F_DUPFD_CLOEXEC, 10);
}

void posix_host::forget_console() {
    if (console_fd >= 0) close(console_fd);
    console_fd = -1;
    console_kept = false;
}

// Text-mode output streams: each line feed goes out as CR LF.
struct TextStream {
    int fd;
    FILE* stream;
};
static std::vector<TextStream*> text_streams;

static bool write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= size_t(w);
    }
    return true;
}

static ssize_t text_read(void* cookie, char* buf, size_t size) {
    TextStream* t = static_cast<TextStream*>(cookie);
    ssize_t got;
    do got = read(t->fd, buf, size);
    while (got < 0 && errno == EINTR);
    return got;
}

static ssize_t text_write(void* cookie, const char* buf, size_t size) {
    TextStream* t = static_cast<TextStream*>(cookie);
    char out[8192];
    size_t used = 0;
    for (size_t i = 0; i < size; i++) {
        if (used + 2 > sizeof out) {
            if (!write_all(t->fd, out, used)) return 0;
            used = 0;
        }
        if (buf[i] == '\n') out[used++] = '\r';
        out[used++] = buf[i];
    }
    if (!write_all(t->fd, out, used)) return 0;
    return ssize_t(size);
}

static int text_seek(void* cookie, off64_t* offset, int whence) {
    TextStream* t = static_cast<TextStream*>(cookie);
    off_t r = lseek(t->fd, off_t(*offset), whence);
    if (r < 0) return -1;
    *offset = r;
    return 0;
}

static int text_close(void* cookie) {
    TextStream* t = static_cast<TextStream*>(cookie);
    for (size_t i = 0; i < text_streams.size(); i++)
        if (text_streams[i] == t) {
            text_streams.erase(text_streams.begin() + long(i));
            break;
        }
    int r = close(t->fd);
    delete t;
    return r;
}

static FILE* text_stream_on(int fd, const std::string& mode) {
    TextStream* t = new TextStream{fd, nullptr};
    cookie_io_functions_t io{text_read, text_write, text_seek, text_close};
    t->stream = fopencookie(t, mode.c_str(), io);
    if (!t->stream) {
        close(fd);
        delete t;
        return nullptr;
    }
    text_streams.push_back(t);
    return t->stream;
}

int host_stream_handle(FILE* f) {
    if (!f) return -1;
    for (TextStream* t : text_streams)
        if (t->stream == f) return t->fd;
    return fileno(f);
}

FILE* host_open_null(const std::string& mode) { return fopen("/dev/null", (mode + "e").c_str()); }

FILE* host_open_console(const std::string& mode) {
    host_keep_console();
    if (console_fd < 0) return nullptr;
    int fd = fcntl(console_fd, F_DUPFD_CLOEXEC, 3);
    FILE* f = fd < 0 ? nullptr : fdopen(fd, mode.c_str());
    if (!f && fd >= 0) close(fd);
    return f;
}

// A stream's mode as the C library takes it ('x' taken out: only a new file,
// never one already there, for the C library too) and the open flags.
struct OpenMode {
    std::string mode;
    bool exclusive = false;
    int flags = 0;
};

static OpenMode open_mode_of(const std::string& given) {
    OpenMode m;
    m.mode = given;
    for (size_t x; (x = m.mode.find('x')) != std::string::npos;) {
        m.mode.erase(x, 1);
        m.exclusive = true;
    }
    bool plus = m.mode.find('+') != std::string::npos;
    m.flags = O_CLOEXEC | O_NONBLOCK | (plus ? O_RDWR : m.mode[0] == 'r' ? O_RDONLY : O_WRONLY);
    if (m.mode[0] == 'a') m.flags |= O_APPEND;
    return m;
}

// The run's own plain file, kept open since it was made, when it is opened
// again for reading unchanged: at its start, as a fresh open would find it.
// -1 when it is not the one.
static int reuse_kept_file(const std::string& host, const OpenMode& m, bool writing) {
    if (!memo.on || kept_file.fd < 0 || kept_file.host != host || kept_file.changes != memo.changes ||
        (m.mode != "rb" && m.mode != "rb+") || (writing && kept_file.read_only))
        return -1;
    int fd = kept_file.fd;
    kept_file = KeptFile();
    if (lseek(fd, 0, SEEK_SET) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Fails an open: the descriptor closed, errno as given (0: as it stands).
static int refuse(int fd, int e) {
    if (e == 0) e = errno;
    if (fd >= 0) close(fd);
    errno = e;
    return -1;
}

constexpr int NOT_THERE = -2;

// Opens the file found at pl: nothing but a plain file is opened, not even
// for a moment (opening a device node can do something by itself), and it
// is truncated only once it is known to be writable. The descriptor, -1
// with errno set, or NOT_THERE when there is no file to open.
static int open_existing(const char* name, const std::string& host, const Place& pl, PathFacts& facts,
                         const OpenMode& m, bool writing) {
    struct stat st;
    bool link = S_ISLNK(facts.mode) || facts.mode == 0;
    if (link) {
        if (stat_at(pl, st) == 0) facts.mode = st.st_mode;
        // Left as it is: it leads nowhere.
        if (S_ISLNK(facts.mode)) return refuse(-1, m.mode[0] == 'r' ? ENOENT : EACCES);
    }
    if (facts.mode != 0 && !S_ISREG(facts.mode)) return refuse(-1, EACCES);
    if (m.exclusive && facts.mode != 0) return refuse(-1, EEXIST);
    int fd = openat(pl.folder->fd, pl.leaf.c_str(), m.flags | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT) return NOT_THERE;
    if (fd < 0) return refuse(-1, errno == EISDIR || errno == ENXIO || errno == ELOOP ? EACCES : errno);
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (writing && read_only_file(st)) || m.exclusive)
        return refuse(fd, m.exclusive ? EEXIST : EACCES);
    if (!link) remember_name(name, host, st);
    if (m.mode[0] == 'w' && ftruncate(fd, 0) != 0) return refuse(fd, 0);
    return fd;
}

// Makes the new file at pl, only ever a new one, so that a clean-up may
// remove it. During a run it is opened for reading too, and a second
// descriptor of it is kept for the open that sets its stamp.
static int create_new(const char* name, const std::string& host, const Place& pl, const OpenMode& m) {
    if (m.mode[0] == 'r') return refuse(-1, ENOENT);
    if (host_name_refused(name)) return refuse(-1, EACCES);
    int flags = m.flags;
    if (memo.on) flags = (flags & ~O_ACCMODE) | O_RDWR;
    int fd = openat(pl.folder->fd, pl.leaf.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
    if (fd < 0) return -1;
    note_created(host);
    memo.plain_file = host;
    struct stat st;
    bool known = fstat(fd, &st) == 0;
    if (known) remember_name(name, host, st);
    if (memo.on && known) {
        drop_kept_file();
        kept_file.fd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        kept_file.read_only = read_only_file(st);
        if (kept_file.fd >= 0) {
            kept_file.host = host;
            kept_file.changes = memo.changes;
        }
    }
    return fd;
}

// The stream on an open descriptor (closed when that fails).
static FILE* stream_on(int fd, const std::string& mode, bool text, bool writing) {
    if (text && writing) return text_stream_on(fd, mode);
    FILE* f = fdopen(fd, mode.c_str());
    if (!f) refuse(fd, 0);
    return f;
}

FILE* host_open_stream(const char* name, const std::string& mode_given, bool text, bool writing) {
    OpenMode m = open_mode_of(mode_given);
    std::string host;
    PathFacts facts;
    if (map_path(name, host, &facts) != 0) {
        errno = ENOENT;
        return nullptr;
    }
    int fd = reuse_kept_file(host, m, writing);
    if (fd < 0) {
        Place pl;
        bool link = S_ISLNK(facts.mode) || facts.mode == 0;
        if (!place_of(host, pl, !facts.missing && link)) {
            errno = pl.refused ? EACCES : ENOENT;
            return nullptr;
        }
        fd = facts.missing ? NOT_THERE : open_existing(name, host, pl, facts, m, writing);
        if (fd == NOT_THERE) fd = create_new(name, host, pl, m);
        if (fd < 0) return nullptr;
    }
    return stream_on(fd, m.mode, text, writing);
}

bool host_stdout_to_null() {
    int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int r = dup2(fd, 1);
    close(fd);
    return r >= 0;
}

bool host_stdout_to_console() { return console_fd >= 0 && dup2(console_fd, 1) >= 0; }

bool host_stdout_unwatched() {
    struct stat st, null_st;
    if (fstat(1, &st) != 0) return false;
    if (S_ISREG(st.st_mode)) return true;
    return S_ISCHR(st.st_mode) && stat("/dev/null", &null_st) == 0 && null_st.st_rdev == st.st_rdev;
}
