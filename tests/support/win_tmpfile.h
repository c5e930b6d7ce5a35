// Forced into every Windows test: the runtime's tmpfile() makes its files in
// the root of the drive under names that other processes pick as well, so
// tests running side by side under wine would share one file.
#pragma once

#include <cstdio>

FILE* vaveza_test_tmpfile();
#define tmpfile vaveza_test_tmpfile
