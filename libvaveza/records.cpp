// The header records as the writer lays them out and the reader takes them apart.
#include <algorithm>

#include "vaveza/vaveza.h"

namespace vaveza {

// Low byte first whatever the machine's own order, so 0x1234 is stored as 34 12.
void append_le16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}

void append_le32(std::vector<uint8_t>& out, uint32_t v) {
    append_le16(out, uint16_t(v));
    append_le16(out, uint16_t(v >> 16));
}

// Places each field by its offset instead of copying the struct, so padding and byte order in
// memory do not reach the file. Values go out as given; first_header_size is not worked out here.
void encode_fixed_part(const FixedPart& f, uint8_t out[fixed_part_size]) {
    out[fixed_offset::first_header_size] = f.first_header_size;
    out[fixed_offset::archiver_version] = f.archiver_version;
    out[fixed_offset::min_version] = f.min_version;
    out[fixed_offset::host_os] = f.host_os;
    out[fixed_offset::flags] = f.flags;
    out[fixed_offset::method] = f.method;
    out[fixed_offset::file_type] = f.file_type;
    out[fixed_offset::garble_modifier] = f.garble_modifier;
    put_le32(out + fixed_offset::stamp, f.stamp);
    put_le32(out + fixed_offset::compressed_size, f.compressed_size);
    put_le32(out + fixed_offset::original_size, f.original_size);
    put_le32(out + fixed_offset::file_crc, f.file_crc);
    put_le16(out + fixed_offset::entry_name_position, f.entry_name_position);
    put_le16(out + fixed_offset::attributes, f.attributes);
}

// Mirrors encode_fixed_part, so a field added to one must be added to the other at the same
// offset. No value is checked, and in must hold fixed_part_size bytes.
FixedPart decode_fixed_part(const uint8_t in[fixed_part_size]) {
    FixedPart f;
    f.first_header_size = in[fixed_offset::first_header_size];
    f.archiver_version = in[fixed_offset::archiver_version];
    f.min_version = in[fixed_offset::min_version];
    f.host_os = in[fixed_offset::host_os];
    f.flags = in[fixed_offset::flags];
    f.method = in[fixed_offset::method];
    f.file_type = in[fixed_offset::file_type];
    f.garble_modifier = in[fixed_offset::garble_modifier];
    f.stamp = get_le32(in + fixed_offset::stamp);
    f.compressed_size = get_le32(in + fixed_offset::compressed_size);
    f.original_size = get_le32(in + fixed_offset::original_size);
    f.file_crc = get_le32(in + fixed_offset::file_crc);
    f.entry_name_position = get_le16(in + fixed_offset::entry_name_position);
    f.attributes = get_le16(in + fixed_offset::attributes);
    return f;
}

// Lays out the fixed part, the extra fixed bytes, the name and the comment, the last two each
// ended by a zero byte. An empty name or comment still takes its one zero.
std::vector<uint8_t> encode_header_body(const HeaderRecord& r) {
    // A first_header_size below what is written leaves the name after it
    // anyway (a reader then finds it elsewhere, as asked).
    size_t fixed = fixed_part_size + r.extra_fixed.size();
    // A larger first_header_size pushes the name back to where a reader will look for it: with 30
    // bytes written and a size of 34, the name starts at 34 after four zeros.
    if (fixed < r.fixed.first_header_size) fixed = r.fixed.first_header_size;
    // The zero fill supplies both terminators and any gap before the name; nothing below writes
    // them.
    std::vector<uint8_t> body(fixed + r.name.size() + 1 + r.comment.size() + 1, 0);
    encode_fixed_part(r.fixed, body.data());
    std::copy(r.extra_fixed.begin(), r.extra_fixed.end(), body.begin() + fixed_part_size);
    std::copy(r.name.begin(), r.name.end(), body.begin() + fixed);
    std::copy(r.comment.begin(), r.comment.end(), body.begin() + fixed + r.name.size() + 1);
    return body;
}

// Everything is checked before the first append, so a record that is refused leaves out as it was.
Result append_header(std::vector<uint8_t>& out, const HeaderRecord& record) {
    std::vector<uint8_t> body = encode_header_body(record);
    if (body.size() > max_basic_header) return Result::invalid_argument;
    for (const auto& x : record.extended_headers)
        if (x.empty() || x.size() > 0xFFFF) return Result::invalid_argument;  // a size of 0 would end the list
    // The id and size come first and lie outside the CRC, which covers the body alone.
    append_le16(out, header_id);
    append_le16(out, uint16_t(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    append_le32(out, crc32(0, body.data(), body.size()));
    // Each extended header has its own size and CRC: one of 5 bytes takes 2 + 5 + 4 = 11.
    for (const auto& x : record.extended_headers) {
        append_le16(out, uint16_t(x.size()));
        out.insert(out.end(), x.begin(), x.end());
        append_le32(out, crc32(0, x.data(), x.size()));
    }
    // The zero size ends the list and is written even when there are no extended headers, as a
    // reader knows the end by it.
    append_le16(out, 0);
    return Result::ok;
}

// A header with a body size of 0 and nothing after it, not even a CRC. No real header can be taken
// for it, since encode_header_body gives at least the fixed part and two zeros.
void append_end_marker(std::vector<uint8_t>& out) {
    append_le16(out, header_id);
    append_le16(out, 0);
}

}  // namespace vaveza
