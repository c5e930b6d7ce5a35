// Text conversions and decisions of the Windows host, written without the
// Windows API so that they are tested on every host. The module's own text is
// UTF-8 (names from DOS archives may hold bytes of a DOS code page); Windows
// speaks UTF-16 at its command line and console.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string utf8_of_utf16(const char16_t* text, size_t length);

// UTF-8 to UTF-16. A byte that starts no valid sequence (overlong forms,
// surrogates and values past U+10FFFF included) is one character of the
// DOS code page: `single_byte` gives its UTF-16 value.
std::u16string utf16_of_utf8(const char* text, size_t length, char16_t (*single_byte)(uint8_t));

// Whether a program about to end waits for a key so that its console window
// stays readable: only when the console is the program's alone (nothing,
// such as a command prompt, shares it: the window closes with the program),
// its output goes to that console, something was written there, and no
// break or closed window is ending it.
bool console_wait_wanted(unsigned console_processes, bool output_is_console, bool wrote_to_console, bool broken);
