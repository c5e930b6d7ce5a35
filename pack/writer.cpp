#include "pack/writer.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "pack/compressor.h"
#include "pack/module_check.h"
#include "platform/platform.h"

namespace {

// Our own tables: the writer must not lean on the module's CRC state. v[k]
// advances a byte by k + 1 further bytes of zeros, for eight bytes a step.
struct CrcTable {
    uint32_t v[8][256];
};

const CrcTable& crc_table() {
    static const CrcTable t = [] {
        CrcTable r{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
            r.v[0][i] = c;
        }
        for (int k = 1; k < 8; ++k)
            for (uint32_t i = 0; i < 256; ++i) r.v[k][i] = (r.v[k - 1][i] >> 8) ^ r.v[0][r.v[k - 1][i] & 0xFF];
        return r;
    }();
    return t;
}

void put8(Bytes& b, uint32_t v) { b.push_back(uint8_t(v)); }
void put16(Bytes& b, uint32_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
void put32(Bytes& b, uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}

uint16_t path_part_length(const std::string& name) {
    size_t p = name.find_last_of("\\:/");
    return p == std::string::npos ? 0 : uint16_t(p + 1);
}

PackEntry entry_of(const std::string& name, const Bytes& content) {
    PackEntry e;
    e.header.name = name;
    e.header.entry_name_position = path_part_length(name);
    e.header.original_size = uint32_t(content.size());
    e.header.file_crc = pack_crc32(content);
    return e;
}

// Zero-padding a module to a header-claimed image end is only sensible for
// sizes a module can have; absurd header words (tests of a broken MZ header)
// get no padding rather than gigabytes of zeros.
constexpr uint32_t max_padding_end = 16u << 20;

}  // namespace

uint32_t pack_crc32(const uint8_t* bytes, size_t count) { return pack_crc32_update(0, bytes, count); }

uint32_t pack_crc32_update(uint32_t crc, const uint8_t* bytes, size_t count) {
    const CrcTable& t = crc_table();
    uint32_t r = ~crc;
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        uint32_t lo = r ^ (uint32_t(bytes[i]) | uint32_t(bytes[i + 1]) << 8 | uint32_t(bytes[i + 2]) << 16 | uint32_t(bytes[i + 3]) << 24);
        r = t.v[7][lo & 0xFF] ^ t.v[6][(lo >> 8) & 0xFF] ^ t.v[5][(lo >> 16) & 0xFF] ^ t.v[4][lo >> 24] ^
            t.v[3][bytes[i + 4]] ^ t.v[2][bytes[i + 5]] ^ t.v[1][bytes[i + 6]] ^ t.v[0][bytes[i + 7]];
    }
    for (; i < count; ++i) r = t.v[0][(r ^ bytes[i]) & 0xFF] ^ (r >> 8);
    return ~r;
}

void garble_bytes(Bytes& data, const std::string& password, uint8_t modifier) {
    garble_span(data.data(), data.size(), 0, password, modifier);
}

void garble_span(uint8_t* data, size_t count, uint64_t at, const std::string& password, uint8_t modifier) {
    if (password.empty()) return;
    size_t k = size_t(at % password.size());
    for (size_t i = 0; i < count; ++i) {
        data[i] ^= uint8_t(uint8_t(password[k]) + modifier);
        if (++k == password.size()) k = 0;
    }
}

PackEntry make_stored_entry(const std::string& name, const Bytes& content) {
    PackEntry e = entry_of(name, content);
    e.header.method = 0;
    e.header.compressed_size = uint32_t(content.size());
    e.data = content;
    return e;
}

PackEntry make_compressed_entry(const std::string& name, const Bytes& content) {
    PackEntry e = entry_of(name, content);
    e.header.method = 1;
    e.data = compress_data(content);
    // No compressor output for data that has bytes: keep the entry usable as stored.
    if (e.data.empty() && !content.empty()) return make_stored_entry(name, content);
    e.header.compressed_size = uint32_t(e.data.size());
    return e;
}

PackEntry make_best_entry(const std::string& name, const Bytes& content) {
    PackEntry e = make_compressed_entry(name, content);
    if (e.data.size() >= content.size()) return make_stored_entry(name, content);
    return e;
}

Bytes write_basic_header(const PackHeader& h) {
    Bytes body;
    put8(body, h.first_header_size);
    put8(body, h.archiver_version);
    put8(body, h.min_version);
    put8(body, h.host_os);
    put8(body, h.flags);
    put8(body, h.method);
    put8(body, h.file_type);
    put8(body, h.garble_modifier);
    put32(body, h.stamp);
    put32(body, h.compressed_size);
    put32(body, h.original_size);
    put32(body, h.file_crc);
    put16(body, h.entry_name_position);
    put16(body, h.attributes);
    body.insert(body.end(), h.extra_fixed.begin(), h.extra_fixed.end());
    // The name begins at first_header_size; fill any gap left after the
    // extra fixed bytes with zeros.
    while (body.size() < h.first_header_size) body.push_back(0);
    body.insert(body.end(), h.name.begin(), h.name.end());
    if (!h.omit_name_nul) {
        body.push_back(0);
        body.insert(body.end(), h.comment.begin(), h.comment.end());
        if (!h.omit_comment_nul) body.push_back(0);
    }

    Bytes out;
    put16(out, 0xEA60);
    put16(out, uint32_t(int(body.size()) + h.size_adjust) & 0xFFFF);
    out.insert(out.end(), body.begin(), body.end());
    uint32_t crc = pack_crc32(body);
    if (h.corrupt_header_crc) crc ^= 1;
    put32(out, crc);
    for (const Bytes& x : h.extended_headers) {
        put16(out, uint32_t(x.size()));
        out.insert(out.end(), x.begin(), x.end());
        put32(out, pack_crc32(x));
    }
    put16(out, 0);
    return out;
}

Bytes write_archive(const PackHeader& main, const std::vector<PackEntry>& entries, bool end_marker) {
    Bytes out = write_basic_header(main);
    for (const PackEntry& e : entries) {
        Bytes h = write_basic_header(e.header);
        out.insert(out.end(), h.begin(), h.end());
        out.insert(out.end(), e.data.begin(), e.data.end());
    }
    if (end_marker) {
        put16(out, 0xEA60);
        put16(out, 0);
    }
    return out;
}

namespace {

bool carries_identification(const Bytes& m) {
    // Looked for in pieces, so that this program's own bytes never hold the
    // whole text and pass for a module themselves.
    static const char head[] = "verado";
    static const char tail[] = "vAVezA";
    const size_t n = 6;
    for (size_t i = 0; i + 3 * n <= m.size(); ++i)
        if (memcmp(&m[i], head, n) == 0 && memcmp(&m[i + n], tail, n) == 0 && memcmp(&m[i + 2 * n], tail, n) == 0)
            return true;
    return false;
}

bool is_elf(const Bytes& m) { return m.size() >= 64 && m[0] == 0x7F && m[1] == 'E' && m[2] == 'L' && m[3] == 'F'; }

bool is_pe(const Bytes& m) {
    if (m.size() < 0x40 || m[0] != 'M' || m[1] != 'Z') return false;
    uint32_t at = uint32_t(m[0x3C] | m[0x3D] << 8 | m[0x3E] << 16 | uint32_t(m[0x3F]) << 24);
    return at <= m.size() - 4 && m[at] == 'P' && m[at + 1] == 'E' && m[at + 2] == 0 && m[at + 3] == 0;
}

}  // namespace

std::string module_problem(const Bytes& module) {
    if (!is_elf(module) && !is_pe(module)) return "it is not a program (neither ELF nor PE)";
    if (std::string why = module_structure_problem(module); !why.empty()) return why;
    if (!carries_identification(module)) return "it is a program, but not a VAVEZA module";
    return "";
}

bool module_is_pe(const Bytes& module) { return is_pe(module); }

uint32_t pack_image_end(const Bytes& module) {
    if (module.size() < 6) return 0;
    uint32_t last = uint32_t(module[2] | (module[3] << 8));
    uint32_t pages = uint32_t(module[4] | (module[5] << 8));
    // Same unsigned arithmetic as the module: a last-page count of 0 adds nothing.
    return (pages - 1) * 512u + last;
}

static uint32_t get16(const Bytes& b, size_t at) { return uint32_t(b[at] | (b[at + 1] << 8)); }
static uint32_t get32(const Bytes& b, size_t at) { return get16(b, at) | (get16(b, at + 2) << 16); }

PeFields pack_pe_fields(const Bytes& module) {
    PeFields f;
    const uint64_t limit = std::min<uint64_t>(module.size(), 4096);
    if (limit < 0x40 || module[0] != 'M' || module[1] != 'Z') return f;
    uint64_t pe = get32(module, 0x3C);
    if (pe + 26 > limit || module[pe] != 'P' || module[pe + 1] != 'E' || module[pe + 2] || module[pe + 3]) return f;
    uint64_t optional = pe + 24;  // past the signature and the file header
    uint32_t magic = get16(module, optional);
    if (magic != 0x10B && magic != 0x20B) return f;
    uint64_t directory_count = optional + (magic == 0x10B ? 92 : 108);
    uint64_t directories = directory_count + 4;
    if (optional + 68 > limit) return f;
    f.checksum_at = uint32_t(optional + 64);
    f.checksum_size = 4;
    if (directory_count + 4 <= limit && get32(module, directory_count) > 4 && directories + 40 <= limit) {
        f.certificate_at = uint32_t(directories + 32);  // entry 4 of 8 bytes each
        f.certificate_size = 8;
    }
    return f;
}

Bytes lay_out_module(const Bytes& module) {
    Bytes out = module;
    PeFields f = pack_pe_fields(module);
    if (f.checksum_size == 0) return out;
    // pages = E / 512 + 1 and last = E % 512 give (pages - 1) * 512 + last = E.
    uint64_t end = module.size();
    if (end / 512 + 1 > 0xFFFF) return out;  // far beyond any module the search could pass
    out[2] = uint8_t(end % 512);
    out[3] = uint8_t((end % 512) >> 8);
    out[4] = uint8_t((end / 512 + 1) & 0xFF);
    out[5] = uint8_t((end / 512 + 1) >> 8);
    for (uint32_t i = 0; i < f.checksum_size; i++) out[f.checksum_at + i] = 0;
    return out;
}

Bytes write_sfx(const Bytes& module, const Bytes& archive, const SfxOptions& options) {
    Bytes out = lay_out_module(module);
    PeFields fields = pack_pe_fields(out);
    uint32_t end = pack_image_end(out);
    if (end <= max_padding_end && out.size() < end) out.resize(end, 0);
    out.insert(out.end(), options.gap.begin(), options.gap.end());
    // A signature rewrites the PE checksum and certificate entry later; the
    // CRC leaves them out, in step with the module's self-check.
    Bytes covered = out;
    uint32_t holes[2][2] = {{fields.certificate_at, fields.certificate_size}, {fields.checksum_at, fields.checksum_size}};
    for (auto& h : holes)  // the later field first, so the earlier offset still holds
        if (h[1]) covered.erase(covered.begin() + h[0], covered.begin() + h[0] + h[1]);
    uint32_t crc = pack_crc32(covered);
    if (options.corrupt_trailer_crc) crc ^= 1;
    put16(out, options.trailer_word);
    put16(out, options.marker);
    put32(out, crc);
    out.insert(out.end(), archive.begin(), archive.end());
    return out;
}

uint32_t pack_dos_stamp(int64_t unix_time) {
    // The module's own conversion: on Windows the system's time zone, which
    // the runtime's localtime does not follow.
    struct tm tm {};
    if (!host_local_time(unix_time, &tm)) return 0;
    uint32_t year = uint32_t(tm.tm_year + 1900 - 1980);
    return (year << 25) + (uint32_t(tm.tm_mon + 1) << 21) + (uint32_t(tm.tm_mday) << 16) +
           (uint32_t(tm.tm_hour) << 11) + (uint32_t(tm.tm_min) << 5) + uint32_t(tm.tm_sec / 2);
}
