// Command line and switches, the options line of an archive comment, and
// the file-argument list.
#pragma once

constexpr int MAX_FILE_ARGUMENTS = 64;
constexpr int TARGET_DIRECTORY_SIZE = 512;  // room for 497 typed characters and a backslash
constexpr int OPTIONS_LINE_STEPS = 126;

struct Options {
    // One flag per letter of "ELTVXABCDFGIJKMNOPSUWY*?H!"; ? and H share `help`.
    bool e, l, t, v, x, a, b, c, d, f, g, i, j, k, m, n, o, p, s, u, w, y;
    bool star, help, bang;
    char switch_prefix;     // 0 until the first switch argument
    bool end_of_switches;
    bool arguments_given;
    char target_directory[TARGET_DIRECTORY_SIZE];
    const char* password;   // never null once start-up has run
    const char* command;
    const char* raw_file_arguments[MAX_FILE_ARGUMENTS];
    int raw_file_count;
};
extern Options options;

// The normalised file arguments, without case duplicates.
extern char* file_arguments[MAX_FILE_ARGUMENTS];
extern int file_argument_count;

void classify_argument(const char* argument);
// Applies a leading "))" options line and returns where the shown text begins.
const char* apply_comment_options(const char* comment);
void add_file_argument(const char* text);
void print_usage();
