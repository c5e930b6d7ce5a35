// The POSIX host's handle services: the extended open, close, device
// information and the stamp of an open file.
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/host.h"
#include "platform/host_posix.h"

using namespace posix_host;

// Opened without waiting (a FIFO would block the open until a reader came);
// only a regular file is kept. Closes fd otherwise.
// O_NONBLOCK means nothing for a regular file, so it may stay on.
static bool regular_file_handle(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return false;
    }
    return true;
}

int host_open_handle(const char* name, int access, uint16_t action, uint16_t attributes, int& handle,
                     uint16_t& action_taken) {
    std::string host;
    if (int e = map_path(name, host)) return e;
    if (access > 2) return DOS_INVALID_ACCESS;
    struct stat st;
    Place pl;
    if (!place_of(host, pl, true)) return place_error(pl, host);
    bool exists = stat_at(pl, st) == 0;
    if (exists && S_ISLNK(st.st_mode)) return DOS_ACCESS_DENIED;  // leads nowhere: a create would make its target
    OpenPlan plan;
    int e = host_plan_open(name, exists, exists && S_ISREG(st.st_mode), exists && read_only_file(st), access, action,
                           plan);
    // A missing name: 3 when its folder is missing too.
    if (e == DOS_FILE_NOT_FOUND) return dos_error_of(ENOENT, host);
    if (e) return e;
    int flags = (!plan.write ? O_RDONLY : access == 2 ? O_RDWR : O_WRONLY) | O_CLOEXEC;
    if (plan.truncate) flags |= O_TRUNC;
    if (plan.create) flags |= O_CREAT | O_EXCL;
    int fd = openat(pl.folder->fd, pl.leaf.c_str(), flags | O_NONBLOCK | O_NOFOLLOW, 0666);
    if (fd < 0) return dos_error_of(errno, host);
    if (!regular_file_handle(fd)) return DOS_ACCESS_DENIED;
    if (plan.create) {
        note_created(host);
        memo.plain_file = host;
        if ((attributes & DOS_SETTABLE) != DOS_ARCHIVE) set_attributes(host, attributes & DOS_SETTABLE);
    }
    action_taken = plan.action_taken;
    handle = fd;
    return 0;
}

int host_close_handle(int handle) { return close(handle) != 0 ? DOS_INVALID_HANDLE : 0; }

int host_device_information(int handle, uint16_t& info) {
    int fd = handle;
    struct stat st;
    if (fstat(fd, &st) != 0) return DOS_INVALID_HANDLE;
    if (isatty(fd)) {
        info = 0xD3;  // console: standard input and output, special, device
        struct termios t;
        if (tcgetattr(fd, &t) == 0 && !(t.c_lflag & ICANON)) info |= 0x20;
    } else if (S_ISCHR(st.st_mode)) {
        struct stat null_st;
        bool null_device = stat("/dev/null", &null_st) == 0 && null_st.st_rdev == st.st_rdev;
        info = null_device ? 0xC4 : 0xC0;
    } else {
        info = 0x02;  // a file on drive C:
    }
    return 0;
}

int host_file_time(int handle, int64_t& unix_time) {
    struct stat st;
    if (fstat(handle, &st) != 0) return DOS_INVALID_HANDLE;
    unix_time = int64_t(st.st_mtime);
    return 0;
}

int host_set_file_time(int handle, int64_t unix_time) {
    // A device has no time of its own; the host's node (/dev/null, a
    // terminal) is left as it is.
    struct stat st;
    if (!made_file_stream(handle)) {
        if (fstat(handle, &st) != 0) return DOS_INVALID_HANDLE;
        if (S_ISCHR(st.st_mode)) return 0;
    }
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = time_t(unix_time);
    times[1].tv_nsec = 0;
    if (futimens(handle, times) != 0) return errno == EBADF ? DOS_INVALID_HANDLE : DOS_ACCESS_DENIED;
    return 0;
}
