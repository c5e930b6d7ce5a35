#include "archive/headers.h"

#include <cstring>

#include "archive/crc32.h"
#include "common/console.h"
#include "common/filesys.h"
#include "common/run_state.h"
#include "common/texts.h"
#include "platform/platform.h"

EntryHeader entry;
ArchiveInfo archive_info;

using sfx::BAD_HEADER;

// Room for the largest header and two NULs behind it. The bytes past the N
// bytes read are zero as far as a reader may look (see read_basic_header),
// so a name or comment without its own NUL ends at the header's end, a name
// position F beyond N reads as an empty name, and the fixed fields of a
// header shorter than 28 bytes read as 0. Nothing is read outside the
// header, and nothing left over from an earlier header shows.
static uint8_t header_buffer[MAX_BASIC_HEADER + 2];

int read_archive_byte(FILE* stream) {
    int c = dos_getc(stream);
    if (c == EOF) fatal_error("%s", sfx::READ_ERROR);
    return c;
}

uint16_t read_archive_word(FILE* stream) {
    uint16_t low = uint16_t(read_archive_byte(stream));
    return uint16_t(low | read_archive_byte(stream) << 8);
}

uint32_t read_archive_dword(FILE* stream) {
    uint32_t low = read_archive_word(stream);
    return low | uint32_t(read_archive_word(stream)) << 16;
}

size_t read_archive_block(uint8_t* buffer, size_t count, FILE* stream) {
    size_t got = fread(buffer, 1, count, stream);
    if (got > 0) crc32_update(buffer, got);
    return got;
}

bool is_dos_like_host(uint8_t host_os) { return vaveza::host_like_dos(host_os); }

int path_part_length(const char* name) { return int(vaveza::path_part_length(name)); }

// Copies at most limit characters of the NUL-ended text at from and ends the copy.
static void copy_text(char* to, const uint8_t* from, size_t limit) {
    // The header's NULs end every text inside the buffer: no search past it.
    size_t room = size_t(header_buffer + sizeof header_buffer - from);
    if (limit > room) limit = room;
    const void* end = std::memchr(from, 0, limit);
    size_t n = end ? size_t(static_cast<const uint8_t*>(end) - from) : limit;
    std::memcpy(to, from, n);
    to[n] = '\0';
}

static void cut_to_seven_bits(char* text) {
    for (; *text; text++) *text = char(uint8_t(*text) & 0x7F);
}

int read_basic_header(bool is_main) {
    FILE* stream = run.archive;
    if (read_archive_word(stream) != HEADER_ID) fatal_error("%s", BAD_HEADER);
    uint16_t size = read_archive_word(stream);
    if (size == 0) return 0;
    if (size > MAX_BASIC_HEADER) fatal_error("%s", BAD_HEADER);

    crc_register = 0xFFFFFFFF;
    size_t got = read_archive_block(header_buffer, size, stream);
    // Zeros up to where a reader may look past the header: the fixed fields
    // and a name position F (both below 256), and the two NULs that end the
    // name and the comment. The texts end at the first NUL, so nothing
    // further on is read; a small header clears no whole buffer.
    size_t cleared_end = (got > 256 ? got : 256) + 2;
    std::memset(header_buffer + got, 0, cleared_end - got);
    uint32_t stored_crc = read_archive_dword(stream);
    if (~crc_register != stored_crc) fatal_error("Header data error");

    // The fixed fields in the library's layout, the one the writer uses.
    const vaveza::FixedPart fixed = vaveza::decode_fixed_part(header_buffer);
    entry.first_header_size = fixed.first_header_size;
    entry.archiver_version = fixed.archiver_version;
    entry.host_os = fixed.host_os;  // the minimum version needed is not acted on
    entry.flags = fixed.flags;
    entry.method = fixed.method;
    entry.file_type = fixed.file_type;
    entry.garble_modifier = fixed.garble_modifier;
    fill_stamp_pair(entry.stamps, entry.host_os, fixed.stamp);
    entry.compressed_size = fixed.compressed_size;
    entry.original_size = fixed.original_size;
    entry.file_crc = fixed.file_crc;
    entry.entry_name_position = fixed.entry_name_position;
    entry.attributes = fixed.attributes;

    if (!is_main && ((entry.compressed_size | entry.original_size) & 0x80000000u))
        fatal_error("%s", BAD_HEADER);

    // F is at most 255, inside the buffer; the zeroed tail ends both texts.
    const uint8_t* name_field = header_buffer + entry.first_header_size;
    const uint8_t* comment_field = name_field + std::strlen(reinterpret_cast<const char*>(name_field)) + 1;
    if (!is_main && long_names && archive_info.dual_name) {
        copy_text(entry.name, comment_field, NAME_SIZE - 1);
        copy_text(entry.comment, name_field, COMMENT_SIZE - 1);
    } else {
        copy_text(entry.name, name_field, NAME_SIZE - 1);
        copy_text(entry.comment, comment_field, COMMENT_SIZE - 1);
    }

    bool dos_like = is_dos_like_host(entry.host_os);
    if (!dos_like) cut_to_seven_bits(entry.name);
    if (entry.flags & FLAG_PATH_SLASH)
        for (char* p = entry.name; *p; p++)
            if (*p == '/') *p = '\\';
    // A stored position past the end of the name cannot be right; the path
    // part is then worked out from the name as for DOS hosts, so base_name
    // and every user of the position stay inside the name.
    if (dos_like || entry.entry_name_position > std::strlen(entry.name))
        entry.entry_name_position = uint16_t(path_part_length(entry.name));
    entry.base_name = entry.name + entry.entry_name_position;
    if (!dos_like) cut_to_seven_bits(entry.comment);
    entry.garbled = (entry.flags & FLAG_GARBLED) != 0;

    if (is_main) {
        if (entry.flags & FLAG_ENVELOPE) {
            archive_info.envelope_present = true;
            archive_info.envelope_position = entry.file_crc;
        }
        if (entry.flags & FLAG_DUAL_NAME) archive_info.dual_name = true;
    }

    // Extended headers are passed over unread and unchecked.
    for (uint16_t extended = read_archive_word(stream); extended != 0; extended = read_archive_word(stream))
        fseek(stream, long(uint32_t(extended) + 4), SEEK_CUR);
    return 1;
}
