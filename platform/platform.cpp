// The portable DOS machine: the machine record, low memory and the BIOS
// tick count, the environment block, break and exit handling, the programs
// and the console input, over the host interface.
#include "platform/platform.h"

#include <sys/stat.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/host.h"

uint8_t dos_low_memory[DOS_MEMORY_SIZE];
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

// The count the BIOS would show now: 1193182/65536 ticks a second.
__extension__ typedef unsigned __int128 uint128;  // the products need more than 64 bits
static uint32_t host_ticks(uint64_t ns) {
    uint128 t = (uint128)ns * 1193182u / 65536u / 1000000000u;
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
    uint64_t now = host_monotonic_ns();
    uint32_t t = host_ticks(now);
    if (t == last) {
        // Time of the next tick: the first ns whose count differs.
        uint64_t tick_ns = uint64_t((uint128)(uint64_t(t) + 1) * 65536u * 1000000000u / 1193182u);
        uint64_t day_ns = uint64_t((uint128)TICKS_PER_DAY * 65536u * 1000000000u / 1193182u);
        uint64_t into_day = now % day_ns;
        uint64_t wait = tick_ns > into_day ? tick_ns - into_day : 0;
        if (wait > 1000000) wait = 1000000;
        if (wait > 0) host_nap(wait);
        t = host_ticks(host_monotonic_ns());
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

// How much of the environment block an earlier block may have filled: low
// memory starts zeroed, and zeroing the whole 32 KiB again would make a
// start-up touch eight pages it never reads.
static size_t env_filled = 0;

void machine_set_environment(const char* const* strings, const char* program_path) {
    uint8_t* env = machine.memory + (uint32_t(DOS_ENV_SEGMENT) << 4);
    memset(env, 0, env_filled);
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
    env_filled = at + path_len + 1;
    machine.env_segment = DOS_ENV_SEGMENT;
    machine.psp_segment = DOS_PSP_SEGMENT;
    poke_word(linear(DOS_PSP_SEGMENT, 0x2C), DOS_ENV_SEGMENT);
    put_dos211_path(program_path ? program_path : "");
}

// Set once anything meant for the standard output is lost: a failed write,
// or no standard output at all (host_start_run gives a closed one the null
// device, for the files' sake) unless the module itself sends its output to
// NUL then.
static bool output_lost = false;
static bool output_missing = false;

void dos_flush_stdout() {
    if (fflush(stdout) != 0 || ferror(stdout)) output_lost = true;
}

void machine_start() {
    struct stat st;
    if (fstat(1, &st) != 0) output_missing = true;
    host_start_run();
    // Program segment prefix: INT 20h, top of memory, environment, empty tail.
    uint32_t psp = linear(DOS_PSP_SEGMENT, 0);
    memset(machine.memory + psp, 0, 0x100);
    machine.memory[psp] = 0xCD;
    machine.memory[psp + 1] = 0x20;
    poke_word(psp + 2, uint16_t(DOS_MEMORY_KIB * 64));
    machine.memory[psp + 0x81] = '\r';
    poke_word(0x413, DOS_MEMORY_KIB);

    // In-process runs over a self-extractor image (fuzzing) name the file
    // the module is to take for its own.
    std::string host_path = machine.program_file ? std::string(machine.program_file) : host_executable_path();
    char dos_path[DOS_NAME_BUFFER_SIZE] = "";
    if (!host_path.empty()) dos_path_from_host(host_path.c_str(), dos_path, sizeof dos_path);
    machine_set_environment(host_environment(), dos_path);
    host_keep_console();
    update_ticks();
}

// ---- break ------------------------------------------------------------------

static volatile sig_atomic_t break_pending = 0;
static void (*break_handler_fn)() = nullptr;

void machine_reset() {
    machine = MachineRecord();
    memset(dos_low_memory, 0, sizeof dos_low_memory);
    env_filled = 0;
    output_lost = output_missing = false;
    break_pending = 0;
    break_handler_fn = nullptr;
    host_reset();
}

static void note_break() { break_pending = 1; }

void dos_set_break_handler(void (*handler)()) {
    break_handler_fn = handler;
    host_catch_breaks(note_break);
}

void dos_restore_break_default() {
    break_handler_fn = nullptr;
    host_default_breaks();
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
    // A run whose report nobody could see has not succeeded.
    dos_flush_stdout();
    if (output_lost || output_missing) {
        static const char lost[] = "VAVEZA: can't write to the standard output\n";
        fputs(lost, stderr);
        fflush(stderr);
        if (status == 0) status = 1;
        output_lost = output_missing = false;
    }
#if __cpp_exceptions  // the module itself is built without; it never sets trap_exit
    if (machine.trap_exit) throw DosExitTrap{status};
#endif
    fflush(stdout);
    host_before_exit();
    exit(status);
}

// ---- programs -----------------------------------------------------------------

void dos_note_output_to_null() { output_missing = false; }

int dos_run_command(const char* command) {
    dos_check_break();
    dos_flush_stdout();
    int status = host_run_command(command ? command : "");
    dos_check_break();
    return status;
}

int dos_run_program(const char* const* argv) {
    dos_check_break();
    if (!argv || !argv[0] || !argv[0][0]) return -1;
    dos_flush_stdout();
    int status = host_run_program(argv);
    dos_check_break();
    return status;
}

uint64_t dos_random_bits() { return host_random_bits(); }

// ---- time ---------------------------------------------------------------------

bool dos_local_time(int64_t unix_time, struct tm* out) { return host_local_time(unix_time, out); }

bool dos_utc_time(int64_t unix_time, struct tm* out) { return host_utc_time(unix_time, out); }

// ---- console output and input ---------------------------------------------------

void dos_print(const char* text, size_t length) {
    if (length == 0 || host_console_write(text, length)) return;
    fwrite(text, 1, length, stdout);
}

namespace {

// Output of dos_format_plain, cut short (false) when the buffer is full.
struct PlainText {
    char* at;
    char* end;
    bool put(char c) {
        if (at == end) return false;
        *at++ = c;
        return true;
    }
    bool put(const char* text, size_t length, size_t width, bool left, char fill) {
        size_t pad = width > length ? width - length : 0;
        if (size_t(end - at) < length + pad) return false;
        if (!left) at = static_cast<char*>(memset(at, fill, pad)) + pad;
        at = static_cast<char*>(memcpy(at, text, length)) + length;
        if (left) at = static_cast<char*>(memset(at, ' ', pad)) + pad;
        return true;
    }
};

// The digits of v in base 10 or 16, written backwards from `end`.
char* digits_of(unsigned long v, unsigned base, bool upper, char* end) {
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    do {
        *--end = set[v % base];
        v /= base;
    } while (v);
    return end;
}

}  // namespace

// The module's messages use a few plain conversions (%s, %c, %d, %u, %x with
// a width, '-' or '0', 'l'); these cost a fraction of vsnprintf's way, which
// takes anything else. The text is the same either way.
bool dos_format_plain(char* buffer, size_t size, size_t& length, const char* format, va_list values) {
    PlainText out{buffer, buffer + size};
    for (const char* p = format;; ++p) {
        const char* percent = strchr(p, '%');
        if (!percent) percent = p + strlen(p);
        if (!out.put(p, size_t(percent - p), 0, false, ' ')) return false;
        if (!*percent) break;
        p = percent + 1;
        if (*p == '%') {
            if (!out.put('%')) return false;
            continue;
        }
        bool left = false, zero = false;
        for (;; ++p) {
            if (*p == '-') left = true;
            else if (*p == '0') zero = true;
            else break;
        }
        size_t width = 0;
        for (; *p >= '0' && *p <= '9'; ++p) width = width * 10 + size_t(*p - '0');
        if (width > size) return false;
        bool is_long = *p == 'l';
        if (is_long) ++p;
        char number[24];
        char* end = number + sizeof number;
        const char* text;
        size_t text_length;
        bool numeric = false, negative = false;
        if (is_long && (*p == 's' || *p == 'c')) return false;
        switch (*p) {
        case 's':
            text = va_arg(values, const char*);
            if (!text || zero) return false;  // vsnprintf's own reading of these
            text_length = strlen(text);
            break;
        case 'c':
            if (zero) return false;
            number[0] = char(va_arg(values, int));
            text = number;
            text_length = 1;
            break;
        case 'd':
        case 'i': {
            long v = is_long ? va_arg(values, long) : long(va_arg(values, int));
            negative = v < 0;
            text = digits_of(negative ? 0ul - (unsigned long)(v) : (unsigned long)(v), 10, false, end);
            text_length = size_t(end - text);
            numeric = true;
            break;
        }
        case 'u':
        case 'x':
        case 'X': {
            unsigned long v = is_long ? va_arg(values, unsigned long) : va_arg(values, unsigned);
            text = digits_of(v, *p == 'u' ? 10 : 16, *p == 'X', end);
            text_length = size_t(end - text);
            numeric = true;
            break;
        }
        default: return false;
        }
        if (!numeric || !negative) {
            if (!out.put(text, text_length, width, left, zero && !left ? '0' : ' ')) return false;
        } else if (zero && !left) {
            // The sign goes before the zeros.
            if (!out.put('-') || !out.put(text, text_length, width ? width - 1 : 0, false, '0')) return false;
        } else {
            char* signed_text = number + (text - number) - 1;
            *signed_text = '-';
            if (!out.put(signed_text, text_length + 1, width, left, ' ')) return false;
        }
    }
    length = size_t(out.at - buffer);
    return true;
}

void dos_vprintf(const char* format, va_list values) {
    char small[1024];
    // The plain formatter may give up halfway through the values, and
    // vsnprintf is run twice for a long text: each reads its own copy.
    va_list first, second;
    va_copy(first, values);
    va_copy(second, values);
    size_t n = 0;
    bool plain = dos_format_plain(small, sizeof small, n, format, values);
    int r = plain ? 0 : vsnprintf(small, sizeof small, format, first);
    if (!plain && r >= 0) n = size_t(r);
    if (plain || (r >= 0 && n < sizeof small)) {
        dos_print(small, n);
    } else if (r >= 0) {
        std::vector<char> large(n + 1);
        vsnprintf(large.data(), large.size(), format, second);
        dos_print(large.data(), n);
    }
    va_end(first);
    va_end(second);
}

// ---- console input ------------------------------------------------------------

int dos_console_getc() {
    for (;;) {
        dos_check_break();
        int c = host_console_read();
        if (c == HOST_INTERRUPTED) continue;
        if (c == '\r') continue;
        return c;
    }
}
