// The POSIX host's process: start-up, the clock, break signals, child
// programs and the console input.
#include <fcntl.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/host.h"
#include "platform/host_posix.h"

using namespace posix_host;

// ---- start-up and clock ------------------------------------------------------------

void host_start_run() {
    // A closed standard descriptor would be the number the next open gets:
    // the archive or an output file would then receive the messages. Each
    // closed one is taken by the null device before anything is opened.
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int null_fd = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null_fd >= 0 && null_fd != fd) {
            dup2(null_fd, fd);
            close(null_fd);
        }
    }
    // Past a file-size limit (ulimit -f) a write fails with EFBIG, which the
    // module reports as a full disk and cleans up after; the default action
    // would end the process on the spot and leave the partial file behind.
    signal(SIGXFSZ, SIG_IGN);
    reset_tree_memory(true);
}

void host_reset() {
    reset_tree_memory(false);
    forget_console();
}

std::string posix_host::own_executable;

std::string host_executable_path() {
    char path[PATH_MAX + 1];
    // The name the program was started by, with its links resolved, is the
    // file /proc/self/exe names, without the cost of the process's first
    // /proc lookup; /proc is asked when the name no longer leads anywhere.
    if (const char* given = reinterpret_cast<const char*>(getauxval(AT_EXECFN)))
        if (realpath(given, path)) return own_executable = path;
    ssize_t n = readlink("/proc/self/exe", path, PATH_MAX);
    if (n <= 0) return own_executable = std::string();
    return own_executable = std::string(path, size_t(n));
}

const char* const* host_environment() { return environ; }

uint64_t host_monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

void host_nap(uint64_t ns) {
    timespec nap{time_t(ns / 1000000000u), long(ns % 1000000000u)};
    nanosleep(&nap, nullptr);
}

// ---- break ----------------------------------------------------------------------------

static void (*break_noted)() = nullptr;

static void on_break_signal(int) {
    if (break_noted) break_noted();
}

void host_catch_breaks(void (*on_break)()) {
    break_noted = on_break;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_break_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no restart: a console read comes back to check the flag
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // A closed terminal or a reader of the output that went away ends the run
    // like a break, through the clean-up, rather than killing it mid-file.
    sigaction(SIGHUP, &sa, nullptr);
    sigaction(SIGPIPE, &sa, nullptr);
}

void host_default_breaks() {
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    // Output to a closed pipe still must not end the process before the
    // clean-up has run; the write just fails.
    signal(SIGPIPE, SIG_IGN);
}

// ---- programs -------------------------------------------------------------------------

// Starts argv[0] (path search when it has no '/') and waits for it. A failed
// exec is reported back through a close-on-exec pipe, so it gives -1 rather
// than a made-up status.
static int spawn_and_wait(const char* file, char* const* argv) {
    forget_missing_folder();
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0) return -1;
    pid_t pid = fork();
    if (pid < 0) {
        close(pipefd[0]);
        close(pipefd[1]);
        return -1;
    }
    if (pid == 0) {
        close(pipefd[0]);
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        execvp(file, argv);
        int e = errno;
        ssize_t ignored = write(pipefd[1], &e, sizeof e);
        (void)ignored;
        _exit(127);
    }
    close(pipefd[1]);
    int exec_errno = 0;
    ssize_t got;
    do got = read(pipefd[0], &exec_errno, sizeof exec_errno);
    while (got < 0 && errno == EINTR);
    close(pipefd[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (got == sizeof exec_errno) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return -1;
}

int host_run_command(const char* command) {
    const char* argv[] = {"sh", "-c", command, nullptr};
    return spawn_and_wait("/bin/sh", const_cast<char* const*>(argv));
}

int host_run_program(const char* const* argv) { return spawn_and_wait(argv[0], const_cast<char* const*>(argv)); }

uint64_t host_random_bits() {
    // Never blocks: early in a boot a name drawn from less is still unique,
    // it is created exclusively.
    uint64_t bits = 0;
    if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) != ssize_t(sizeof bits)) return 0;
    return bits;
}

// ---- console input ---------------------------------------------------------------------

int host_console_read() {
    forget_missing_folder();
    errno = 0;
    int c = getc(stdin);
    if (c == EOF && ferror(stdin) && errno == EINTR) {
        clearerr(stdin);
        return HOST_INTERRUPTED;
    }
    return c;
}
