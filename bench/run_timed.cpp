// Runs one command and prints what it cost: wall seconds, CPU seconds (user
// plus system), user seconds, system seconds and the peak resident set in
// kB, from the kernel's accounting of the finished child (microsecond steps,
// where /usr/bin/time gives hundredths).
// Usage: run_timed [-i IN] [-o OUT] COMMAND [ARG...]   (IN/OUT default /dev/null)
// Exit status: the command's, or 127 when it cannot start.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    const char* in = "/dev/null";
    const char* out = "/dev/null";
    int a = 1;
    for (; a + 1 < argc; a += 2) {
        if (strcmp(argv[a], "-i") == 0) in = argv[a + 1];
        else if (strcmp(argv[a], "-o") == 0) out = argv[a + 1];
        else break;
    }
    if (a >= argc) {
        fprintf(stderr, "usage: run_timed [-i IN] [-o OUT] COMMAND [ARG...]\n");
        return 2;
    }
    timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    const pid_t pid = fork();
    if (pid < 0) {
        perror("fork");
        return 127;
    }
    if (pid == 0) {
        int fi = open(in, O_RDONLY);
        int fo = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fi < 0 || fo < 0 || dup2(fi, 0) < 0 || dup2(fo, 1) < 0) _exit(127);
        close(fi);
        close(fo);
        execvp(argv[a], argv + a);
        _exit(127);
    }
    int status = 0;
    rusage ru{};
    if (wait4(pid, &status, 0, &ru) < 0) {
        perror("wait4");
        return 127;
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    const double wall = double(t1.tv_sec - t0.tv_sec) + double(t1.tv_nsec - t0.tv_nsec) / 1e9;
    const double user = double(ru.ru_utime.tv_sec) + double(ru.ru_utime.tv_usec) / 1e6;
    const double sys = double(ru.ru_stime.tv_sec) + double(ru.ru_stime.tv_usec) / 1e6;
    printf("%.6f %.6f %.6f %.6f %ld\n", wall, user + sys, user, sys, ru.ru_maxrss);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
