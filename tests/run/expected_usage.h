// The usage text as users see it, for byte-exact comparisons.
#pragma once

// Adjacent literals join into one string, so each line needs its own \n or two lines would run
// together. The padding between the two columns counts in a comparison too, and the doubled
// backslash is a single character in the text.
inline const char* const EXPECTED_USAGE =
    "Usage: VAVEZA [-command] [-switch(s)] [directory\\] [file(s)]\n"
    "\n"
    "Commands:\n"
    "e: Extract files                   v: Verbosely list contents\n"
    "l: List contents                   x: eXtract files with pathname (default)\n"
    "t: Test contents\n"
    "\n"
    "Switches:\n"
    "a: show ANSI comments              m: Make directories\n"
    "b: prompt for directory            n: only New files\n"
    "c: skip time stamp Check           o: Overwrite files\n"
    "d: display program option          p: match with Pathname\n"
    "f: Freshen existing files          s: skip virus/Security check\n"
    "g: unGarble with password          u: Update files\n"
    "i: no progress Indicator           w: skip extract prompt\n"
    "j: process Win95 archive           y: assume Yes on queries\n"
    "k: long extract messages           !: execute command option\n";
