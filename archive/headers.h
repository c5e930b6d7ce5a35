// The archive format as the module reads it: basic headers, the readers of
// the archive stream, and the shared record of the current header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "archive/stamps.h"
#include "vaveza/vaveza.h"

// The module's names for the format's constants, which the library holds.
constexpr uint16_t HEADER_ID = vaveza::header_id;
constexpr uint16_t MAX_BASIC_HEADER = vaveza::max_basic_header;
constexpr int NAME_SIZE = int(vaveza::module_name_limit) + 1;        // 499 characters and the NUL
constexpr int COMMENT_SIZE = int(vaveza::module_comment_limit) + 1;  // 2047 characters and the NUL

enum HostCode : uint8_t {
    HOST_MSDOS = vaveza::host_msdos, HOST_PRIMOS = vaveza::host_primos, HOST_UNIX = vaveza::host_unix,
    HOST_AMIGA = vaveza::host_amiga, HOST_MACOS = vaveza::host_macos, HOST_OS2 = vaveza::host_os2,
    HOST_APPLE_GS = vaveza::host_apple_gs, HOST_ATARI_ST = vaveza::host_atari_st, HOST_NEXT = vaveza::host_next,
    HOST_VAX_VMS = vaveza::host_vax_vms, HOST_WIN95 = vaveza::host_win95, HOST_WIN32 = vaveza::host_win32,
};

enum HeaderFlags : uint8_t {
    FLAG_GARBLED = vaveza::flag_garbled,
    FLAG_PATH_SLASH = vaveza::flag_path_slash,
    FLAG_ENVELOPE = vaveza::flag_envelope,
    FLAG_DUAL_NAME = vaveza::flag_dual_name,
};

enum FileType : uint16_t {
    TYPE_BINARY = vaveza::type_binary, TYPE_TEXT = vaveza::type_text, TYPE_MAIN = vaveza::type_main,
    TYPE_DIRECTORY = vaveza::type_directory, TYPE_NO_DATA = vaveza::type_no_data,
};

struct EntryHeader {
    uint8_t first_header_size;
    uint8_t archiver_version;
    uint8_t host_os;
    uint8_t flags;
    uint16_t method;
    uint16_t file_type;
    uint8_t garble_modifier;
    StampPair stamps;
    uint32_t compressed_size;  // counted down in place while the data is taken
    uint32_t original_size;
    uint32_t file_crc;
    uint16_t entry_name_position;
    uint16_t attributes;
    char name[NAME_SIZE];
    char comment[COMMENT_SIZE];
    const char* base_name;     // points into name
    bool garbled;
};
extern EntryHeader entry;

struct ArchiveInfo {
    bool envelope_present;
    uint32_t envelope_position;
    bool dual_name;
};
extern ArchiveInfo archive_info;

// Readers of the archive stream. A short read of a header byte is fatal
// ("Can't read file!  Damaged file?"); only the block reader feeds the CRC.
int read_archive_byte(FILE* stream);
uint16_t read_archive_word(FILE* stream);
uint32_t read_archive_dword(FILE* stream);
size_t read_archive_block(uint8_t* buffer, size_t count, FILE* stream);

// Reads one basic header from the archive stream of the run into `entry`.
// 1: a header was read, the stream stands at its data; 0: the end marker.
int read_basic_header(bool is_main);

bool is_dos_like_host(uint8_t host_os);
int path_part_length(const char* name);
