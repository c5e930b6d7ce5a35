#include "extract/selection.h"

#include "archive/headers.h"
#include "common/options.h"
#include "vaveza/vaveza.h"

namespace {

// Path parts are compared with letters folded but separators exact, so
// DIR/ does not select entries stored under DIR\.
bool same_path_part(const char* name, const char* argument, int length) {
    for (int i = 0; i < length; ++i) {
        if (vaveza::dos_upper(name[i]) != vaveza::dos_upper(argument[i])) return false;  // a NUL in name stops here too
    }
    return true;
}

bool is_star_dot_star(const char* pattern) {
    return pattern[0] == '*' && pattern[1] == '.' && pattern[2] == '*' && pattern[3] == 0;
}

}  // namespace

bool wildcard_match(const char* name, const char* pattern) {
    if (is_star_dot_star(pattern)) return true;
    const char* n = name;
    const char* p = pattern;
    while (*p) {
        switch (*p) {
        case '*':
            // A star covers the rest of the name up to its first dot, and the
            // pattern up to its own next dot.
            while (*n && *n != '.') ++n;
            while (*p && *p != '.') ++p;
            break;
        case '?':
            if (*n && *n != '.') ++n;
            ++p;
            break;
        case '.':
            if (*n) {
                if (*n != '.') return false;
                ++n;
            }
            ++p;
            break;
        default:
            if (!*n || vaveza::dos_upper(*n) != vaveza::dos_upper(*p)) return false;
            ++n;
            ++p;
            break;
        }
    }
    return *n == 0;
}

uint32_t match_file_arguments() {
    for (int i = 0; i < file_argument_count; ++i) {
        const char* argument = file_arguments[i];
        int a = path_part_length(argument);
        if (!options.p && a == 0) {
            if (wildcard_match(entry.base_name, argument)) return uint32_t(i) + 1;
            continue;
        }
        // With a path part (or the p switch) the entry must sit in exactly
        // that directory.
        if (entry.entry_name_position == a && same_path_part(entry.name, argument, a) &&
            wildcard_match(entry.base_name, argument + a))
            return uint32_t(i) + 1;
    }
    return 0;
}
