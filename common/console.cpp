// Console dialogue: everything the module says or asks goes through here.
#include "common/console.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/run_state.h"
#include "common/texts.h"
#include "platform/platform.h"

void msg(const char* format, ...) {
    va_list values;
    va_start(values, format);
    dos_vprintf(format, values);
    va_end(values);
}

#ifndef VAVEZA_VERSION
#error "VAVEZA_VERSION is set by the build (the project version)"
#endif

void show_banner() {
    msg("VAVEZA " VAVEZA_VERSION " - QOV Archive Self-Extractor. %s -? for help.\n",
        run.program_name ? run.program_name : "");
    msg("Free software, provided as is, without warranty of any kind.\n");
    msg("\n");
}

void sfx::show_heading() {
    show_banner();
    msg("Processing archive: %s\n", run.own_program_path);
}

void fatal_error(const char* format, ...) {
    // Before the run's own heading the user has not been told what is running.
    if (!run.banner_shown) sfx::show_heading();
    msg("\n");
    va_list values;
    va_start(values, format);
    dos_vprintf(format, values);
    va_end(values);
    msg("\n");
    dos_exit(1);
}

namespace {

// Case-folded prefix match: the reply may be any leading part of the word.
bool reply_matches(const char* reply, const char* word) {
    size_t length = strlen(reply);
    return length <= strlen(word) && strncmp(reply, word, length) == 0;
}

}  // namespace

bool ask_yes_no_quit() {
    for (;;) {
        char reply[40];
        line_input(reply, sizeof reply);
        char* p = reply;
        while (*p == ' ') ++p;
        if (*p) {
            upper_case(p);
            if (reply_matches(p, "NO")) return false;
            if (reply_matches(p, "YES")) return true;
            if (reply_matches(p, "QUIT")) dos_exit(1);
        }
        msg("Yes, No, or Quit? ");
    }
}

void line_input(char* buffer, int size) {
    DosRegisters version;
    version.ax = 0x3000;
    dos_int21(version);
    DosRegisters device;
    device.ax = 0x4400;
    device.bx = 0;
    dos_int21(device);
    bool raw_device = !device.carry && (device.dx & 0x80) && (device.dx & 0x20);
    if (raw_device || (version.ax & 0xFF) < 3) fatal_error("Can't accept input in RAW mode.  Try /y switch.");

    // The question must be on the screen before we wait for its answer.
    dos_flush_stdout();
    int kept = 0;
    for (;;) {
        int c = dos_console_getc();
        if (c == EOF) fatal_error("%s", sfx::READ_ERROR);
        if (c == '\n') break;
        if (kept < size - 1) buffer[kept++] = char(c);
    }
    buffer[kept] = 0;
    msg("\r");
}

void comment_filter(const char* text) {
    std::string shown = text;
    for (char& c : shown) {
        unsigned char b = static_cast<unsigned char>(c);
        // Escape sequences and other controls must not reach the console.
        if (b < 32 && b != '\t' && b != '\n' && b != '\r') c = '?';
    }
    // In one piece, so that a character of several bytes reaches the console whole.
    dos_print(shown.data(), shown.size());
}

void sfx::show_comment(const char* text, bool as_it_stands) {
    if (as_it_stands)
        dos_print(text, strlen(text));
    else
        comment_filter(text);
}

std::string sfx::printable_name(const char* name) {
    std::string shown = name ? name : "";
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 32 || c == 127) c = '?';
    return shown;
}

uint16_t compression_ratio(uint32_t part, uint32_t whole) {
    for (int i = 0; i < 3; ++i) {
        if (part <= 429496729u) {
            part *= 10;
        } else {
            whole /= 10;
        }
    }
    uint32_t half = whole >> 1;
    if (uint32_t(part + half) <= part) {
        part >>= 1;
        whole >>= 1;
    }
    if (whole == 0) return 0;
    return uint16_t((part + (whole >> 1)) / whole);
}

void upper_case(char* text) {
    for (; *text; ++text)
        if (*text >= 'a' && *text <= 'z') *text = char(*text - 'a' + 'A');
}

void trim(char* text) {
    size_t length = strlen(text);
    while (length > 0 && (text[length - 1] == ' ' || text[length - 1] == '\t')) text[--length] = 0;
    size_t start = 0;
    while (text[start] == ' ' || text[start] == '\t') ++start;
    if (start) memmove(text, text + start, length - start + 1);
}

void delay_seconds(int seconds) {
    long ticks = long(seconds) * 182 / 10;
    for (long i = 0; i < ticks; ++i) {
        uint32_t start = bios_peek_dword(0x40, 0x6C);
        // A break must still end the program while we wait.
        while (bios_peek_dword(0x40, 0x6C) == start) dos_check_break();
    }
}
