// The record of the one run over the archive, shared by every part of it.
#pragma once

#include <cstdint>
#include <cstdio>

constexpr int PROGRAM_PATH_SIZE = 501;   // 500 characters and the NUL
constexpr int ENVELOPE_TEXT_SIZE = 1021;

// What the run does with its entries. The values are the letters the
// display program is given; the last two only for its start and end calls.
enum class RunMode : char {
    none = 0,
    extract = 'E',
    list = 'L',
    test = 'T',
    display_start = '+',
    display_end = '-',
};

struct RunState {
    RunMode run_mode;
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
