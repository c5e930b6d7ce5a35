// The Windows host's process: start-up, the clock, console control events,
// child programs, the console's input and output and the key that closes
// its window.
#include "platform/host_win32.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/host_text.h"

using namespace win32_host;

// ---- start-up and clock ------------------------------------------------------------

void host_start_run() {
    // A closed standard handle would be the number the next open gets: the
    // archive or an output file would then receive the messages. Each one
    // closed is taken by the null device before anything is opened. Windows
    // has no file-size signal, and its names are found without regard to
    // case by the file system itself: there is no listing to keep.
    for (int fd = 0; fd <= 2; fd++) {
        intptr_t h = _get_osfhandle(fd);
        if (h != -1 && h != -2) continue;  // -2: a stream with no handle behind it
        int null_fd = _wopen(L"NUL", (fd == 0 ? _O_RDONLY : _O_WRONLY) | _O_BINARY);
        if (null_fd >= 0 && null_fd != fd) {
            _dup2(null_fd, fd);
            _close(null_fd);
        }
    }
}

void host_reset() {
    forget_target();
    forget_console();
}

std::string host_executable_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buffer.data(), DWORD(buffer.size()));
        if (n == 0) return std::string();
        if (n < buffer.size()) {
            buffer.resize(n);
            return narrow(buffer);
        }
        if (buffer.size() >= 32768) return std::string();
        buffer.resize(buffer.size() * 2);
    }
}

const char* const* host_environment() {
    static std::vector<std::string> strings;
    static std::vector<const char*> pointers;
    if (pointers.empty()) {
        wchar_t* block = GetEnvironmentStringsW();
        // Entries beginning with '=' are the per-drive current directories.
        for (const wchar_t* p = block; p && *p; p += wcslen(p) + 1)
            if (*p != L'=') strings.push_back(narrow(p));
        if (block) FreeEnvironmentStringsW(block);
        for (const std::string& s : strings) pointers.push_back(s.c_str());
        pointers.push_back(nullptr);
    }
    return pointers.data();
}

uint64_t host_monotonic_ns() {
    static LARGE_INTEGER frequency = {};
    if (frequency.QuadPart == 0) QueryPerformanceFrequency(&frequency);
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    uint64_t f = uint64_t(frequency.QuadPart);
    uint64_t c = uint64_t(now.QuadPart);
    return c / f * 1000000000u + c % f * 1000000000u / f;
}

void host_nap(uint64_t ns) { Sleep(DWORD(ns / 1000000u)); }

// ---- break -------------------------------------------------------------------------

static volatile LONG break_seen = 0;
// Set for good: a program a break or a closed window ends waits for no key.
static volatile LONG ended_by_break = 0;
static void (*volatile break_noted)() = nullptr;

// Runs on a thread of its own: it only raises the flag the service calls check.
static BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
        InterlockedExchange(&break_seen, 1);
        InterlockedExchange(&ended_by_break, 1);
        if (break_noted) break_noted();
        if (event == CTRL_CLOSE_EVENT) {
            // The process ends when this returns: give the main thread the
            // time Windows allows to reach a service call and clean up.
            Sleep(4000);
        }
        return TRUE;
    default: return FALSE;
    }
}

void host_catch_breaks(void (*on_break)()) {
    break_noted = on_break;
    static bool installed = false;
    if (!installed) SetConsoleCtrlHandler(on_console_event, TRUE);
    installed = true;
}

void host_default_breaks() {
    SetConsoleCtrlHandler(on_console_event, FALSE);
    SetConsoleCtrlHandler(nullptr, FALSE);  // a Ctrl-C ends the process again
}

// ---- programs ---------------------------------------------------------------------

using vaveza::win32::append_quoted;

static int start_and_wait(const std::wstring& application, std::wstring line) {
    STARTUPINFOW si;
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    PROCESS_INFORMATION pi;
    if (!CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
        return -1;
    CloseHandle(pi.hThread);
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    bool got = GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    return got ? int(code) : -1;
}

static std::wstring command_interpreter() {
    wchar_t system[MAX_PATH];
    UINT n = GetSystemDirectoryW(system, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return L"cmd.exe";
    return std::wstring(system, n) + L"\\cmd.exe";
}

int host_run_command(const char* command) {
    std::wstring cmd = command_interpreter();
    // /d: no AutoRun commands of the user's registry; /s: only the outer
    // quotes added here are taken off, the command stays as typed.
    std::wstring line = L"cmd.exe /d /s /c \"" + wide(command) + L"\"";
    return start_and_wait(cmd, line);
}

static bool ends_with_folded(const std::wstring& text, const wchar_t* tail) {
    size_t n = wcslen(tail);
    return text.size() >= n && same_folded(text.substr(text.size() - n), tail);
}

int host_run_program(const char* const* argv) {
    // The current folder holds what was just extracted; it is searched last.
    static bool safe_mode = false;
    if (!safe_mode) SetSearchPathMode(BASE_SEARCH_PATH_ENABLE_SAFE_SEARCHMODE | BASE_SEARCH_PATH_PERMANENT);
    safe_mode = true;
    std::wstring name = wide(argv[0]);
    std::wstring found(32768, L'\0');
    DWORD n = SearchPathW(nullptr, name.c_str(), L".exe", DWORD(found.size()), found.data(), nullptr);
    if (n == 0 || n >= found.size()) return -1;
    found.resize(n);
    // A batch file would be run by cmd.exe, which reads its command line
    // with rules of its own: names from the archive must not meet them.
    if (ends_with_folded(found, L".bat") || ends_with_folded(found, L".cmd")) return -1;
    std::wstring line;
    for (const char* const* a = argv; *a; ++a) {
        if (a != argv) line += L' ';
        append_quoted(line, wide(*a));
    }
    return start_and_wait(found, line);
}

uint64_t host_random_bits() {
    try {
        std::random_device device;
        return (uint64_t(device()) << 32) ^ device();
    } catch (...) {
        return 0;
    }
}

// ---- console input -------------------------------------------------------------------

// A console's line as the runtime would read it, but in UTF-16 and then in
// the module's UTF-8: the narrow read would give the console's code page.
static std::string console_line;
static size_t console_next = 0;

static bool read_console_line(HANDLE in) {
    console_line.clear();
    console_next = 0;
    wchar_t buffer[1024];
    DWORD got = 0;
    if (!ReadConsoleW(in, buffer, DWORD(sizeof buffer / sizeof buffer[0] - 1), &got, nullptr) || got == 0) return false;
    // A surrogate pair split by the buffer's end is read whole.
    if (buffer[got - 1] >= 0xD800 && buffer[got - 1] <= 0xDBFF) {
        DWORD more = 0;
        if (ReadConsoleW(in, buffer + got, 1, &more, nullptr)) got += more;
    }
    console_line = utf8_of_utf16(reinterpret_cast<const char16_t*>(buffer), got);
    return true;
}

static bool interrupted_read(bool console) {
    // A Ctrl-C cuts a console read short; the event's thread may run just
    // after the read returns.
    if (console) {
        for (int i = 0; i < 50 && !break_seen; i++) Sleep(2);
    }
    return InterlockedExchange(&break_seen, 0) != 0;
}

int host_console_read() {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode;
    if (GetConsoleMode(in, &mode)) {
        if (console_next < console_line.size()) return uint8_t(console_line[console_next++]);
        fflush(stdout);
        if (read_console_line(in)) return uint8_t(console_line[console_next++]);
        if (interrupted_read(true)) return HOST_INTERRUPTED;
        return EOF;
    }
    int c = getc(stdin);
    if (c != EOF) return c;
    if (interrupted_read(false)) {
        clearerr(stdin);
        return HOST_INTERRUPTED;
    }
    return EOF;
}

// ---- console output and the closing key --------------------------------------------

static bool wrote_to_console = false;

static HANDLE console_output() {
    HANDLE h = os_handle(1);
    DWORD mode;
    return h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) ? h : INVALID_HANDLE_VALUE;
}

// Bytes that are not UTF-8 come from a DOS archive: the OEM code page's.
static char16_t oem_character(uint8_t b) {
    wchar_t w = L'?';
    char c = char(b);
    MultiByteToWideChar(dos_code_page(), 0, &c, 1, &w, 1);
    return char16_t(w);
}

bool host_console_write(const char* text, size_t length) {
    HANDLE h = console_output();
    if (h == INVALID_HANDLE_VALUE) return false;
    fflush(stdout);
    wrote_to_console = true;
    std::u16string w = utf16_of_utf8(text, length, oem_character);
    const wchar_t* p = reinterpret_cast<const wchar_t*>(w.data());
    size_t left = w.size();
    while (left > 0) {
        DWORD part = DWORD(left > 16384 ? 16384 : left);
        DWORD written = 0;
        if (!WriteConsoleW(h, p, part, &written, nullptr) || written == 0) {
            // A console that takes no UTF-16 at all gets the bytes, as before.
            if (left == w.size()) return false;
            break;
        }
        p += written;
        left -= written;
    }
    return true;
}

static bool modifier_key(WORD key) {
    return key == VK_SHIFT || key == VK_CONTROL || key == VK_MENU || key == VK_CAPITAL || key == VK_NUMLOCK ||
           key == VK_SCROLL || key == VK_LWIN || key == VK_RWIN;
}

void host_before_exit() {
    HANDLE out = console_output();
    DWORD list[2];
    DWORD processes = out == INVALID_HANDLE_VALUE ? 0 : GetConsoleProcessList(list, 2);
    if (!console_wait_wanted(unsigned(processes), out != INVALID_HANDLE_VALUE, wrote_to_console, ended_by_break != 0))
        return;
    // The console's own input, whatever the standard input was given.
    HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
    if (in == INVALID_HANDLE_VALUE) return;
    static const wchar_t prompt[] = L"\r\nPress any key to close this window.";
    DWORD written;
    WriteConsoleW(out, prompt, DWORD(wcslen(prompt)), &written, nullptr);
    DWORD mode = 0;
    GetConsoleMode(in, &mode);
    SetConsoleMode(in, 0);  // one key, not a line, and not echoed
    FlushConsoleInputBuffer(in);  // keys typed while the program ran are not the answer
    for (;;) {
        INPUT_RECORD record;
        DWORD got = 0;
        if (!ReadConsoleInputW(in, &record, 1, &got) || got == 0) break;
        if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown &&
            !modifier_key(record.Event.KeyEvent.wVirtualKeyCode))
            break;
    }
    SetConsoleMode(in, mode);
    CloseHandle(in);
}

// ---- runtime ---------------------------------------------------------------------------

// The runtime's default terminate handler names the exception's type, and
// with it links a C++ name demangler of some 45 KB into the module, which
// must stay small. Nothing in the module lets an exception escape.
namespace __gnu_cxx {
void __verbose_terminate_handler() { abort(); }
}  // namespace __gnu_cxx
