// Program entry and the one run over the archive.
#pragma once

#include <cstdint>
#include <cstdio>

#include "archive/selfcheck.h"

constexpr int ENVELOPE_TEXT_SIZE = 1021;

struct RunState {
    char run_mode;          // 'E', 'L', 'T'; '+' and '-' for the display program's calls
    bool verbose;
    bool banner_shown;
    bool envelope_verified;
    int16_t error_count;
    uint32_t entry_count;
    char own_program_path[PROGRAM_PATH_SIZE];
    const char* program_name;
    FILE* archive;          // the own program file, 2048-byte fully buffered
    char envelope_text[ENVELOPE_TEXT_SIZE];
};
extern RunState run;

int vaveza_main(int argc, char** argv);
void skip_entry_data();
void report_skipped();
void exit_cleanup();
void break_handler();
