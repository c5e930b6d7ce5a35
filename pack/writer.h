// The archive writer shared by vaveza-pack and the tests: headers with every
// field settable, entry data, end marker, SFX trailer and module padding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vaveza/vaveza.h"

using Bytes = std::vector<uint8_t>;

// The fixed fields are the library's record (first_header_size, versions,
// host_os, flags, method, file_type, garble_modifier, stamp, sizes,
// file_crc, entry_name_position, attributes); the rest is the writer's.
struct PackHeader : vaveza::FixedPart {
    Bytes extra_fixed;              // bytes from fixed-part offset 28 up to first_header_size
    std::string name;
    std::string comment;
    std::vector<Bytes> extended_headers;
    // Test controls.
    bool corrupt_header_crc = false;
    bool omit_name_nul = false;     // name runs to the end of the header (no NUL, no comment field)
    bool omit_comment_nul = false;
    int size_adjust = 0;            // added to the basic header size word
};

struct PackEntry {
    PackHeader header;
    Bytes data;                     // entry data exactly as stored in the archive
};

uint32_t pack_crc32(const uint8_t* bytes, size_t count);
inline uint32_t pack_crc32(const Bytes& b) { return pack_crc32(b.data(), b.size()); }
// Continues a CRC-32 (0 to start) over more bytes.
uint32_t pack_crc32_update(uint32_t crc, const uint8_t* bytes, size_t count);

// XOR with the repeated password, each byte raised by the modifier.
void garble_bytes(Bytes& data, const std::string& password, uint8_t modifier);
// The same for bytes that stand at offset `at` of an entry's data.
void garble_span(uint8_t* data, size_t count, uint64_t at, const std::string& password, uint8_t modifier);

// A stored entry: method 0, sizes and CRC of content.
PackEntry make_stored_entry(const std::string& name, const Bytes& content);
// A compressed entry: method 1, data from the compressor, whatever its size.
PackEntry make_compressed_entry(const std::string& name, const Bytes& content);
// Compressed, or stored when compression would not make it smaller.
PackEntry make_best_entry(const std::string& name, const Bytes& content);

// Id, size word, header bytes, CRC, extended headers and their 0 word.
// Zeros fill the fixed part from offset 28 + extra_fixed up to
// first_header_size; a first_header_size below 28 leaves the name after the
// 28 fixed bytes anyway (the reader then finds it elsewhere, as asked).
Bytes write_basic_header(const PackHeader& h);
// Main header, entries with their data, and the end marker unless left out.
Bytes write_archive(const PackHeader& main, const std::vector<PackEntry>& entries, bool end_marker = true);

struct SfxOptions {
    uint16_t trailer_word = 0;
    uint16_t marker = 0xABC0;
    bool corrupt_trailer_crc = false;
    Bytes gap;                      // extra bytes between the padded module and the trailer
};
// Why `module` cannot go in front of an archive, or empty when it can: it
// must be an ELF or a PE program that carries the module's identification
// text. (Whether its archive starts early enough is the caller's check.)
std::string module_problem(const Bytes& module);
// Whether the module is a PE program (it runs on Windows) rather than ELF.
bool module_is_pe(const Bytes& module);

// Image end from the module's MZ words at offsets 2 and 4.
uint32_t pack_image_end(const Bytes& module);
// Where a PE module (MZ stub whose e_lfanew, within the first 4096 bytes,
// leads to "PE\0\0") keeps the fields a code signature rewrites: the image
// checksum and the certificate-table entry. Offset and size 0 each when the
// field is not there, as for every other kind of module.
using PeFields = vaveza::SignedFields;
PeFields pack_pe_fields(const Bytes& module);
// The module as it goes into a self-extractor. The stub words of a PE module
// give only the stub's end and the Windows loader reads neither, so they are
// set to give the module's own end; its checksum becomes 0. Any other module
// (ELF) is returned as it is.
Bytes lay_out_module(const Bytes& module);
// Module laid out (lay_out_module) and padded to its image end, gap, trailer
// (CRC of all before it, a PE module's signed fields left out), archive.
// Header words claiming an image end beyond 16 MiB get no padding.
Bytes write_sfx(const Bytes& module, const Bytes& archive, const SfxOptions& options = {});

// DOS date-time stamp of a Unix time, read in the host's local time zone.
// No range check, as in the module's own conversion: years outside
// 1980-2107 wrap (vaveza-pack pins such times itself).
// The module's own conversion: on Windows the system's time zone, which the
// runtime's localtime does not follow.
inline uint32_t pack_dos_stamp(int64_t unix_time) { return vaveza::unix_to_stamp(unix_time); }
