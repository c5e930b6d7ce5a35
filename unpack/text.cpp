/*
 * Turns raw name bytes and numbers into display text. utf8_decode is the shared core: utf8_valid
 * and printable walk a string with it, copying good sequences and putting U+FFFD for each byte
 * where none starts. The remaining functions stand alone and format ratios and attribute bits.
 */
#include "unpack/text.h"

#include <cstdio>

namespace unpack {

// Needs i < s.size(). Callers must test length, not the result: a NUL byte also yields 0, but with
// length 1.
uint32_t utf8_decode(const std::string& s, size_t i, size_t& length) {
    length = 0;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        length = 1;
        return c;
    }
    size_t extra;
    uint32_t cp;
    // C0 and C1 could only start overlong forms, so they fall through to the rejection along with
    // stray continuation bytes.
    if (c >= 0xC2 && c <= 0xDF) {
        extra = 1;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        extra = 2;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        extra = 3;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (i + extra >= s.size()) return 0;
    for (size_t k = 1; k <= extra; ++k) {
        unsigned char d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are no characters.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    length = extra + 1;
    return cp;
}

std::string utf8_valid(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        size_t length = 0;
        utf8_decode(s, i, length);
        if (length) {
            out.append(s, i, length);
            i += length;
        } else {
            out += "\xEF\xBF\xBD";
            // Skips a single byte so that valid text right after a broken lead byte survives.
            ++i;
        }
    }
    return out;
}

std::string printable(const std::string& s) {
    // Most names are plain ASCII: nothing to decode.
    bool plain = true;
    for (char ch : s) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c < 32 || c >= 127) {
            plain = false;
            break;
        }
    }
    if (plain) return s;
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        size_t length = 0;
        uint32_t cp = utf8_decode(s, i, length);
        if (!length) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else if (cp < 32 || cp == 127 || (cp >= 0x80 && cp < 0xA0)) {
            out += '?';
            // A C1 control takes two bytes but becomes one '?'.
            i += length;
        } else {
            out.append(s, i, length);
            i += length;
        }
    }
    return out;
}

uint64_t ratio_thousandths(uint64_t compressed, uint64_t original) {
    if (original == 0) return 0;
    // Adding half the divisor rounds: 2 of 3 gives 2001 / 3 = 667.
    return (compressed * 1000 + original / 2) / original;
}

std::string ratio_text(uint64_t thousandths) {
    char buf[32];
    // Zero padding keeps 1005 as "1.005".
    snprintf(buf, sizeof buf, "%llu.%03u", (unsigned long long)(thousandths / 1000), unsigned(thousandths % 1000));
    return buf;
}

std::string attribute_letters(uint16_t attributes) {
    std::string a = "---W";
    // Bits are independent: 0x21 gives "A--R".
    if (attributes & 0x20) a[0] = 'A';
    if (attributes & 0x04) a[1] = 'S';
    if (attributes & 0x02) a[2] = 'H';
    if (attributes & 0x01) a[3] = 'R';
    return a;
}

}  // namespace unpack
