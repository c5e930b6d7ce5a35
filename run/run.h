// Program entry and the one run over the archive.
#pragma once

#include <cstdint>
#include <cstdio>

#include "archive/selfcheck.h"

constexpr int ENVELOPE_TEXT_SIZE = 1021;
constexpr int ARCHIVE_BUFFER_SIZE = 2048;
constexpr int INSTALL_DIRECTORY_LENGTH = 497;

struct RunState {
    char run_mode;          // 'E', 'L', 'T'; '+' and '-' for the display program's calls
    bool verbose;
    bool banner_shown;
    bool envelope_verified;
    // Wider than the 16 bits the counter once had: a wrap to 0 after 65,536
    // bad entries would report a damaged archive as a clean run.
    int32_t error_count;
    uint32_t entry_count;
    char own_program_path[PROGRAM_PATH_SIZE];
    const char* program_name;
    FILE* archive;          // the own program file, 2048-byte fully buffered
    char envelope_text[ENVELOPE_TEXT_SIZE];
};
extern RunState run;

int vaveza_main(int argc, char** argv);
// The run over the archive, from opening the own program file to its close.
void run_archive();
void skip_entry_data();
void report_skipped();
// The closing line: listing totals, or the entry count.
void print_totals();
void exit_cleanup();
void break_handler();
// Nonzero when the archive's security envelope is damaged. Nothing here
// can check an envelope's signature, so it reads nothing and gives 0.
int verify_envelope(FILE* stream, uint32_t position, char* text, int size);
// Runs the text through the command interpreter, in the target directory
// when that names a drive and a directory.
void run_command(const char* command);
