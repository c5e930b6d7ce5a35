// Unix-style name patterns for choosing entries: `*` any run of characters
// but `/` (leading dots included), `?` one character but `/`, `[...]` a set
// (`[!...]` or `[^...]` its complement, `a-z` ranges), `\` takes the next
// character as it is. Characters are UTF-8 code points, so `?` matches one
// accented letter, not one byte of it.
#pragma once

#include <string>
#include <vector>

namespace unpack {

// Whether pattern matches path exactly. With fold_case, ASCII letters match
// either case.
bool pattern_matches(const std::string& pattern, const std::string& path, bool fold_case);

// Whether pattern selects the entry at path: it matches the whole path, or
// the path of a folder the entry lies in (so "docs" selects "docs/a.txt").
// A trailing `/` in the pattern is not significant.
bool pattern_selects(const std::string& pattern, const std::string& path, bool fold_case);

// The patterns of one run and which of them have selected something.
struct Selection {
    std::vector<std::string> patterns;  // none: every entry
    bool fold_case = false;
    std::vector<bool> used;
};
void selection_init(Selection& s, std::vector<std::string> patterns, bool fold_case);
// Whether the entry is selected; marks every pattern that selects it.
bool selection_take(Selection& s, const std::string& path);

}  // namespace unpack
