// Text conversions and decisions of the Windows host, written without the
// Windows API so that they are tested on every host. The module's own text is
// UTF-8 (names from DOS archives may hold bytes of a DOS code page); Windows
// speaks UTF-16 at its command line and console.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "vaveza/vaveza.h"

// The conversions live in the format library, beside the code-page ones.
using vaveza::utf8_of_utf16;
using vaveza::utf16_of_utf8;

// Whether a program about to end waits for a key so that its console window
// stays readable: only when the console is the program's alone (nothing,
// such as a command prompt, shares it: the window closes with the program),
// its output goes to that console, something was written there, and no
// break or closed window is ending it.
bool console_wait_wanted(unsigned console_processes, bool output_is_console, bool wrote_to_console, bool broken);
