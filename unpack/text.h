// Text as the tool shows it: UTF-8 decoding, names made safe for a
// terminal, and the fixed forms of sizes, ratios, stamps and attributes.
#pragma once

#include <cstdint>
#include <string>

namespace unpack {

// The code point of the UTF-8 sequence at s[i] and its length in bytes;
// length 0 when no valid sequence starts there (a stray byte, an overlong
// form, a surrogate, a cut sequence).
uint32_t utf8_decode(const std::string& s, size_t i, size_t& length);
// s with every invalid sequence replaced by U+FFFD, so it is valid UTF-8.
std::string utf8_valid(const std::string& s);
// s as it may go to a terminal or a log: valid UTF-8, and every control
// character (C0, DEL, C1) shown as '?', so a name cannot move the cursor,
// clear the screen or set a title.
std::string printable(const std::string& s);

// Compressed size against original size in thousandths, rounded half up
// (0 for an original size of 0). The module's 16-bit figure wraps past
// 65.535 and calls a one-byte entry 0; this one does neither.
uint64_t ratio_thousandths(uint64_t compressed, uint64_t original);
// "0.459"
std::string ratio_text(uint64_t thousandths);
// The module's attribute letters: "---W", A archive, S system, H hidden, R
// read-only in place of W.
std::string attribute_letters(uint16_t attributes);

}  // namespace unpack
