// DOS names: the two separators, and comparison with a to z folded (the only
// letters DOS folds).
#pragma once

#include "vaveza/vaveza.h"

namespace sfx {

inline bool is_separator(char c) { return c == '\\' || c == '/'; }

inline bool same_ignoring_case(const char* a, const char* b) {
    for (; vaveza::dos_upper(*a) == vaveza::dos_upper(*b); ++a, ++b)
        if (!*a) return true;
    return false;
}

}  // namespace sfx
