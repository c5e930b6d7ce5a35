// Stored names and comments as UTF-8, and UTF-8 as the DOS code page.
#include "vaveza/vaveza.h"

namespace vaveza {


namespace {

// The upper half of code page 437, as Unicode code points.
const char16_t cp437_high[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC,
    0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2,
    0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310,
    0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C,
    0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF,
    0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2,
    0x25A0, 0x00A0,
};

void append_utf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out.push_back(char(c));
    } else if (c < 0x800) {
        out.push_back(char(0xC0 | c >> 6));
        out.push_back(char(0x80 | (c & 0x3F)));
    } else {
        out.push_back(char(0xE0 | c >> 12));
        out.push_back(char(0x80 | (c >> 6 & 0x3F)));
        out.push_back(char(0x80 | (c & 0x3F)));
    }
}

// Length of the well-formed UTF-8 sequence at text[i] (no overlongs, no
// surrogates, nothing above U+10FFFF), 0 when there is none; `code` gets its
// code point.
size_t utf8_sequence(std::string_view text, size_t i, uint32_t& code) {
    unsigned char b = (unsigned char)text[i];
    if (b < 0x80) {
        code = b;
        return 1;
    }
    size_t n;
    uint32_t min;
    if ((b & 0xE0) == 0xC0) {
        n = 2;
        code = b & 0x1F;
        min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
        n = 3;
        code = b & 0x0F;
        min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
        n = 4;
        code = b & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    if (i + n > text.size()) return 0;
    for (size_t k = 1; k < n; k++) {
        unsigned char c = (unsigned char)text[i + k];
        if ((c & 0xC0) != 0x80) return 0;
        code = code << 6 | (c & 0x3F);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return n;
}

}  // namespace

std::string cp437_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char b : bytes) append_utf8(out, b < 0x80 ? b : cp437_high[b - 0x80]);
    return out;
}

bool utf8_to_cp437(std::string_view text, std::string& out) {
    out.clear();
    for (size_t i = 0; i < text.size();) {
        uint32_t code;
        size_t n = utf8_sequence(text, i, code);
        if (n == 0) return false;
        i += n;
        if (code < 0x80) {
            out.push_back(char(code));
            continue;
        }
        size_t k = 0;
        while (k < 128 && cp437_high[k] != code) k++;
        if (k == 128) return false;
        out.push_back(char(0x80 + k));
    }
    return true;
}

std::string stored_text_to_utf8(std::string_view bytes, uint8_t host_os) {
    if (host_like_dos(host_os)) {
        // Packers of today store DOS-host names in UTF-8 (ours does); a name
        // that is not valid UTF-8 throughout is the DOS code page's.
        for (size_t i = 0; i < bytes.size();) {
            uint32_t code;
            size_t n = utf8_sequence(bytes, i, code);
            if (n == 0) return cp437_to_utf8(bytes);
            i += n;
        }
        return std::string(bytes);
    }
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        uint32_t code;
        size_t n = utf8_sequence(bytes, i, code);
        if (n == 0) {
            // Not UTF-8: this byte as the DOS code page reads it.
            unsigned char b = (unsigned char)bytes[i++];
            append_utf8(out, cp437_high[b - 0x80]);
            continue;
        }
        out.append(bytes.substr(i, n));
        i += n;
    }
    return out;
}

}  // namespace vaveza
