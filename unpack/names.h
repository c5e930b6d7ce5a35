// Stored names turned into the components of a path below the target, and
// the names that are refused before anything is made.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace unpack {

// Which host's rules apply: Windows refuses more (trailing dots and spaces,
// COM0, LPT0, CONIN$, CONOUT$).
enum class NameRules { posix, windows };
#ifdef _WIN32
constexpr NameRules HOST_NAME_RULES = NameRules::windows;
#else
constexpr NameRules HOST_NAME_RULES = NameRules::posix;
#endif

// The components of a stored name (UTF-8; `\` and `/` both separate; empty
// and "." components dropped), or an empty list with the reason it is
// refused: it leaves the target (a root, a drive, ".."), names a device, or
// holds what the host's names cannot.
std::vector<std::string> target_components(const std::string& name, NameRules rules, std::string& refused);

// The name shown to the user and matched by patterns: `/` between its parts,
// empty and "." parts dropped, a leading separator kept as `/`.
std::string display_path(const std::string& name);

// How many leading folders two folder lists share: the part of the way to
// the last entry's folder that the next one need not walk again.
size_t common_folders(const std::vector<std::string>& a, const std::vector<std::string>& b);

}  // namespace unpack
