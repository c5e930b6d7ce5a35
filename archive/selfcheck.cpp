#include "archive/selfcheck.h"

#include <cstring>

#include "archive/crc32.h"
#include "archive/headers.h"
#include "common/console.h"
#include "common/options.h"
#include "common/run_state.h"
#include "platform/platform.h"
#include "vaveza/vaveza.h"

static const char FALLBACK_NAME[] = "vaveza.EXE";
static const int PATH_LIMIT = PROGRAM_PATH_SIZE - 1;

// Copies at most 500 characters of the text at segment:offset. Offsets wrap
// inside the segment, so the copy stays within the emulated memory.
static void copy_far_text(char* buffer, uint16_t segment, uint16_t offset) {
    int n = 0;
    for (; n < PATH_LIMIT; n++) {
        char c = char(*dos_far_pointer(segment, uint16_t(offset + n)));
        if (c == '\0') break;
        buffer[n] = c;
    }
    buffer[n] = '\0';
}

// DOS 3 and later put the program path behind the environment strings: two
// NULs, a count word, then the path.
static bool path_from_environment(char* buffer) {
    DosRegisters r;
    r.ax = 0x6200;
    dos_int21(r);
    uint16_t psp = r.bx;
    uint16_t env = uint16_t(*dos_far_pointer(psp, 0x2C) | *dos_far_pointer(psp, 0x2D) << 8);
    // An environment block is at most 32 KiB; without its double NUL there
    // is no path to be had.
    const uint8_t* block = dos_far_pointer(env, 0);
    if (dos_far_pointer(env, 0x7FFF) == block + 0x7FFF) {
        // In one piece (not wrapping at the top of memory): searched directly.
        const uint8_t* end = block + 0x7FFF;
        for (const uint8_t* p = block; (p = static_cast<const uint8_t*>(std::memchr(p, 0, size_t(end - p)))); ++p)
            if (p[1] == 0) {
                copy_far_text(buffer, env, uint16_t(p - block + 4));
                return true;
            }
        return false;
    }
    for (uint32_t at = 0; at + 1 < 0x8000; at++) {
        if (*dos_far_pointer(env, uint16_t(at)) == 0 && *dos_far_pointer(env, uint16_t(at + 1)) == 0) {
            copy_far_text(buffer, env, uint16_t(at + 4));
            return true;
        }
    }
    return false;
}

// DOS 2.11 leaves the path in fixed memory below the top of conventional memory.
static bool path_from_dos211_memory(char* buffer) {
    uint16_t kib = bios_peek_word(0x0040, 0x0013);
    uint16_t segment = uint16_t(kib * 64 - 56);
    copy_far_text(buffer, segment, 9);
    size_t n = std::strlen(buffer);
    return n >= 4 && std::strcmp(buffer + n - 4, ".EXE") == 0;
}

void find_own_program_path(char* buffer) {
    buffer[0] = '\0';
    bool found = false;
    if (machine.dos_major >= 3)
        found = path_from_environment(buffer);
    else if (machine.dos_major == 2 && machine.dos_minor == 11)
        found = path_from_dos211_memory(buffer);
    if (!found) std::strcpy(buffer, FALLBACK_NAME);
}

SignedFields pe_signed_fields(const uint8_t* head, size_t size) { return vaveza::pe_signed_fields(head, size); }

// Adds bytes [from, from + count) of the file to the CRC, less the signed fields.
static void crc_outside_fields(const uint8_t* bytes, uint64_t from, size_t count, const SignedFields& f) {
    crc_register = vaveza::crc32_register_outside(crc_register, bytes, from, count, f);
}

uint32_t mz_image_size(FILE* stream) {
    fseek(stream, 2, SEEK_SET);
    uint16_t last_page = read_archive_word(stream);
    uint16_t pages = read_archive_word(stream);
    return vaveza::mz_image_end(last_page, pages);
}

// Tests a candidate at the stream position just past its id: size word, N
// header bytes and the stored CRC.
static bool header_passes_crc(FILE* stream) {
    static uint8_t buffer[MAX_BASIC_HEADER];
    uint16_t size = read_archive_word(stream);
    if (size > MAX_BASIC_HEADER) return false;
    crc_register = 0xFFFFFFFF;
    read_archive_block(buffer, size, stream);
    return read_archive_dword(stream) == ~crc_register;
}

int32_t find_first_header(FILE* stream) {
    int64_t start = dos_ftell(stream);
    if (start < 0) return -1;
    uint32_t p = uint32_t(start);
    while (p < SEARCH_LIMIT) {
        fseek(stream, long(p), SEEK_SET);
        // Scan byte by byte for the id 0x60 0xEA; the byte after a lone 0x60
        // is the next one to look at.
        int c = read_archive_byte(stream);
        for (;;) {
            if (c == 0x60) {
                int next = read_archive_byte(stream);
                if (next == 0xEA) break;
                c = next;
                if (++p >= SEARCH_LIMIT) return -1;
            } else {
                if (++p >= SEARCH_LIMIT) return -1;
                c = read_archive_byte(stream);
            }
        }
        if (header_passes_crc(stream)) {
            fseek(stream, long(p), SEEK_SET);
            return int32_t(p);
        }
        p++;
    }
    return -1;
}

void self_check() {
    FILE* stream = run.archive;
    uint32_t image_end = mz_image_size(stream);
    dos_fseek(stream, int64_t(image_end), SEEK_SET);
    int32_t position = find_first_header(stream);

    // Without a header the trailer is looked for in front of where the
    // search stopped; its CRC then fails.
    int64_t trailer = (position >= 0 ? int64_t(position) : dos_ftell(stream)) - 8;
    bool intact = false;
    if (trailer >= 0) {
        dos_fseek(stream, trailer, SEEK_SET);
        read_archive_word(stream);  // not interpreted
        read_archive_word(stream);  // marker; any value is accepted
        uint32_t stored_crc = read_archive_dword(stream);

        // A code signature rewrites two header fields of a PE module; the
        // rest of the module part stays covered. The headers are taken from
        // the first piece, read once.
        fseek(stream, 0, SEEK_SET);
        crc_register = 0xFFFFFFFF;
        // Large pieces: the stream then reads most of the module straight
        // into them, in a few calls instead of one per stream buffer.
        static uint8_t chunk[32768];
        SignedFields fields{};
        uint64_t done = 0;
        for (int64_t left = trailer; left > 0;) {
            size_t want = left < int64_t(sizeof chunk) ? size_t(left) : sizeof chunk;
            size_t got = fread(chunk, 1, want, stream);
            if (got == 0) break;
            if (done == 0) fields = pe_signed_fields(chunk, got);
            crc_outside_fields(chunk, done, got, fields);
            done += got;
            left -= int64_t(got);
        }
        intact = ~crc_register == stored_crc;
    }
    if (!intact && !options.s) fatal_error("Damaged self-extractor. Could be virus damage.");

    if (position >= 0)
        fseek(stream, position, SEEK_SET);
    else
        // No archive: the stream is left at the end, so the main-header read
        // meets the end of the file as it would past any real file.
        fseek(stream, 0, SEEK_END);
}
