// Format rules that need no I/O: results, hosts, names, scrambling, text.
#include <cstring>

#include "vaveza/vaveza.h"

#ifndef VAVEZA_VERSION
#define VAVEZA_VERSION "unknown"
#endif

namespace vaveza {

const char* library_version() { return VAVEZA_VERSION; }

const char* result_text(Result result) {
    switch (result) {
        case Result::ok: return "ok";
        case Result::end_of_archive: return "end of archive";
        case Result::not_an_archive: return "no archive found";
        case Result::bad_header: return "bad archive header";
        case Result::bad_header_crc: return "header CRC mismatch";
        case Result::truncated: return "the file ends too early";
        case Result::bad_data: return "bad data";
        case Result::bad_password: return "bad password";
        case Result::password_required: return "the entry is scrambled and needs a password";
        case Result::cancelled: return "cancelled";
        case Result::io_error: return "read error";
        case Result::invalid_argument: return "invalid argument";
    }
    return "unknown result";
}

bool is_dos_like_host(uint8_t host_os) {
    return host_os == host_msdos || host_os == host_win95 || host_os == host_win32;
}

bool host_stores_unix_time(uint8_t host_os) { return host_os == host_unix || host_os == host_next; }

const char* host_name(uint8_t host_os) {
    static const char* const names[host_count] = {"MS-DOS", "PRIMOS",   "UNIX", "AMIGA",   "MAC-OS", "OS/2",
                                                  "APPLE GS", "ATARI ST", "NEXT", "VAX VMS", "WIN95",  "WIN32"};
    return host_os < host_count ? names[host_os] : nullptr;
}

bool type_has_data(uint8_t file_type) { return file_type != type_directory && file_type != type_no_data; }

size_t path_part_length(std::string_view name) {
    size_t at = name.find_last_of("\\:/");
    return at == std::string_view::npos ? 0 : at + 1;
}

bool is_dos_device_name(std::string_view component) {
    std::string base(component.substr(0, component.find('.')));
    for (char& c : base)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    static const char* const devices[] = {"CON", "NUL", "AUX", "PRN", "CLOCK$"};
    for (const char* d : devices)
        if (base == d) return true;
    return base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) && base[3] >= '1' &&
           base[3] <= '9';
}

void append_le16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}

void append_le32(std::vector<uint8_t>& out, uint32_t v) {
    append_le16(out, uint16_t(v));
    append_le16(out, uint16_t(v >> 16));
}

void garble(uint8_t* data, size_t size, uint64_t at, std::string_view password, uint8_t modifier) {
    if (password.empty()) return;
    // The key bytes of one turn of the password, then whole turns.
    size_t n = password.size();
    size_t k = size_t(at % n);
    for (size_t i = 0; i < size; i++) {
        data[i] ^= uint8_t(uint8_t(password[k]) + modifier);
        if (++k == n) k = 0;
    }
}

// ---- code page 437 -------------------------------------------------------------------------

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
    if (is_dos_like_host(host_os)) return cp437_to_utf8(bytes);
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
