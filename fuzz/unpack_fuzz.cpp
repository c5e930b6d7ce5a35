// vaveza-unpack's text handling over arbitrary bytes: an input is a pattern,
// a NUL and a path. Matching must end and stay in bounds; names refused or
// not, a path below the target never climbs out; what reaches the terminal
// or JSON is valid UTF-8 without control characters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "unpack/json.h"
#include "unpack/names.h"
#include "unpack/pattern.h"
#include "unpack/text.h"

static void check_clean(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        size_t length = 0;
        uint32_t cp = unpack::utf8_decode(s, i, length);
        if (!length) abort();  // not UTF-8
        if (cp < 32 || cp == 127 || (cp >= 0x80 && cp < 0xA0)) abort();
        i += length;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    size_t nul = input.find('\0');
    std::string pattern = input.substr(0, nul);
    std::string path = nul == std::string::npos ? input : input.substr(nul + 1);
    for (bool fold : {false, true}) {
        unpack::pattern_matches(pattern, path, fold);
        unpack::pattern_selects(pattern, path, fold);
    }
    for (unpack::NameRules rules : {unpack::NameRules::posix, unpack::NameRules::windows}) {
        std::string refused;
        for (const std::string& c : unpack::target_components(path, rules, refused))
            if (c.empty() || c == "." || c == ".." || c.find('/') != std::string::npos ||
                c.find('\\') != std::string::npos || c.find(':') != std::string::npos)
                abort();
    }
    unpack::display_path(path);
    check_clean(unpack::printable(path));
    check_clean(unpack::json_string(path));
    return 0;
}
