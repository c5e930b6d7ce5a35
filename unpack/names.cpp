#include "unpack/names.h"

#include <cstring>

#include "vaveza/vaveza.h"

namespace unpack {

namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

// DOS takes these names, with any extension and in any folder, for devices;
// Windows adds COM0, LPT0, CONIN$ and CONOUT$ (both the library's lists).
bool names_device(const std::string& component, NameRules rules) {
    return rules == NameRules::posix ? vaveza::is_dos_device_name(component) : vaveza::is_windows_device_name(component);
}

// What the module refuses to create, on either host: control characters and
// the characters DOS keeps for wildcards, drives, redirection and quoting.
// Windows also drops a trailing dot or space, so the file made would not be
// the one named.
bool unfit_for_host(const std::string& component, NameRules rules) {
    for (char ch : component) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c < 32 || c == 127 || strchr("\"*:<>?|", c)) return true;
    }
    if (rules == NameRules::windows && (component.back() == '.' || component.back() == ' ')) return true;
    return false;
}

}  // namespace

std::vector<std::string> target_components(const std::string& name, NameRules rules, std::string& refused) {
    std::vector<std::string> parts;
    refused.clear();
    if (name.empty()) {
        refused = "has an empty name";
        return parts;
    }
    if (is_separator(name[0]) || (name.size() >= 2 && name[1] == ':')) {
        refused = "leaves the target directory (an absolute path)";
        return parts;
    }
    size_t start = 0;
    for (size_t i = 0; i <= name.size(); ++i) {
        if (i < name.size() && !is_separator(name[i])) continue;
        std::string c = name.substr(start, i - start);
        start = i + 1;
        if (c.empty() || c == ".") continue;
        if (c == "..") {
            refused = "leaves the target directory (a .. component)";
            break;
        }
        if (names_device(c, rules)) {
            refused = "is the name of a device";
            break;
        }
        if (unfit_for_host(c, rules)) {
            refused = "holds characters a file name cannot have here";
            break;
        }
        parts.push_back(c);
    }
    if (refused.empty() && parts.empty()) refused = "has an empty name";
    if (!refused.empty()) parts.clear();
    return parts;
}

std::string display_path(const std::string& name) {
    std::string out;
    if (!name.empty() && is_separator(name[0])) out.push_back('/');  // an absolute name stays visibly so
    size_t start = 0;
    for (size_t i = 0; i <= name.size(); ++i) {
        if (i < name.size() && !is_separator(name[i])) continue;
        if (i > start && !(i - start == 1 && name[start] == '.')) {
            if (!out.empty() && out.back() != '/') out += '/';
            out.append(name, start, i - start);
        }
        start = i + 1;
    }
    return out;
}

size_t common_folders(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    size_t same = 0;
    while (same < a.size() && same < b.size() && a[same] == b[same]) ++same;
    return same;
}

}  // namespace unpack
