// What goes into a kit: tar-style exclude patterns and lists of paths.
#pragma once

#include <string>
#include <vector>

namespace vaveza::pack {

struct ExcludeSet {
    std::vector<std::string> patterns;
    bool vcs = false;  // the folders and files of version-control systems
};

// Shell-style matching as tar's: * and ? do not match '/', ** matches
// anything, [abc], [a-z] and [!a] (or [^a]) match one character of a set,
// \ takes the next character as it is.
bool pattern_matches(const std::string& pattern, const std::string& text);

// Whether a stored path ('/' between its components, as given below the
// top) is left out: a pattern matching the whole path, or any run of its
// components (so "*.o" matches "src/a.o" and "build" matches
// "build/x/y"); a pattern beginning with / only from the top ("/build"
// matches "build/x" but not "src/build"); with `vcs`, a component that is
// one of the names of version-control systems.
bool is_excluded(const ExcludeSet& set, const std::string& path);

// The names --exclude-vcs leaves out, as tar's does.
const std::vector<std::string>& vcs_names();

// Splits a list (--exclude-from, --files-from): lines, or with `nul` strings
// ended by NUL bytes. Empty items are dropped; without `nul` a carriage
// return ending a line goes too.
std::vector<std::string> split_list(const std::string& text, bool nul);

}  // namespace vaveza::pack
