// UTF-8 and UTF-16: the Windows hosts speak UTF-16 at their command lines,
// consoles and file names, the module and the packer UTF-8.
#include "vaveza/vaveza.h"

namespace vaveza {

namespace {

// Works for values up to 0x10FFFF and does not reject surrogates; utf8_of_utf16 replaces those
// before calling. 0x20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

bool continuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// Length of the valid UTF-8 sequence at p (at most n bytes there) and its
// value; 0 when none starts there.
size_t utf8_sequence(const uint8_t* p, size_t n, uint32_t& value) {
    // Read before n is looked at, so at least one byte must be there; the loop in utf16_of_utf8
    // ensures it.
    uint8_t b = p[0];
    size_t length;
    uint32_t c, least;
    if (b < 0x80) {
        value = b;
        return 1;
    } else if ((b & 0xE0) == 0xC0) {
        length = 2, c = b & 0x1F, least = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
        length = 3, c = b & 0x0F, least = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
        length = 4, c = b & 0x07, least = 0x10000;
    } else {
        return 0;
    }
    if (n < length) return 0;
    for (size_t i = 1; i < length; i++) {
        if (!continuation(p[i])) return 0;
        c = (c << 6) | (p[i] & 0x3F);
    }
    // Each value has one valid form: C0 80 decodes to 0, below the least value 0x80 of two bytes,
    // and is refused. On a refusal `value` stays unset.
    if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    value = c;
    return length;
}

}  // namespace

std::string utf8_of_utf16(const char16_t* text, size_t length) {
    std::string out;
    out.reserve(length);
    for (size_t i = 0; i < length; i++) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            // D83D DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The low half is then skipped,
            // or it would be taken for a lone surrogate.
            c = 0x10000 + ((c - 0xD800) << 10) + (uint32_t(text[i + 1]) - 0xDC00);
            i++;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            // A surrogate without its partner becomes U+FFFD, and conversion goes on with the next
            // unit.
            c = 0xFFFD;
        }
        append_utf8(out, c);
    }
    return out;
}

std::u16string utf16_of_utf8(const char* text, size_t length, char16_t (*single_byte)(uint8_t)) {
    std::u16string out;
    out.reserve(length);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
    for (size_t i = 0; i < length;) {
        uint32_t c;
        size_t n = utf8_sequence(p + i, length - i, c);
        if (n == 0) {
            // Only one byte is consumed, so decoding resumes at the very next one: in E2 82 41 the
            // first two bytes each go through single_byte, then 41 decodes as 'A'. The pointer is
            // called untested and must not be null.
            out += single_byte(p[i]);
            i++;
            continue;
        }
        i += n;
        if (c >= 0x10000) {
            // Leaves 20 bits, ten for each half: 0x1F600 becomes 0xF600, giving D83D and DE00.
            c -= 0x10000;
            out += char16_t(0xD800 + (c >> 10));
            out += char16_t(0xDC00 + (c & 0x3FF));
        } else {
            out += char16_t(c);
        }
    }
    return out;
}

}  // namespace vaveza
