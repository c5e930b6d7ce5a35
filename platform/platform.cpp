// The machine record, low memory and the BIOS tick count, break and exit
// handling, the command interpreter and the host's time conversions.
#include "platform/platform.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/internal.h"

MachineRecord machine;

// ---- low memory -------------------------------------------------------------

static uint32_t linear(uint16_t segment, uint16_t offset) {
    return ((uint32_t(segment) << 4) + offset) % DOS_MEMORY_SIZE;
}

uint8_t* dos_far_pointer(uint16_t segment, uint16_t offset) { return machine.memory + linear(segment, offset); }

static void poke_word(uint32_t at, uint16_t v) {
    machine.memory[at % DOS_MEMORY_SIZE] = uint8_t(v);
    machine.memory[(at + 1) % DOS_MEMORY_SIZE] = uint8_t(v >> 8);
}

static void poke_dword(uint32_t at, uint32_t v) {
    poke_word(at, uint16_t(v));
    poke_word(at + 2, uint16_t(v >> 16));
}

static uint32_t peek_dword_at(uint32_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--) v = (v << 8) | machine.memory[(at + i) % DOS_MEMORY_SIZE];
    return v;
}

// ---- BIOS timer ticks -------------------------------------------------------

constexpr uint32_t TICK_ADDRESS = 0x46C;  // 0040:006C
constexpr uint64_t TICKS_PER_DAY = 0x1800B0;

static uint64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

// The count the BIOS would show now: 1193182/65536 ticks a second.
static uint32_t host_ticks(uint64_t ns) {
    unsigned __int128 t = (unsigned __int128)ns * 1193182u / 65536u / 1000000000u;
    return uint32_t(uint64_t(t % TICKS_PER_DAY));
}

// Brings the tick count in low memory up to date. A caller waiting for the
// count to change reads it in a tight loop, so a read that finds it unchanged
// naps until the next tick is due (a millisecond at most).
static void update_ticks() {
    dos_check_break();
    if (machine.fake_ticks) {
        poke_dword(TICK_ADDRESS, peek_dword_at(TICK_ADDRESS) + 1);
        return;
    }
    static uint32_t last = UINT32_MAX;
    uint64_t now = monotonic_ns();
    uint32_t t = host_ticks(now);
    if (t == last) {
        // Time of the next tick: the first ns whose count differs.
        uint64_t tick_ns = uint64_t((unsigned __int128)(uint64_t(t) + 1) * 65536u * 1000000000u / 1193182u);
        uint64_t day_ns = uint64_t((unsigned __int128)TICKS_PER_DAY * 65536u * 1000000000u / 1193182u);
        uint64_t into_day = now % day_ns;
        uint64_t wait = tick_ns > into_day ? tick_ns - into_day : 0;
        if (wait > 1000000) wait = 1000000;
        if (wait > 0) {
            timespec nap{0, long(wait)};
            nanosleep(&nap, nullptr);
        }
        t = host_ticks(monotonic_ns());
    }
    last = t;
    poke_dword(TICK_ADDRESS, t);
}

static bool touches_ticks(uint32_t at, uint32_t size) { return at < TICK_ADDRESS + 4 && TICK_ADDRESS < at + size; }

uint16_t bios_peek_word(uint16_t segment, uint16_t offset) {
    uint32_t at = linear(segment, offset);
    if (touches_ticks(at, 2)) update_ticks();
    return uint16_t(machine.memory[at] | (machine.memory[(at + 1) % DOS_MEMORY_SIZE] << 8));
}

uint32_t bios_peek_dword(uint16_t segment, uint16_t offset) {
    uint32_t at = linear(segment, offset);
    if (touches_ticks(at, 4)) update_ticks();
    return peek_dword_at(at);
}

// ---- machine start and the environment block -------------------------------

// The path DOS 2.11 leaves behind its own loader: offset 9 of the segment
// (memory size in KiB) * 64 - 56.
static void put_dos211_path(const char* program_path) {
    uint16_t kib = uint16_t(machine.memory[0x413] | (machine.memory[0x414] << 8));
    uint16_t segment = uint16_t(kib * 64 - 56);
    uint32_t at = linear(segment, 9);
    size_t n = strnlen(program_path, 500);
    for (size_t i = 0; i < n; i++) machine.memory[(at + i) % DOS_MEMORY_SIZE] = uint8_t(program_path[i]);
    machine.memory[(at + n) % DOS_MEMORY_SIZE] = 0;
}

void machine_set_environment(const char* const* strings, const char* program_path) {
    uint8_t* env = machine.memory + (uint32_t(DOS_ENV_SEGMENT) << 4);
    memset(env, 0, DOS_ENV_SIZE);
    size_t path_len = strnlen(program_path ? program_path : "", 500);
    // Room for the two NULs, the count word, the path and its NUL.
    size_t limit = DOS_ENV_SIZE - (path_len + 4);
    size_t at = 0;
    for (const char* const* s = strings; s && *s; s++) {
        size_t n = strlen(*s);
        // An empty string would end the block early; a string that does not
        // fit is left out, as DOS leaves out what exceeds the block.
        if (n == 0 || at + n + 1 > limit - 1) continue;
        memcpy(env + at, *s, n + 1);
        at += n + 1;
    }
    if (at == 0) at = 1;  // an empty environment still ends in two NULs
    env[at++] = 0;
    env[at++] = 1;        // string count
    env[at++] = 0;
    if (path_len) memcpy(env + at, program_path, path_len);
    env[at + path_len] = 0;
    machine.env_segment = DOS_ENV_SEGMENT;
    machine.psp_segment = DOS_PSP_SEGMENT;
    poke_word(linear(DOS_PSP_SEGMENT, 0x2C), DOS_ENV_SEGMENT);
    put_dos211_path(program_path ? program_path : "");
}

void machine_start() {
    // Program segment prefix: INT 20h, top of memory, environment, empty tail.
    uint32_t psp = linear(DOS_PSP_SEGMENT, 0);
    memset(machine.memory + psp, 0, 0x100);
    machine.memory[psp] = 0xCD;
    machine.memory[psp + 1] = 0x20;
    poke_word(psp + 2, uint16_t(DOS_MEMORY_KIB * 64));
    machine.memory[psp + 0x81] = '\r';
    poke_word(0x413, DOS_MEMORY_KIB);

    char host_path[PATH_MAX + 1];
    // In-process runs over a self-extractor image (fuzzing) name the file
    // the module is to take for its own.
    ssize_t n = -1;
    if (machine.program_file) {
        n = ssize_t(strnlen(machine.program_file, PATH_MAX));
        memcpy(host_path, machine.program_file, size_t(n));
    } else {
        n = readlink("/proc/self/exe", host_path, PATH_MAX);
    }
    char dos_path[DOS_NAME_BUFFER_SIZE] = "";
    if (n > 0) {
        host_path[n] = 0;
        dos_path_from_host(host_path, dos_path, sizeof dos_path);
    }
    machine_set_environment(environ, dos_path);
    platform_keep_console();
    update_ticks();
}

// ---- break ------------------------------------------------------------------

static volatile sig_atomic_t break_pending = 0;
static void (*break_handler_fn)() = nullptr;

static void on_break_signal(int) { break_pending = 1; }

void dos_set_break_handler(void (*handler)()) {
    break_handler_fn = handler;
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

void dos_restore_break_default() {
    break_handler_fn = nullptr;
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    // Output to a closed pipe still must not end the process before the
    // clean-up has run; the write just fails.
    signal(SIGPIPE, SIG_IGN);
}

void dos_check_break() {
    if (!break_pending) return;
    void (*handler)() = break_handler_fn;
    if (!handler) return;
    break_pending = 0;
    handler();
}

// ---- exit ---------------------------------------------------------------------

static std::vector<void (*)()>& exit_handlers() {
    static std::vector<void (*)()> handlers;
    return handlers;
}

// Handlers run last registered first, each once: a handler that ends the
// program itself goes on with the ones still waiting.
static void run_exit_handlers() {
    auto& h = exit_handlers();
    while (!h.empty()) {
        void (*f)() = h.back();
        h.pop_back();
        f();
    }
}

void dos_atexit(void (*handler)()) {
    static bool hooked = false;
    if (!hooked) {
        // The list must exist before the hook is registered, so that it is
        // destroyed after the hook has run, not before.
        exit_handlers();
        atexit(run_exit_handlers);  // a return from main runs them too
        hooked = true;
    }
    exit_handlers().push_back(handler);
}

void dos_exit(int status) {
    run_exit_handlers();
    if (machine.trap_exit) throw DosExitTrap{status};
    exit(status);
}

// ---- programs -----------------------------------------------------------------

// Starts argv[0] (path search when it has no '/') and waits for it. A failed
// exec is reported back through a close-on-exec pipe, so it gives -1 rather
// than a made-up status.
static int spawn_and_wait(const char* file, char* const* argv) {
    fflush(stdout);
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

int dos_run_command(const char* command) {
    dos_check_break();
    const char* argv[] = {"sh", "-c", command ? command : "", nullptr};
    int status = spawn_and_wait("/bin/sh", const_cast<char* const*>(argv));
    dos_check_break();
    return status;
}

int dos_run_program(const char* const* argv) {
    dos_check_break();
    if (!argv || !argv[0] || !argv[0][0]) return -1;
    int status = spawn_and_wait(argv[0], const_cast<char* const*>(argv));
    dos_check_break();
    return status;
}

// ---- console input ------------------------------------------------------------

int dos_console_getc() {
    for (;;) {
        dos_check_break();
        errno = 0;
        int c = getc(stdin);
        if (c == EOF) {
            if (ferror(stdin) && errno == EINTR) {
                clearerr(stdin);
                continue;
            }
            return EOF;
        }
        if (c == '\r') continue;
        return c;
    }
}

// ---- time ---------------------------------------------------------------------

bool host_local_time(int64_t unix_time, struct tm* out) {
    static bool zone_read = false;
    if (!zone_read) {
        tzset();
        zone_read = true;
    }
    time_t t = time_t(unix_time);
    if (int64_t(t) != unix_time) return false;
    return localtime_r(&t, out) != nullptr;
}

bool host_utc_time(int64_t unix_time, struct tm* out) {
    time_t t = time_t(unix_time);
    if (int64_t(t) != unix_time) return false;
    return gmtime_r(&t, out) != nullptr;
}
