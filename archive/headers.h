// The archive format as the module reads it: basic headers, the readers of
// the archive stream, and the shared record of the current header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "archive/stamps.h"

constexpr uint16_t HEADER_ID = 0xEA60;
constexpr uint16_t MAX_BASIC_HEADER = 2588;
constexpr int NAME_SIZE = 500;      // 499 characters and the NUL
constexpr int COMMENT_SIZE = 2048;  // 2047 characters and the NUL

enum HostCode : uint8_t {
    HOST_MSDOS = 0, HOST_PRIMOS = 1, HOST_UNIX = 2, HOST_AMIGA = 3, HOST_MACOS = 4,
    HOST_OS2 = 5, HOST_APPLE_GS = 6, HOST_ATARI_ST = 7, HOST_NEXT = 8, HOST_VAX_VMS = 9,
    HOST_WIN95 = 10, HOST_WIN32 = 11,
};

enum HeaderFlags : uint8_t {
    FLAG_GARBLED = 0x01,
    FLAG_PATH_SLASH = 0x10,
    FLAG_ENVELOPE = 0x40,
    FLAG_DUAL_NAME = 0x80,
};

enum FileType : uint16_t {
    TYPE_BINARY = 0, TYPE_TEXT = 1, TYPE_MAIN = 2, TYPE_DIRECTORY = 3, TYPE_NO_DATA = 6,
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
