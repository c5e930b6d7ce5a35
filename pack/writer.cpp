#include "pack/writer.h"

#include <algorithm>

#include "pack/compressor.h"
#include "pack/module_check.h"
#include "vaveza/vaveza.h"

using vaveza::pack::module_structure_problem;

namespace {

PackEntry entry_of(const std::string& name, const Bytes& content) {
    PackEntry e;
    e.header.name = name;
    e.header.entry_name_position = uint16_t(vaveza::path_part_length(name));
    e.header.original_size = uint32_t(content.size());
    e.header.file_crc = pack_crc32(content);
    return e;
}

// Zero-padding a module to a header-claimed image end is only sensible for
// sizes a module can have; absurd header words (tests of a broken MZ header)
// get no padding rather than gigabytes of zeros.
constexpr uint32_t max_padding_end = 16u << 20;

}  // namespace

uint32_t pack_crc32(const uint8_t* bytes, size_t count) { return vaveza::crc32(0, bytes, count); }

uint32_t pack_crc32_update(uint32_t crc, const uint8_t* bytes, size_t count) { return vaveza::crc32(crc, bytes, count); }

void garble_bytes(Bytes& data, const std::string& password, uint8_t modifier) {
    garble_span(data.data(), data.size(), 0, password, modifier);
}

void garble_span(uint8_t* data, size_t count, uint64_t at, const std::string& password, uint8_t modifier) {
    vaveza::garble(data, count, at, password, modifier);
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
    vaveza::HeaderRecord r;
    r.fixed = h;
    r.extra_fixed = h.extra_fixed;
    r.name = h.name;
    r.comment = h.comment;
    Bytes body = vaveza::encode_header_body(r);
    // Headers the module must refuse: texts without their NULs.
    if (h.omit_name_nul)
        body.resize(body.size() - h.comment.size() - 2);
    else if (h.omit_comment_nul)
        body.pop_back();

    // Framed here rather than by the library's append_header, which refuses
    // the oversized and mis-sized headers tests ask for.
    Bytes out;
    vaveza::append_le16(out, vaveza::header_id);
    vaveza::append_le16(out, uint16_t(int(body.size()) + h.size_adjust));
    out.insert(out.end(), body.begin(), body.end());
    uint32_t crc = pack_crc32(body);
    if (h.corrupt_header_crc) crc ^= 1;
    vaveza::append_le32(out, crc);
    for (const Bytes& x : h.extended_headers) {
        vaveza::append_le16(out, uint16_t(x.size()));
        out.insert(out.end(), x.begin(), x.end());
        vaveza::append_le32(out, pack_crc32(x));
    }
    vaveza::append_le16(out, 0);
    return out;
}

Bytes write_archive(const PackHeader& main, const std::vector<PackEntry>& entries, bool end_marker) {
    Bytes out = write_basic_header(main);
    for (const PackEntry& e : entries) {
        Bytes h = write_basic_header(e.header);
        out.insert(out.end(), h.begin(), h.end());
        out.insert(out.end(), e.data.begin(), e.data.end());
    }
    if (end_marker) vaveza::append_end_marker(out);
    return out;
}

std::string module_problem(const Bytes& module) {
    vaveza::ModuleKind kind = vaveza::module_kind(module.data(), module.size());
    if (kind != vaveza::ModuleKind::elf && kind != vaveza::ModuleKind::pe) return "it is not a program (neither ELF nor PE)";
    if (std::string why = module_structure_problem(module); !why.empty()) return why;
    if (!vaveza::carries_module_identification(module.data(), module.size()))
        return "it is a program, but not a VAVEZA module";
    return "";
}

bool module_is_pe(const Bytes& module) {
    return vaveza::module_kind(module.data(), module.size()) == vaveza::ModuleKind::pe;
}

uint32_t pack_image_end(const Bytes& module) { return vaveza::mz_image_end(module.data(), module.size()); }

PeFields pack_pe_fields(const Bytes& module) { return vaveza::pe_signed_fields(module.data(), module.size()); }

Bytes lay_out_module(const Bytes& module) {
    Bytes out = module;
    PeFields f = pack_pe_fields(module);
    if (f.checksum_size == 0) return out;
    // A module too large for the words is far beyond any the search could pass.
    if (module.size() > UINT32_MAX || !vaveza::set_mz_image_end(out.data(), out.size(), uint32_t(module.size())))
        return out;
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
    vaveza::SfxTrailer trailer;
    trailer.word = options.trailer_word;
    trailer.marker = options.marker;
    trailer.crc = ~vaveza::crc32_register_outside(0xFFFFFFFF, out.data(), 0, out.size(), fields);
    if (options.corrupt_trailer_crc) trailer.crc ^= 1;
    uint8_t t[vaveza::sfx_trailer_size];
    vaveza::encode_sfx_trailer(trailer, t);
    out.insert(out.end(), t, t + sizeof t);
    out.insert(out.end(), archive.begin(), archive.end());
    return out;
}
