// DOS paths, attributes, stamps, the INT 21h services and the streams, on a
// POSIX host.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/internal.h"
#include "platform/platform.h"

// Hidden, system and archive have no host bits; they are kept in this
// extended attribute (one byte, DOS bit values) where the host allows it.
// Directories keep their read-only bit there too: under DOS it does not stop
// files being made in them, write permission on the host would.
static const char ATTRIBUTE_XATTR[] = "user.dos_attributes";

// ---- paths -----------------------------------------------------------------

static bool is_separator(char c) { return c == '\\' || c == '/'; }

// Only ASCII letters fold, whatever the locale: bytes from 0x80 up pass unchanged, so accented
// UTF-8 letters match only in the same case.
static char fold(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }

// The loop stops at whichever name ends first, so the last test is what rejects a mere prefix:
// "READ" against "README" leaves b unfinished and gives false.
static bool same_folded(const char* a, const std::string& b) {
    size_t i = 0;
    for (; a[i] && i < b.size(); i++)
        if (fold(a[i]) != fold(b[i])) return false;
    return a[i] == 0 && i == b.size();
}

static std::string host_cwd() {
    char buf[PATH_MAX];
    if (!getcwd(buf, sizeof buf)) return std::string();
    return buf;
}

// The entry of dir whose name matches comp without regard to case (the
// smallest such name, so the choice does not depend on directory order), or
// comp itself when there is none.
static std::string find_folded(const std::string& dir, const std::string& comp) {
    // A directory that cannot be listed is no error here: comp goes back as given, and the host
    // call made later on the path reports the failure.
    DIR* d = opendir(dir.c_str());
    if (!d) return comp;
    std::string best;
    bool found = false;
    while (dirent* e = readdir(d)) {
        // strcmp goes by byte value, so capitals win: of "readme", "Readme" and "README" the last
        // is taken.
        if (same_folded(e->d_name, comp) && (!found || strcmp(e->d_name, best.c_str()) < 0)) {
            best = e->d_name;
            found = true;
        }
    }
    closedir(d);
    return found ? best : comp;
}

// Builds the host path one component at a time, settling the case of each against the directory
// found so far. With only /docs on the host, "C:\Docs\New.txt" starts at "/", becomes "/docs",
// then "/docs/New.txt", since a component with no match is kept as written. The result is 0 or a
// DOS error code; out holds a usable path only with 0.
static int map_path(const char* dos_path, std::string& out) {
    if (!dos_path || !*dos_path) return 3;
    const char* p = dos_path;
    if (p[0] && p[1] == ':') {
        if (fold(p[0]) != 'c') return 15;
        p += 2;
    }
    // A drive letter without a separator after it is relative, so "C:a.txt" is looked up in the
    // current directory and "C:" alone gives that directory itself.
    out.assign(is_separator(*p) ? std::string(1, '/') : host_cwd());
    if (out.empty()) return 3;
    while (*p) {
        while (is_separator(*p)) p++;
        if (!*p) break;
        const char* start = p;
        while (*p && !is_separator(*p)) p++;
        std::string comp(start, size_t(p - start));
        std::string dir = out;
        if (out.back() != '/') out += '/';
        // These are left in the path for the host to resolve, so ".." after a symbolic link means
        // the parent of the link's target. A caller comparing mapped paths as text will meet them
        // unreduced.
        if (comp == "." || comp == "..") {
            out += comp;
            continue;
        }
        struct stat st;
        std::string exact = out + comp;
        // The exact name wins over any variant in case, and the directory is listed only when it
        // is missing. lstat lets a dangling link count as present under its own name.
        if (lstat(exact.c_str(), &st) == 0)
            out = exact;
        else
            out += find_folded(dir, comp);
    }
    // PATH_MAX includes the closing NUL, hence the strict comparison.
    return out.size() < PATH_MAX ? 0 : 3;
}

// Never truncates: a path that does not fit with its NUL gives 3, and host_path is written only on
// success.
int dos_map_path(const char* dos_path, char* host_path, size_t host_size) {
    std::string out;
    int e = map_path(dos_path, out);
    if (e) return e;
    if (out.size() + 1 > host_size) return 3;
    memcpy(host_path, out.c_str(), out.size() + 1);
    return 0;
}

// Tells whether path, mapped to the host, reaches outside directory by way of a symbolic link. The
// mapped texts are compared first; then each component below the directory is looked at in turn,
// and each link among them is resolved and held against the directory's own resolved path. A null
// or empty directory stands for the current one.
bool dos_path_leaves_through_link(const char* directory, const char* path) {
    std::string base_host, host;
    if (directory && *directory) {
        if (map_path(directory, base_host) != 0) return false;
    } else {
        base_host = host_cwd();
    }
    // A name that does not map fails later at its open; nothing is written.
    if (map_path(path, host) != 0) return false;
    // A path whose mapped text does not begin with the directory's counts as leaving before any
    // link is looked at.
    if (host.compare(0, base_host.size(), base_host) != 0) return true;
    // The directory may itself be reached through links, so link targets, which realpath gives in
    // resolved form, have to be compared with its resolved form too.
    char* resolved = realpath(base_host.c_str(), nullptr);
    // No directory yet: everything below it is made fresh.
    if (!resolved) return false;
    std::string base = resolved;
    free(resolved);
    // The closing slash keeps a sibling from passing as a descendant: with base "/data/out", a
    // target "/data/out2/x" does not start with "/data/out/". The root has its slash already.
    std::string inside = base == "/" ? base : base + "/";
    std::string current = base_host;
    // Each pass adds one component to current. From base "/out" and host "/out/a/b", the paths
    // tested are "/out/a" and then "/out/a/b".
    for (size_t p = base_host.size(); p < host.size();) {
        while (p < host.size() && host[p] == '/') p++;
        if (p == host.size()) break;
        size_t end = host.find('/', p);
        if (end == std::string::npos) end = host.size();
        if (current.back() != '/') current += '/';
        current.append(host, p, end - p);
        p = end;
        struct stat st;
        if (lstat(current.c_str(), &st) != 0) return false;  // the rest is made fresh
        if (!S_ISLNK(st.st_mode)) continue;
        char* to = realpath(current.c_str(), nullptr);
        if (!to) return true;  // dangling: a create would make its target
        std::string target = to;
        free(to);
        // A link to the directory itself or to something below it is accepted, and the walk goes
        // on, since a later component may be a link as well.
        if (target != base && target.compare(0, inside.size(), inside) != 0) return true;
    }
    return false;
}

// Works on the text alone, without asking the host whether anything exists: "/home/a/../b/"
// becomes "C:\home\b". Relative names are put behind the current directory first. The root keeps
// its one separator and gives "C:\".
static std::string dos_form_of(const std::string& host_path) {
    std::string p = host_path;
    if (p.empty() || p[0] != '/') p = host_cwd() + "/" + p;
    p = std::filesystem::path(p).lexically_normal().string();
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    std::string d = "C:";
    for (char c : p) d += (c == '/') ? '\\' : c;
    return d;
}

// A null or empty host path gives the current directory. Unlike dos_map_path this cuts a long
// result to fit, still ending it with a NUL.
void dos_path_from_host(const char* host_path, char* dos_path, size_t dos_size) {
    if (dos_size == 0) return;
    std::string d = dos_form_of(host_path ? host_path : "");
    snprintf(dos_path, dos_size, "%s", d.c_str());
}

// ---- errors ------------------------------------------------------------------

static bool parent_is_directory(const std::string& host) {
    size_t slash = host.find_last_of('/');
    // "/x" has the root as its parent, not the empty string that substr would give, and a bare
    // name has the current directory.
    std::string parent = slash == 0 ? "/" : slash == std::string::npos ? "." : host.substr(0, slash);
    struct stat st;
    return stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The DOS error for a failed host call on host: a missing file is 2 when its
// directory exists and 3 when the path to it does not.
static int dos_error_of(int e, const std::string& host) {
    switch (e) {
    case ENOENT: return parent_is_directory(host) ? 2 : 3;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP: return 3;
    case EMFILE:
    case ENFILE: return 4;
    case EBADF: return 6;
    case EEXIST: return 80;
    // What is left, such as EACCES, EROFS or ENOSPC, is reported as access denied.
    default: return 5;
    }
}

// ---- attributes and stamps ------------------------------------------------------

static bool read_only_file(const struct stat& st) { return !S_ISDIR(st.st_mode) && (st.st_mode & 0222) == 0; }

// Joins two sources: the mode bits give directory and a file's read-only bit, the extended
// attribute the rest. A file without that attribute reports archive (0x20), a directory nothing
// more than 0x10. A stored 0x22 on a file of mode 0444 gives 0x23.
static int get_attributes(const std::string& host, uint16_t& attributes) {
    struct stat st;
    if (stat(host.c_str(), &st) != 0) return dos_error_of(errno, host);
    bool dir = S_ISDIR(st.st_mode);
    uint8_t kept = 0;
    // Anything but exactly one byte, including a host without extended attributes, counts as
    // nothing stored.
    bool have = getxattr(host.c_str(), ATTRIBUTE_XATTR, &kept, 1) == 1;
    attributes = dir ? 0x10 : 0;
    if (have)
        attributes |= kept & (dir ? 0x27 : 0x26);
    else if (!dir)
        attributes |= 0x20;
    // For a file the mask above drops a stored read-only bit, so the host's permissions alone
    // decide it.
    if (read_only_file(st)) attributes |= 0x01;
    return 0;
}

// The counterpart of get_attributes: a file's read-only bit becomes its write permission, the
// other bits go to the extended attribute. Setting read-only turns mode 0644 into 0444; clearing
// it under umask 022 gives 0644 again, under umask 002 0664.
static int set_attributes(const std::string& host, uint16_t attributes) {
    struct stat st;
    if (stat(host.c_str(), &st) != 0) return dos_error_of(errno, host);
    bool dir = S_ISDIR(st.st_mode);
    if (!dir) {
        mode_t mode = st.st_mode & 07777;
        if (attributes & 0x01) {
            mode &= mode_t(~0222);
        } else if ((mode & 0222) == 0) {
            // Write permission back for the owner, and for group and others
            // where they may read and the umask allows it.
            mode_t mask = umask(0);
            // The umask can be read only by setting it, so it is put back at once; for that moment
            // the whole process runs without one.
            umask(mask);
            mode |= S_IWUSR | (((mode & 0044) >> 1) & ~mask);
        }
        // An unchanged mode is not written, so a caller who does not own the file gets no error
        // for a change that was not needed.
        if (mode != (st.st_mode & 07777) && chmod(host.c_str(), mode) != 0) return dos_error_of(errno, host);
    }
    uint8_t kept = uint8_t(attributes & (dir ? 0x27 : 0x26));
    uint8_t old = 0;
    bool have = getxattr(host.c_str(), ATTRIBUTE_XATTR, &old, 1) == 1;
    // What get_attributes would report with nothing stored. When that is already the value wanted,
    // no attribute is created.
    uint8_t plain = dir ? 0 : 0x20;
    // A host that cannot keep the bits reports the plain ones; that is no error.
    if (have ? old != kept : kept != plain) setxattr(host.c_str(), ATTRIBUTE_XATTR, &kept, 1, 0);
    return 0;
}

// The date holds years since 1980 in the top 7 bits, then 4 bits of month and 5 of day; the time
// holds 5 bits of hour, 6 of minute and 5 of seconds halved. 2024-03-05 14:30:41 gives 0x5865 and
// 0x73D4, which reads back as 14:30:40.
static void dos_stamp_of(time_t t, uint16_t& date, uint16_t& time_word) {
    struct tm tm;
    if (!host_local_time(int64_t(t), &tm) || tm.tm_year < 80) {
        date = (1 << 5) | 1;  // before 1980: the earliest DOS date
        time_word = 0;
        return;
    }
    // tm_year counts from 1900 and the 7-bit field ends at 80 + 127 = 207, the year 2107. Later
    // times are pinned to the last stamp there is rather than wrapping to 1980.
    if (tm.tm_year > 207) {
        date = uint16_t((127 << 9) | (12 << 5) | 31);
        time_word = uint16_t((23 << 11) | (59 << 5) | 29);
        return;
    }
    date = uint16_t(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
    time_word = uint16_t((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
}

// Fields out of range are not refused; mktime carries them over. A zero date has month -1 and day
// 0 and so comes out as 30 November 1979.
static time_t time_of_dos(uint16_t date, uint16_t time_word) {
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    tm.tm_year = (date >> 9) + 80;
    tm.tm_mon = ((date >> 5) & 15) - 1;
    tm.tm_mday = date & 31;
    tm.tm_hour = time_word >> 11;
    tm.tm_min = (time_word >> 5) & 63;
    tm.tm_sec = (time_word & 31) * 2;
    // Leaves it to mktime to find whether summer time applied on that date, which a DOS stamp does
    // not record.
    tm.tm_isdst = -1;
    return mktime(&tm);
}

// ---- INT 21h ---------------------------------------------------------------------

static char* far_pointer(char* segment, uint16_t offset) {
    // Segments are host pointers here; a null one stands for the start of the machine's own
    // memory.
    return (segment ? segment : reinterpret_cast<char*>(machine.memory)) + offset;
}

// Touches only the carry and AX. Handlers put their results in the other registers themselves, as
// succeed sets nothing but the carry.
static void fail(DosRegisters& r, int code) {
    r.carry = 1;
    r.ax = uint16_t(code);
}

static void succeed(DosRegisters& r) { r.carry = 0; }

// Maps the name at a far pointer; on failure sets the registers and gives false.
static bool map_name(DosRegisters& r, const char* name, std::string& host) {
    int e = map_path(name, host);
    if (e) fail(r, e);
    return e == 0;
}

// Copies a result name to a caller's buffer of DOS_NAME_BUFFER_SIZE bytes.
static bool put_name(DosRegisters& r, char* buffer, const std::string& name) {
    if (name.size() + 1 > DOS_NAME_BUFFER_SIZE) {
        fail(r, 3);
        return false;
    }
    memcpy(buffer, name.c_str(), name.size() + 1);
    return true;
}

// Matches the bare name in any case, with or without one colon: "con" and "CON:" do, "CON.TXT" and
// "C:\CON" do not. A shorter name ends the loop at its NUL, which differs from every letter of the
// device.
static bool is_device(const char* name, const char* device) {
    size_t n = strlen(device);
    for (size_t i = 0; i < n; i++)
        if (fold(name[i]) != fold(device[i])) return false;
    return name[n] == 0 || (name[n] == ':' && name[n + 1] == 0);
}

// The streams take NUL and CON for the devices; the name services must not
// touch a host file of that name instead (the clean-up after an entry
// written to CON would delete it).
static bool names_device(const char* name) { return is_device(name, "NUL") || is_device(name, "CON"); }

static void make_directory(DosRegisters& r, const char* name) {
    std::string host;
    if (!map_name(r, name, host)) return;
    if (mkdir(host.c_str(), 0777) != 0) {
        int e = errno;
        // A name already taken is access denied (5) for this call, not the "file exists" (80) that
        // dos_error_of would give.
        fail(r, e == EEXIST ? 5 : dos_error_of(e, host));
        return;
    }
    succeed(r);
}

static void delete_file(DosRegisters& r, const char* name) {
    if (names_device(name)) return fail(r, 5);
    std::string host;
    if (!map_name(r, name, host)) return;
    struct stat st;
    // lstat looks at the link, not its target: a symbolic link is removed even when it points at a
    // directory or a read-only file, and the target stays.
    if (lstat(host.c_str(), &st) != 0) return fail(r, dos_error_of(errno, host));
    // DOS deletes neither directories nor read-only files.
    if (S_ISDIR(st.st_mode) || (!S_ISLNK(st.st_mode) && read_only_file(st))) return fail(r, 5);
    if (unlink(host.c_str()) != 0) return fail(r, dos_error_of(errno, host));
    succeed(r);
}

static void attributes_call(DosRegisters& r, const char* name, bool set) {
    std::string host;
    if (!map_name(r, name, host)) return;
    if (set) {
        // Only setting is refused for a device name; a query goes on to the host path of that
        // name.
        if (names_device(name)) return fail(r, 5);
        int e = set_attributes(host, r.cx);
        if (e) return fail(r, e);
    } else {
        uint16_t a = 0;
        int e = get_attributes(host, a);
        if (e) return fail(r, e);
        r.cx = a;
    }
    succeed(r);
}

static void device_information(DosRegisters& r) {
    // DOS handles are the host's descriptors: the number extended_open or dos_file_handle gives
    // out is used as it is.
    int fd = r.bx;
    struct stat st;
    if (fstat(fd, &st) != 0) return fail(r, 6);
    uint16_t info;
    bool tty = isatty(fd);
    if (tty) {
        info = 0xD3;  // console: standard input and output, special, device
        struct termios t;
        // Bit 5 marks a handle in raw mode, which on the host is a terminal with line editing off.
        if (tcgetattr(fd, &t) == 0 && !(t.c_lflag & ICANON)) info |= 0x20;
    } else if (S_ISCHR(st.st_mode)) {
        struct stat null_st;
        // Comparing device numbers recognises the null device under whatever path it was opened.
        // Bit 2 marks it, which makes 0xC4 of 0xC0.
        bool null_device = stat("/dev/null", &null_st) == 0 && null_st.st_rdev == st.st_rdev;
        info = null_device ? 0xC4 : 0xC0;
    } else {
        info = 0x02;  // a file on drive C:
    }
    if (fd == 0 && machine.raw_console) info |= 0xA0;
    r.dx = info;
    r.ax = info;
    succeed(r);
}

// AL chooses: 0 reads the modification time into CX (time) and DX (date), 1 sets it from the same
// registers.
static void file_time(DosRegisters& r) {
    int fd = r.bx;
    uint8_t al = uint8_t(r.ax);
    if (al == 0) {
        struct stat st;
        if (fstat(fd, &st) != 0) return fail(r, 6);
        uint16_t date, time_word;
        dos_stamp_of(st.st_mtime, date, time_word);
        r.cx = time_word;
        r.dx = date;
        return succeed(r);
    }
    if (al == 1) {
        // A device has no time of its own; the host's node (/dev/null, a
        // terminal) is left as it is.
        struct stat st;
        if (fstat(fd, &st) != 0) return fail(r, 6);
        if (S_ISCHR(st.st_mode)) return succeed(r);
        struct timespec times[2];
        times[0].tv_sec = 0;
        // Leaves the access time as it was; DOS passes only the one stamp.
        times[0].tv_nsec = UTIME_OMIT;
        times[1].tv_sec = time_of_dos(r.dx, r.cx);
        times[1].tv_nsec = 0;
        if (futimens(fd, times) != 0) return fail(r, errno == EBADF ? 6 : 5);
        return succeed(r);
    }
    fail(r, 1);
}

static bool drive_c_root(const char* name) {
    return name && (name[0] == 'C' || name[0] == 'c') && name[1] == ':' && (name[2] == 0 || (is_separator(name[2]) && name[3] == 0));
}

static void volume_information(DosRegisters& r) {
    const char* root = far_pointer(r.ds, r.dx);
    // A name with a colon in second place gives "invalid drive" here, anything else "path not
    // found".
    if (!drive_c_root(root)) return fail(r, root && root[0] && root[1] == ':' ? 15 : 3);
    // Five bytes with the NUL, written only when the caller gave a buffer and CX says that it
    // holds them.
    if (r.es && r.cx >= 5) memcpy(far_pointer(r.es, r.di), "VFAT", 5);
    r.bx = 0x4002;  // long names, case kept
    r.cx = 255;
    r.dx = 260;
    succeed(r);
}

static void true_name(DosRegisters& r) {
    uint8_t cl = uint8_t(r.cx);
    if (cl > 2) return fail(r, 1);
    std::string host;
    if (!map_name(r, far_pointer(r.ds, r.si), host)) return;
    struct stat st;
    // CL 0 only puts a name in full form, so the file need not exist; 1 and 2 ask for the name of
    // an existing one.
    if (cl != 0 && lstat(host.c_str(), &st) != 0) return fail(r, dos_error_of(errno, host));
    // Host names serve as their own short alias.
    if (put_name(r, far_pointer(r.es, r.di), dos_form_of(host))) {
        r.ax = 0;
        succeed(r);
    }
}

// The low bits of BX give the access and DX says what to do: its low digit for a file that exists
// (0 fails, 2 empties it), 0x10 to create one that does not. DX 0x12 thus means "create or
// replace". CX goes in as attributes and comes back as the action taken: 1 opened, 2 created, 3
// replaced.
static void extended_open(DosRegisters& r) {
    std::string host;
    if (!map_name(r, far_pointer(r.ds, r.si), host)) return;
    int access = r.bx & 7;
    if (access > 2) return fail(r, 12);
    int flags = (access == 0 ? O_RDONLY : access == 1 ? O_WRONLY : O_RDWR) | O_CLOEXEC;
    struct stat st;
    bool exists = stat(host.c_str(), &st) == 0;
    uint16_t action_taken;
    if (exists) {
        if (S_ISDIR(st.st_mode)) return fail(r, 5);
        uint16_t when_present = r.dx & 0x0F;
        if (when_present == 0) return fail(r, 80);
        if (when_present == 2) {
            flags |= O_TRUNC;
            // POSIX leaves O_TRUNC with read-only access undefined, so such a call gets a
            // write-only handle. The read-only test below must come after this, as it goes by the
            // final access.
            if (access == 0) flags = (flags & ~O_ACCMODE) | O_WRONLY;
        }
        // Tested here because the host would let a privileged user open such a file for writing.
        if ((flags & O_ACCMODE) != O_RDONLY && read_only_file(st)) return fail(r, 5);
        action_taken = when_present == 2 ? 3 : 1;
    } else {
        if (!(r.dx & 0x10)) return fail(r, dos_error_of(ENOENT, host));
        // With O_EXCL a file that appears after the stat above makes the open fail with 80, so
        // action 2 is reported only for a file really created.
        flags |= O_CREAT | O_EXCL;
        action_taken = 2;
    }
    int fd = open(host.c_str(), flags, 0666);
    if (fd < 0) return fail(r, dos_error_of(errno, host));
    // A new file already reports plain archive (0x20), so only other values are stored. As the
    // file is open by now, making it read-only does not take write access from this handle.
    if (action_taken == 2 && (r.cx & 0x27) != 0x20) set_attributes(host, r.cx & 0x27);
    r.ax = uint16_t(fd);
    r.cx = action_taken;
    succeed(r);
}

static void long_name_call(DosRegisters& r) {
    // The same answer as for an unknown function, by which a caller can tell to fall back on the
    // older calls.
    if (machine.dos_major < 7 || !machine.long_name_services) return fail(r, 0x7100);
    switch (r.ax) {
    case 0x7139: return make_directory(r, far_pointer(r.ds, r.dx));
    case 0x7141: return delete_file(r, far_pointer(r.ds, r.dx));
    case 0x7143: {
        uint8_t bl = uint8_t(r.bx);
        if (bl > 1) return fail(r, 1);
        return attributes_call(r, far_pointer(r.ds, r.dx), bl == 1);
    }
    case 0x7160: return true_name(r);
    case 0x716C: return extended_open(r);
    case 0x71A0: return volume_information(r);
    default: return fail(r, 0x7100);
    }
}

// AH selects the service. Each path ends in succeed or fail, so the carry is set or cleared on
// return whatever the caller passed in.
void dos_int21(DosRegisters& r) {
    dos_check_break();
    uint8_t ah = uint8_t(r.ax >> 8);
    switch (ah) {
    case 0x19:
        // AL counts drives from A = 0, so C is 2; AH keeps the function number.
        r.ax = 0x1902;  // drive C:
        return succeed(r);
    case 0x30:
        // Major version in AL, minor in AH: 7.10 is returned as 0x0A07.
        r.ax = uint16_t(machine.dos_major | (machine.dos_minor << 8));
        r.bx = 0;
        r.cx = 0;
        return succeed(r);
    case 0x39: return make_directory(r, far_pointer(r.ds, r.dx));
    case 0x3B: {
        std::string host;
        if (!map_name(r, far_pointer(r.ds, r.dx), host)) return;
        // This moves the whole host process, and that is what makes later relative names resolve
        // there, since map_path starts from host_cwd.
        if (chdir(host.c_str()) != 0) return fail(r, errno == EACCES ? 5 : 3);
        return succeed(r);
    }
    case 0x3E:
        if (close(r.bx) != 0) return fail(r, 6);
        return succeed(r);
    case 0x41: return delete_file(r, far_pointer(r.ds, r.dx));
    case 0x43:
        if (uint8_t(r.ax) > 1) return fail(r, 1);
        return attributes_call(r, far_pointer(r.ds, r.dx), uint8_t(r.ax) == 1);
    case 0x44:
        if (uint8_t(r.ax) != 0) return fail(r, 1);
        return device_information(r);
    case 0x47: {
        uint8_t drive = uint8_t(r.dx);
        // This call counts drives from 1 with 0 for the current one, so C is 3 here and not 2.
        if (drive != 0 && drive != 3) return fail(r, 15);
        std::string cwd = host_cwd();
        if (cwd.empty()) return fail(r, 3);
        // The current directory is absolute, so the three characters are always there; at the root
        // the result is an empty string.
        std::string d = dos_form_of(cwd).substr(3);  // without "C:\"
        if (put_name(r, far_pointer(r.ds, r.si), d)) {
            r.ax = 0x0100;
            succeed(r);
        }
        return;
    }
    case 0x57: return file_time(r);
    case 0x62:
        r.bx = machine.psp_segment;
        return succeed(r);
    case 0x71: return long_name_call(r);
    default: return fail(r, 1);
    }
}

// ---- streams -----------------------------------------------------------------

static int console_fd = -1;

// Has to run before standard output is redirected, as it saves whatever descriptor 1 is at the
// first call. Later calls do nothing, even when the first one failed and left console_fd at -1.
void platform_keep_console() {
    static bool kept = false;
    if (kept) return;
    kept = true;
    console_fd = fcntl(1, F_DUPFD_CLOEXEC, 10);
}

// Text-mode output streams: each line feed goes out as CR LF.
struct TextStream {
    int fd;
    // Lets dos_file_handle find the descriptor, which fileno cannot give for a stream made by
    // fopencookie.
    FILE* stream;
};
static std::vector<TextStream*> text_streams;

// Carries on after short writes and interrupted calls. False means that an unknown part of the
// data may have gone out already.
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

// Reports the caller's byte count, not the larger one written: "a\nb" puts out four bytes and
// returns 3. A failure returns 0, because a cookie write function must not give a negative value.
static ssize_t text_write(void* cookie, const char* buf, size_t size) {
    TextStream* t = static_cast<TextStream*>(cookie);
    char out[8192];
    size_t used = 0;
    for (size_t i = 0; i < size; i++) {
        // One input byte can become two, so room for a pair is made before each.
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

// Positions count the bytes in the file, carriage returns included, so they run ahead of the
// characters the program wrote.
static int text_seek(void* cookie, off64_t* offset, int whence) {
    TextStream* t = static_cast<TextStream*>(cookie);
    off_t r = lseek(t->fd, off_t(*offset), whence);
    if (r < 0) return -1;
    *offset = r;
    return 0;
}

// Runs from fclose. The entry leaves the list before t is freed, so that dos_file_handle never
// looks at a freed one.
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

static FILE* open_text_stream(const std::string& host, const std::string& mode) {
    bool plus = mode.find('+') != std::string::npos;
    int flags = O_CLOEXEC;
    switch (mode[0]) {
    case 'r': flags |= O_RDWR; break;  // only "r+" comes here
    case 'w': flags |= (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC; break;
    default: flags |= (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND; break;
    }
    int fd = open(host.c_str(), flags, 0666);
    if (fd < 0) return nullptr;
    TextStream* t = new TextStream{fd, nullptr};
    cookie_io_functions_t io{text_read, text_write, text_seek, text_close};
    t->stream = fopencookie(t, mode.c_str(), io);
    // Without a stream nothing will ever call text_close, so the descriptor and the record are
    // released here.
    if (!t->stream) {
        close(fd);
        delete t;
        return nullptr;
    }
    text_streams.push_back(t);
    return t->stream;
}

int dos_file_handle(FILE* f) {
    if (!f) return -1;
    for (TextStream* t : text_streams)
        if (t->stream == f) return t->fd;
    return fileno(f);
}

FILE* dos_fopen(const char* dos_path, const char* mode) {
    dos_check_break();
    if (!dos_path || !mode || !strchr("rwa", mode[0])) {
        errno = EINVAL;
        return nullptr;
    }
    std::string m;
    // The host's fopen does not know "t"; text is assumed below unless "b" is given.
    for (const char* c = mode; *c; c++)
        if (*c != 't') m += *c;
    bool writing = m[0] != 'r' || m.find('+') != std::string::npos;
    bool text = m.find('b') == std::string::npos;
    if (is_device(dos_path, "NUL")) return fopen("/dev/null", (m + "e").c_str());
    if (is_device(dos_path, "CON")) {
        platform_keep_console();
        if (console_fd < 0) return nullptr;
        // A duplicate of its own for each stream, so that closing one leaves the saved console
        // open for the next. It leads there even while standard output is redirected.
        int fd = fcntl(console_fd, F_DUPFD_CLOEXEC, 3);
        FILE* f = fd < 0 ? nullptr : fdopen(fd, m.c_str());
        if (!f && fd >= 0) close(fd);
        return f;
    }
    std::string host;
    if (map_path(dos_path, host) != 0) {
        errno = ENOENT;
        return nullptr;
    }
    struct stat st;
    if (stat(host.c_str(), &st) == 0) {
        // The host would open a directory for reading, and a privileged user could write a
        // read-only file; both are refused here as under DOS.
        if (S_ISDIR(st.st_mode) || (writing && read_only_file(st))) {
            errno = EACCES;
            return nullptr;
        }
    }
    // Only writing needs the line-end conversion. Text opened for reading alone is an ordinary
    // stream and delivers carriage returns as they stand.
    if (text && writing) return open_text_stream(host, m);
    return fopen(host.c_str(), (m + "e").c_str());
}

// Keeps the stdout object and exchanges descriptor 1 beneath it, so pointers to the stream held
// elsewhere stay valid. Only NUL and CON are accepted; any other name gives null and leaves the
// output where it was.
FILE* dos_freopen_stdout(const char* device) {
    dos_check_break();
    if (!device) return nullptr;
    platform_keep_console();
    // Buffered text belongs to the old target and would otherwise come out at the new one.
    fflush(stdout);
    if (is_device(device, "NUL")) {
        int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (fd < 0) return nullptr;
        int r = dup2(fd, 1);
        close(fd);
        if (r < 0) return nullptr;
    } else if (is_device(device, "CON")) {
        if (console_fd < 0 || dup2(console_fd, 1) < 0) return nullptr;
    } else {
        return nullptr;
    }
    clearerr(stdout);
    return stdout;
}
