// Program entry and the one run over the archive.
#pragma once

#include <cstdint>
#include <cstdio>

#include "common/run_state.h"

int vaveza_main(int argc, char** argv);
// The run over the archive, from opening the own program file to its close.
void run_archive();
void exit_cleanup();
void break_handler();
// Whether the archive's security envelope is damaged. Nothing here can check
// an envelope's signature, so it reads nothing and finds nothing damaged.
bool envelope_damaged(FILE* stream, uint32_t position, char* text, int size);
// Runs the text through the command interpreter, in the target directory
// when that names a drive and a directory.
void run_command(const char* command);

namespace sfx {

// The closing line: listing totals, or the entry count.
void print_totals();

}  // namespace sfx
