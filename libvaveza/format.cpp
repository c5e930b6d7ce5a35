// Format rules that need no I/O: results, hosts, names, scrambling, text.
#include <algorithm>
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

bool host_like_dos(uint8_t host_os) {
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
    // One pass from the end, not one search a separator: read per entry.
    for (size_t at = name.size(); at > 0; --at)
        if (name[at - 1] == '\\' || name[at - 1] == ':' || name[at - 1] == '/') return at;
    return 0;
}

namespace {
// The stem of a component in capitals: up to the first dot, spaces at its
// end left out ("COM1 .txt" is COM1); empty when longer than any device's
// name. Asked for every component of every name a run writes, so no string
// is made.
struct DeviceStem {
    char text[8] = {};
    size_t size = 0;
    bool is(const char* name) const { return std::strlen(name) == size && std::memcmp(text, name, size) == 0; }
    bool port(char lowest) const {
        return size == 4 && (std::memcmp(text, "COM", 3) == 0 || std::memcmp(text, "LPT", 3) == 0) && text[3] >= lowest &&
               text[3] <= '9';
    }
};

DeviceStem device_stem(std::string_view component) {
    size_t stem = std::min(component.find('.'), component.size());
    while (stem > 0 && component[stem - 1] == ' ') --stem;
    DeviceStem d;
    if (stem >= sizeof d.text) return d;
    for (size_t i = 0; i < stem; ++i) d.text[i] = dos_upper(component[i]);
    d.size = stem;
    return d;
}

// DOS's own devices.
bool dos_device(const DeviceStem& d) {
    return d.is("CON") || d.is("NUL") || d.is("AUX") || d.is("PRN") || d.is("CLOCK$") || d.port('1');
}
}  // namespace

bool is_device_name(std::string_view component) { return dos_device(device_stem(component)); }

bool is_windows_device_name(std::string_view component) {
    const DeviceStem d = device_stem(component);
    return dos_device(d) || d.is("CONIN$") || d.is("CONOUT$") || d.port('0');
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

}  // namespace vaveza
