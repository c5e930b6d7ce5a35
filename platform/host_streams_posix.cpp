// The POSIX host's streams: files by DOS name (plain files only, never
// waiting on a FIFO or a device), the null device, the console the process
// started with, and text-mode output streams that write CR LF.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// Streams the host runs itself (fopencookie): text-mode output, which
// writes each line feed as CR LF, and the files a run makes. A made file's
// descriptor outlives its stream's close, kept for the open that sets the
// stamp; its streams read and write at a position of their own (pread,
// pwrite), so the stream opened on it again starts at 0 without a seek.
struct posix_host::HostStream {
    int fd = -1;
    FILE* stream = nullptr;
    bool crlf = false;        // line feeds written as CR LF
    bool positioned = false;  // at pos, by pread and pwrite
    int64_t pos = 0;
    bool keep_open = false;   // the close leaves fd open: it is kept_file's
    bool made_file = false;   // a plain file this run made
    // The own program file's read-ahead (see read_program): READ_AHEAD
    // bytes, ahead_length of them the file's from ahead_start.
    char* ahead = nullptr;
    int64_t ahead_start = 0;
    size_t ahead_length = 0;
};
static std::vector<HostStream*> host_streams;

// The record of the last stream closed, for the next one: a run opens and
// closes two streams for every file it makes.
static HostStream* spare_stream = nullptr;

static HostStream* new_host_stream() {
    HostStream* s = spare_stream ? spare_stream : new HostStream;
    spare_stream = nullptr;
    *s = HostStream();
    return s;
}

static void delete_host_stream(HostStream* s) {
    free(s->ahead);
    s->ahead = nullptr;
    if (spare_stream) delete spare_stream;
    spare_stream = s;
}

static bool put_all(HostStream* s, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = s->positioned ? pwrite(s->fd, p, n, off_t(s->pos)) : write(s->fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (s->positioned) s->pos += w;
        p += w;
        n -= size_t(w);
    }
    return true;
}

static ssize_t positioned_read(HostStream* s, char* buf, size_t size) {
    ssize_t got;
    do got = pread(s->fd, buf, size, off_t(s->pos));
    while (got < 0 && errno == EINTR);
    if (got > 0) s->pos += got;
    return got;
}

// The archive stream reads the program file 2,048 bytes at a time, a system
// call each (on a stream of the host's, larger reads come in such pieces
// too); below it the host reads ahead 64 KiB at a time. Only the running
// program's own file, opened for reading alone, reads ahead, and the kernel
// lets no one write to a file while it runs as a program (an open for
// writing fails with ETXTBSY, and so does truncation): what was read ahead
// stays what the file holds. That the file is the running image is asked by
// device and inode, which costs more than a small kit's reads: a file below
// READ_AHEAD_FROM, or any other file (a test's program_file), is read as it
// is asked. Every result stays what a read at the position gives: the
// bytes, a short count only at the end or where the system gave one, the
// errors; the descriptor's own offset is never moved.
constexpr size_t READ_AHEAD = 65536;
constexpr off_t READ_AHEAD_FROM = 1 << 20;

static bool running_image(int fd) {
    struct stat file, image;
    return fstat(fd, &file) == 0 && stat("/proc/self/exe", &image) == 0 && file.st_dev == image.st_dev &&
           file.st_ino == image.st_ino;
}

static ssize_t read_program(HostStream* s, char* buf, size_t size) {
    int64_t from = s->pos - s->ahead_start;
    if (from < 0 || uint64_t(from) >= s->ahead_length) {
        if (size >= READ_AHEAD) return positioned_read(s, buf, size);
        int64_t at = s->pos;
        ssize_t got = positioned_read(s, s->ahead, READ_AHEAD);
        s->pos = at;
        if (got <= 0) {
            s->ahead_length = 0;
            return got;
        }
        s->ahead_start = at;
        s->ahead_length = size_t(got);
        from = 0;
    }
    size_t n = s->ahead_length - size_t(from);
    if (n > size) n = size;
    memcpy(buf, s->ahead + from, n);
    s->pos += int64_t(n);
    return ssize_t(n);
}

static ssize_t stream_read(void* cookie, char* buf, size_t size) {
    HostStream* s = static_cast<HostStream*>(cookie);
    if (s->ahead) return read_program(s, buf, size);
    if (s->positioned) return positioned_read(s, buf, size);
    ssize_t got;
    do got = read(s->fd, buf, size);
    while (got < 0 && errno == EINTR);
    return got;
}

// A failed write gives 0: the stream takes it as an error.
static ssize_t stream_write(void* cookie, const char* buf, size_t size) {
    HostStream* s = static_cast<HostStream*>(cookie);
    if (!s->crlf) return put_all(s, buf, size) ? ssize_t(size) : 0;
    char out[8192];
    size_t used = 0;
    for (size_t i = 0; i < size; i++) {
        if (used + 2 > sizeof out) {
            if (!put_all(s, out, used)) return 0;
            used = 0;
        }
        if (buf[i] == '\n') out[used++] = '\r';
        out[used++] = buf[i];
    }
    if (!put_all(s, out, used)) return 0;
    return ssize_t(size);
}

static int stream_seek(void* cookie, off64_t* offset, int whence) {
    HostStream* s = static_cast<HostStream*>(cookie);
    if (!s->positioned) {
        off_t r = lseek(s->fd, off_t(*offset), whence);
        if (r < 0) return -1;
        *offset = r;
        return 0;
    }
    int64_t base = s->pos;
    if (whence == SEEK_SET) {
        base = 0;
    } else if (whence == SEEK_END) {
        struct stat st;
        if (fstat(s->fd, &st) != 0) return -1;
        base = int64_t(st.st_size);
    }
    if (*offset < 0 && base < -int64_t(*offset)) {
        errno = EINVAL;
        return -1;
    }
    s->pos = base + int64_t(*offset);
    *offset = s->pos;
    return 0;
}

static int stream_close(void* cookie) {
    HostStream* s = static_cast<HostStream*>(cookie);
    for (size_t i = 0; i < host_streams.size(); i++)
        if (host_streams[i] == s) {
            host_streams.erase(host_streams.begin() + long(i));
            break;
        }
    int r = 0;
    if (s->keep_open)
        kept_file.open_stream = nullptr;
    else
        r = close(s->fd);
    delete_host_stream(s);
    return r;
}

// A stream of the host's own on fd (closed when that fails).
static HostStream* host_stream_on(int fd, const std::string& mode, bool crlf, bool positioned) {
    HostStream* s = new_host_stream();
    s->fd = fd;
    s->crlf = crlf;
    s->positioned = positioned;
    cookie_io_functions_t io{stream_read, stream_write, stream_seek, stream_close};
    s->stream = fopencookie(s, mode.c_str(), io);
    if (!s->stream) {
        int e = errno;
        close(fd);
        delete_host_stream(s);
        errno = e;
        return nullptr;
    }
    host_streams.push_back(s);
    return s;
}

void posix_host::drop_kept_file() {
    if (kept_file.open_stream)
        kept_file.open_stream->keep_open = false;  // its close closes the descriptor
    else if (kept_file.fd >= 0)
        close(kept_file.fd);
    kept_file = KeptFile();
}

bool posix_host::made_file_stream(int fd) {
    for (const HostStream* s : host_streams)
        if (s->fd == fd && s->made_file) return true;
    return false;
}

int host_stream_handle(FILE* f) {
    if (!f) return -1;
    for (const HostStream* s : host_streams)
        if (s->stream == f) return s->fd;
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
// again for reading unchanged and no stream is open on it: a stream at its
// start, as a fresh open would find it. Null when it is not the one.
static FILE* reuse_kept_file(const std::string& host, const OpenMode& m, bool writing) {
    if (!memo.on || kept_file.fd < 0 || kept_file.open_stream || kept_file.host != host ||
        kept_file.changes != memo.changes || (m.mode != "rb" && m.mode != "rb+") || (writing && kept_file.read_only))
        return nullptr;
    int fd = kept_file.fd;
    kept_file = KeptFile();
    HostStream* s = host_stream_on(fd, m.mode, false, true);
    if (!s) return nullptr;
    s->made_file = true;
    return s->stream;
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
// remove it. During a run it is opened for reading too, and its descriptor
// is kept for the open that sets its stamp.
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
    // Not one opened for appending: the streams on a kept file write where
    // they are.
    if (memo.on && known && m.mode[0] != 'a') {
        drop_kept_file();
        kept_file.fd = fd;
        kept_file.read_only = read_only_file(st);
        kept_file.host = host;
        kept_file.changes = memo.changes;
    }
    return fd;
}

// The stream on an open descriptor (closed when that fails). A file the run
// made just now and keeps (fd is kept_file's) gets a stream of the host's,
// whose close leaves the descriptor open.
static FILE* stream_on(int fd, const OpenMode& m, bool text, bool writing) {
    bool crlf = text && writing;
    if (memo.on && fd == kept_file.fd) {
        HostStream* s = host_stream_on(fd, m.mode, crlf, true);
        if (!s) {
            kept_file = KeptFile();  // closed with the failed stream
            return nullptr;
        }
        s->made_file = true;
        s->keep_open = true;
        kept_file.open_stream = s;
        return s->stream;
    }
    if (crlf) {
        HostStream* s = host_stream_on(fd, m.mode, true, false);
        return s ? s->stream : nullptr;
    }
    FILE* f = fdopen(fd, m.mode.c_str());
    if (!f) refuse(fd, 0);
    return f;
}

// The host path of an open, twice an entry: a buffer that keeps its room.
static std::string open_host;

FILE* host_open_stream(const char* name, const std::string& mode_given, bool text, bool writing) {
    OpenMode m = open_mode_of(mode_given);
    std::string& host = open_host;
    PathFacts facts;
    if (map_path(name, host, &facts) != 0) {
        errno = ENOENT;
        return nullptr;
    }
    if (FILE* kept = reuse_kept_file(host, m, writing)) return kept;
    Place pl;
    bool link = S_ISLNK(facts.mode) || facts.mode == 0;
    if (!place_of(host, pl, !facts.missing && link)) {
        errno = pl.refused ? EACCES : ENOENT;
        return nullptr;
    }
    int fd = facts.missing ? NOT_THERE : open_existing(name, host, pl, facts, m, writing);
    if (fd == NOT_THERE) fd = create_new(name, host, pl, m);
    if (fd < 0) return nullptr;
    if (m.mode == "rb" && S_ISREG(facts.mode) && facts.st.st_size >= READ_AHEAD_FROM && host == own_executable &&
        fd != kept_file.fd && running_image(fd))
        if (char* ahead = static_cast<char*>(malloc(READ_AHEAD))) {
            HostStream* s = host_stream_on(fd, m.mode, false, true);
            if (!s) {
                free(ahead);
                return nullptr;
            }
            s->ahead = ahead;
            return s->stream;
        }
    return stream_on(fd, m, text, writing);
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
