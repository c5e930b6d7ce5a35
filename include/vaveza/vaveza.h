// libvaveza: the QOV archive format and its self-extractor layout.
//
// Reading: open an archive from a file, a descriptor or memory (a bare
// archive, or one behind an ELF, PE or other MZ module), walk its entries and
// read an entry's data through a sink, with the password, CRC verified.
// Writing: the record layouts, CRC-32, module trailer and PE rules the packer
// uses, so that writer and reader share one description of the format.
//
// No exceptions cross this interface and nothing in it ends the process:
// every operation that can fail returns a Result. Data comes in through a
// read-at callable and goes out through a sink callable, so memory, files
// and anything else can be read the same way.
//
// The library is portable C++20 (this header asks only C++17 of its users);
// only open_file, open_fd and system_time_zone touch the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vaveza {

// Raised with each change of this interface a caller could notice. 2: the
// identification text in pieces, out-of-line names without the dos_ prefix,
// device stems without trailing spaces.
constexpr int api_version = 2;
// The project's version, e.g. "2.78".
const char* library_version();

// ---- results -----------------------------------------------------------------------------

enum class Result {
    ok = 0,
    end_of_archive,    // next_entry: the end marker was reached; no entry was filled
    not_an_archive,    // no valid main header where one is looked for
    bad_header,        // a header id or size that cannot be, or a local size of 2^31 or more
    bad_header_crc,    // a header whose CRC does not match its bytes
    truncated,         // the file ends inside a header or inside an entry's data
    bad_data,          // compressed data that cannot be decoded, or a CRC mismatch
    bad_password,      // a scrambled entry whose data is bad with the password given
    password_required, // a scrambled entry and no password
    cancelled,         // the sink returned false
    io_error,          // the source failed (not merely ended)
    invalid_argument,  // e.g. a header record too large to write, a descriptor that is no file
};

// A short English description, e.g. "bad password"; never null.
const char* result_text(Result result);

// ---- format constants ----------------------------------------------------------------------

constexpr uint16_t header_id = 0xEA60;           // stored as the bytes 0x60 0xEA
constexpr uint16_t max_basic_header = 2588;      // largest basic header size N
constexpr size_t fixed_part_size = 28;           // fields every basic header has
constexpr uint8_t standard_first_header_size = 30;
constexpr uint32_t window_size = 26624;          // reach of a match
constexpr uint32_t max_match = 256;
constexpr uint16_t match_symbol_base = 253;      // literal/length symbol s >= 256 is a match of s - 253
constexpr uint32_t search_limit = 0x40000;       // the archive's main header starts below this
constexpr size_t sfx_trailer_size = 8;
constexpr uint16_t sfx_marker = 0xABC0;
constexpr size_t module_name_limit = 499;        // characters of a name the module keeps
constexpr size_t module_comment_limit = 2047;    // characters of a comment the module keeps
// Every module image carries an identification text in front of its entry
// code: the head once, then the tail twice (18 bytes, no NUL). Kept in
// pieces, so that no program holding these constants passes for a module.
constexpr char module_identification_head[] = "verado";
constexpr char module_identification_tail[] = "vAVezA";
constexpr size_t module_identification_size = 18;
// Whether the bytes of a program hold the identification text.
bool carries_module_identification(const uint8_t* bytes, size_t size);

// Offsets within the fixed part (the first byte the header CRC covers).
namespace fixed_offset {
constexpr size_t first_header_size = 0, archiver_version = 1, min_version = 2, host_os = 3, flags = 4, method = 5,
                 file_type = 6, garble_modifier = 7, stamp = 8, compressed_size = 12, original_size = 16,
                 file_crc = 20, entry_name_position = 24, attributes = 26;
}

enum Host : uint8_t {
    host_msdos = 0, host_primos = 1, host_unix = 2, host_amiga = 3, host_macos = 4, host_os2 = 5,
    host_apple_gs = 6, host_atari_st = 7, host_next = 8, host_vax_vms = 9, host_win95 = 10, host_win32 = 11,
};
constexpr uint8_t host_count = 12;

enum Flag : uint8_t {
    flag_garbled = 0x01,     // local: data scrambled with the password
    flag_path_slash = 0x10,  // '/' separates the name's path
    flag_envelope = 0x40,    // main: security envelope at the position in file_crc
    flag_dual_name = 0x80,   // main: each local comment field holds the entry's long name
};

enum FileType : uint8_t {
    type_binary = 0, type_text = 1, type_main = 2, type_directory = 3, type_no_data = 6,
};
constexpr uint8_t method_stored = 0;   // any other method value is compressed data
constexpr uint8_t method_compressed = 1;

enum DosAttribute : uint16_t {
    attr_read_only = 0x01, attr_hidden = 0x02, attr_system = 0x04, attr_volume = 0x08,
    attr_directory = 0x10, attr_archive = 0x20,
};

// Hosts 0, 10 and 11: DOS names, DOS attributes, names in code page 437.
bool host_like_dos(uint8_t host_os);
inline bool is_dos_like_host(uint8_t host_os) { return host_like_dos(host_os); }
// Hosts 2 and 8 store Unix times; all others DOS stamps.
bool host_stores_unix_time(uint8_t host_os);
// "MS-DOS" ... "WIN32"; null for codes above 11.
const char* host_name(uint8_t host_os);
// File types 3 and 6 carry no data, whatever their compressed size says.
bool type_has_data(uint8_t file_type);
// Index past the last '\', ':' or '/' of a name; 0 when there is none.
size_t path_part_length(std::string_view name);
// DOS folds the letter case of names in ASCII only: a to z.
constexpr char dos_upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }
constexpr char dos_lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
// DOS takes these for devices in any folder and with any extension
// (CON.TXT is CON, and so is "CON .TXT": spaces before the dot do not
// count): CON, NUL, AUX, PRN, CLOCK$, COM1-COM9, LPT1-LPT9, in any letter
// case. `component` is one path component.
bool is_device_name(std::string_view component);
inline bool is_dos_device_name(std::string_view component) { return is_device_name(component); }
// Windows takes these and COM0, LPT0, CONIN$ and CONOUT$, by the same rule.
bool is_windows_device_name(std::string_view component);

// ---- little-endian fields ------------------------------------------------------------------

inline uint16_t get_le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t get_le32(const uint8_t* p) { return uint32_t(get_le16(p)) | uint32_t(get_le16(p + 2)) << 16; }
inline void put_le16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
inline void put_le32(uint8_t* p, uint32_t v) { put_le16(p, uint16_t(v)); put_le16(p + 2, uint16_t(v >> 16)); }
void append_le16(std::vector<uint8_t>& out, uint16_t v);
void append_le32(std::vector<uint8_t>& out, uint32_t v);

// ---- CRC-32 --------------------------------------------------------------------------------

// The published CRC-32 (reflected polynomial 0xEDB88320, as zlib computes
// it): start with crc 0, pass each result back in to continue.
uint32_t crc32(uint32_t crc, const void* data, size_t size);
// The same on the bare register: preset it to 0xFFFFFFFF, and the CRC is its
// complement at the end. crc32(c, d, n) == ~crc32_register(~c, d, n).
uint32_t crc32_register(uint32_t reg, const void* data, size_t size);

// ---- password scrambling -------------------------------------------------------------------

// XOR with the repeated password, each password byte raised by the modifier
// (mod 256); scrambling and unscrambling are one operation. `at` is the
// offset of data[0] within the entry's data, so an entry can go in pieces.
// An empty password changes nothing.
void garble(uint8_t* data, size_t size, uint64_t at, std::string_view password, uint8_t modifier);

// ---- time stamps ---------------------------------------------------------------------------

// How Unix times are read as civil times: local and UTC breakdowns, each
// false when the time cannot be broken down. All conversions take one zone,
// so that local and UTC readings agree.
struct TimeZone {
    bool (*local)(int64_t unix_time, std::tm& out);
    bool (*utc)(int64_t unix_time, std::tm& out);
};
// The host's zone (TZ on POSIX, the system's zone on Windows).
const TimeZone& system_time_zone();
// UTC for both readings: for tests, and for callers that want stamps as
// they are stored.
const TimeZone& utc_time_zone();

bool is_leap_year(int year);
// DOS stamp of the local reading of a Unix time; years outside 1980-2107
// wrap in the 7-bit year field; 0 when the time cannot be broken down.
uint32_t unix_to_stamp(int64_t unix_time, const TimeZone& zone = system_time_zone());
// Unix time of the local date-time a DOS stamp denotes; 0 gives 0. Fields
// out of range roll over (minute 60 is the next hour; months 13-15 are
// January to March of the next year). The zone offset is the one in force
// at the stamp's fields read as UTC, as the module does.
int64_t stamp_to_unix(uint32_t dos_stamp, const TimeZone& zone = system_time_zone());
// The same under the names the format's documents use.
inline uint32_t unix_to_dos_stamp(int64_t unix_time, const TimeZone& zone = system_time_zone()) {
    return unix_to_stamp(unix_time, zone);
}
inline int64_t dos_stamp_to_unix(uint32_t dos_stamp, const TimeZone& zone = system_time_zone()) {
    return stamp_to_unix(dos_stamp, zone);
}
int64_t local_fields_to_unix(int year, int month, int day, int hour, int minute, int second,
                             const TimeZone& zone = system_time_zone());
// Both forms of a stored header time, by the host that stored it: a Unix
// time (signed 32 bits) for hosts 2 and 8, a DOS stamp for the others.
struct Stamps {
    uint32_t dos_stamp = 0;
    int64_t unix_time = 0;
};
Stamps stamps_of_stored(uint8_t host_os, uint32_t stored_time, const TimeZone& zone = system_time_zone());
// "YYYY-MM-DD HH:MM:SS", local reading; "0000-00-00 00:00:00" when the time
// cannot be broken down.
std::string format_stamp(int64_t unix_time, const TimeZone& zone = system_time_zone());

// ---- text ----------------------------------------------------------------------------------

// Bytes of code page 437 as UTF-8 (bytes below 0x80 unchanged).
std::string cp437_to_utf8(std::string_view bytes);
// UTF-8 text as code page 437; false (and `out` undefined) when a character
// has no place in it or the text is not UTF-8.
bool utf8_to_cp437(std::string_view text, std::string& out);
// A stored name or comment as UTF-8. For DOS-like hosts: as stored when the
// whole text is valid UTF-8 (as packers of today store it), otherwise the
// whole text read as code page 437. For other hosts: each valid UTF-8
// sequence as stored, any other byte read as code page 437. No byte is lost
// and the result is always valid UTF-8.
std::string stored_text_to_utf8(std::string_view bytes, uint8_t host_os);

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string utf8_of_utf16(const char16_t* text, size_t length);

// UTF-8 to UTF-16. A byte that starts no valid sequence (overlong forms,
// surrogates and values past U+10FFFF included) is one character of the
// DOS code page: `single_byte` gives its UTF-16 value.
std::u16string utf16_of_utf8(const char* text, size_t length, char16_t (*single_byte)(uint8_t));

// ---- self-extractor layout -----------------------------------------------------------------

enum class ModuleKind { none, elf, pe, mz };
// What kind of program the first bytes of a file start: ELF ("\x7fELF" and
// at least 64 bytes), PE (MZ whose e_lfanew leads, within the bytes given,
// to "PE\0\0"), other MZ, or none.
ModuleKind module_kind(const uint8_t* head, size_t size);
const char* module_kind_name(ModuleKind kind);  // "none", "ELF", "PE", "MZ"

// Image end from the MZ words at offsets 2 (bytes in the last page) and 4
// (pages): (pages - 1) * 512 + last, unsigned 32-bit, as the module reads it.
uint32_t mz_image_end(uint16_t last_page_bytes, uint16_t pages);
// The same from a file's first bytes; 0 when fewer than 6 are given. (Pass
// the words as uint16_t: two int literals would match both forms.)
uint32_t mz_image_end(const uint8_t* head, size_t size);
// Writes the words at offsets 2 and 4 so that mz_image_end gives `end`;
// false (nothing written) when `end` needs more than 0xFFFF pages.
bool set_mz_image_end(uint8_t* head, size_t size, uint32_t end);

// A PE module's fields a code signature rewrites: the image checksum and the
// certificate-table entry. They lie in the first pe_header_limit bytes and
// are left out of the module CRC; a size of 0 means there is no such field
// (every module that is not PE).
constexpr uint32_t pe_header_limit = 4096;
struct SignedFields {
    uint32_t checksum_at = 0, checksum_size = 0;
    uint32_t certificate_at = 0, certificate_size = 0;
};
SignedFields pe_signed_fields(const uint8_t* head, size_t size);
// Continues a CRC register over bytes [from, from + size) of the file,
// leaving out the signed fields.
uint32_t crc32_register_outside(uint32_t reg, const uint8_t* bytes, uint64_t from, size_t size,
                                const SignedFields& fields);

// The 8 bytes in front of the archive: a word not interpreted, a marker word
// (any value is accepted) and the CRC-32 of every byte before the trailer,
// signed fields left out.
struct SfxTrailer {
    uint16_t word = 0;
    uint16_t marker = sfx_marker;
    uint32_t crc = 0;
};
void encode_sfx_trailer(const SfxTrailer& trailer, uint8_t out[sfx_trailer_size]);
SfxTrailer decode_sfx_trailer(const uint8_t in[sfx_trailer_size]);

// ---- header records (writer and reader) ----------------------------------------------------

struct FixedPart {
    uint8_t first_header_size = standard_first_header_size;
    uint8_t archiver_version = 11;
    uint8_t min_version = 1;
    uint8_t host_os = host_msdos;
    uint8_t flags = 0;
    uint8_t method = method_stored;
    uint8_t file_type = type_binary;
    uint8_t garble_modifier = 0;
    uint32_t stamp = 0;            // DOS stamp, or Unix time for hosts 2 and 8
    uint32_t compressed_size = 0;
    uint32_t original_size = 0;
    uint32_t file_crc = 0;         // main header: security envelope position
    uint16_t entry_name_position = 0;
    uint16_t attributes = 0;
};
void encode_fixed_part(const FixedPart& fixed, uint8_t out[fixed_part_size]);
FixedPart decode_fixed_part(const uint8_t in[fixed_part_size]);

struct HeaderRecord {
    FixedPart fixed;
    std::vector<uint8_t> extra_fixed;   // fixed-part bytes from offset 28; zeros fill up to first_header_size
    std::string name;                   // bytes as stored, without the NUL
    std::string comment;
    std::vector<std::vector<uint8_t>> extended_headers;
};
// The N bytes the header CRC covers: fixed part, extra bytes (zero-filled to
// first_header_size), name and NUL, comment and NUL.
std::vector<uint8_t> encode_header_body(const HeaderRecord& record);
// Appends id, size, body, CRC, each extended header with its size and CRC,
// and the closing 0 word. invalid_argument (nothing appended) when the body
// exceeds max_basic_header or an extended header exceeds 0xFFFF bytes.
Result append_header(std::vector<uint8_t>& out, const HeaderRecord& record);
// The end marker: the id and a size of 0.
void append_end_marker(std::vector<uint8_t>& out);

// ---- reading -------------------------------------------------------------------------------

// Reads up to `size` bytes at `offset` into `buffer`: the count read, fewer
// (0 included) only at the end of the data, or -1 on an error.
using ReadAt = std::function<int64_t(uint64_t offset, uint8_t* buffer, size_t size)>;
// Takes a piece of an entry's data; false stops the read (Result::cancelled).
using Sink = std::function<bool(const uint8_t* data, size_t size)>;

struct OpenOptions {
    // How stamps are turned into Unix times and back.
    const TimeZone* zone = nullptr;  // null: system_time_zone()
};

// One opened archive. Copies share the source; a file or descriptor opened
// here is closed when the last copy goes.
struct Archive {
    ReadAt read_at;
    uint64_t file_size = 0;
    std::shared_ptr<void> owner;      // keeps an opened file open
    const TimeZone* zone = nullptr;

    ModuleKind module = ModuleKind::none;
    uint32_t image_end = 0;           // search start from the MZ words (0 for a bare archive)
    uint64_t offset = 0;              // the main header's offset in the file
    bool has_trailer = false;         // 8 bytes in front of the main header hold an SFX trailer's place
    SfxTrailer trailer;

    // The main header.
    FixedPart fixed;
    std::string name;                 // archive name, bytes as stored
    std::string comment;              // archive comment, bytes as stored
    std::string name_utf8, comment_utf8;
    Stamps stamps;                    // creation time
    bool envelope_present = false;
    uint32_t envelope_position = 0;
    bool dual_name = false;
    uint64_t first_entry_offset = 0;  // first local header (or the end marker)
};

// Opens the archive behind any module or none: a valid main header at
// offset 0 is a bare archive; otherwise the search runs from the image end
// of the MZ words up to search_limit for the first header whose CRC holds,
// as the module looks for its own archive.
Result open_source(ReadAt read_at, uint64_t size, Archive& archive, const OpenOptions& options = {});
// The bytes must outlive the archive; nothing is copied.
Result open_memory(const uint8_t* data, size_t size, Archive& archive, const OpenOptions& options = {});
// Host part: a file by path (opened read-only, closed with the archive;
// UTF-8 on Windows); a descriptor the caller keeps and closes, read with
// positioned reads (on POSIX its offset stays as it was). A descriptor that
// cannot be read at an offset (a pipe) is invalid_argument: read such input
// into memory first.
Result open_file(const std::string& path, Archive& archive, const OpenOptions& options = {});
Result open_fd(int fd, Archive& archive, const OpenOptions& options = {});

// The module part's check: the CRC of every byte in front of the trailer
// (signed fields left out) against the trailer's CRC.
struct ModuleCheck {
    uint32_t stored_crc = 0;
    uint32_t computed_crc = 0;
    bool intact = false;
};
// not_an_archive when there is no trailer's room (a bare archive); io_error
// or truncated when the bytes cannot be read.
Result check_module(const Archive& archive, ModuleCheck& check);

struct Entry {
    uint64_t index = 0;               // 0 for the first entry
    uint64_t header_offset = 0;       // the header id's offset in the file
    uint64_t data_offset = 0;         // first byte of the entry's data
    FixedPart fixed;                  // as stored
    std::string name;                 // name field, bytes as stored (no separator change)
    std::string comment;              // comment field, bytes as stored
    // The name as UTF-8 (stored_text_to_utf8), every '\' and '/' as '/'. In a
    // dual-name archive the long name of the comment field when it is not
    // empty, otherwise the name field.
    std::string name_utf8;
    std::string comment_utf8;
    // Where the name proper begins in `name`, after its path: computed for
    // DOS-like hosts, as stored (at most the name's length) for others.
    size_t base_name_offset = 0;
    uint32_t original_size = 0;
    uint32_t compressed_size = 0;
    uint32_t dos_stamp = 0;
    int64_t unix_time = 0;
    uint16_t attributes = 0;
    uint8_t method = 0;
    uint8_t file_type = 0;
    uint32_t crc = 0;                 // CRC-32 of the decoded data
    uint8_t host_os = 0;
    uint8_t flags = 0;
    bool garbled = false;
    bool directory = false;           // file type 3
    bool has_data = true;             // false for file types 3 and 6
};

// A place in the walk over the local headers.
struct EntryCursor {
    uint64_t position = 0;            // next header id
    uint64_t index = 0;
};
EntryCursor first_entry(const Archive& archive);
// Reads the header at the cursor into `entry` and moves the cursor past the
// entry's data: ok, or end_of_archive (the cursor then stands just past the
// end marker), or an error (the cursor stays).
Result next_entry(const Archive& archive, EntryCursor& cursor, Entry& entry);
// Every entry up to the end marker; on an error `entries` holds those read
// before it. `end` (if given) receives the offset just past the end marker.
Result list_entries(const Archive& archive, std::vector<Entry>& entries, uint64_t* end = nullptr);

struct ReadOptions {
    std::string_view password;       // for scrambled entries
    // Deliver at most this many bytes per sink call (0: the library's own
    // block size, at most one window). Small values suit progress reports.
    size_t chunk = 0;
};
// Reads an entry's data, unscrambled and decoded, into the sink (an empty
// sink only tests), and verifies its CRC. Result: ok; bad_data (CRC or
// compressed data); bad_password when a scrambled entry fails with the
// password given; password_required; truncated when the file ends inside the
// data; cancelled; io_error. The sink may have received bytes before an
// error: a caller that writes files should keep them apart until ok.
// Entries without data (types 3 and 6) give ok exactly when their CRC is 0,
// as the module judges them.
Result read_entry(const Archive& archive, const Entry& entry, const Sink& sink, const ReadOptions& options = {});

}  // namespace vaveza
