// The self-extractor file: module kinds, image end, PE signed fields, the
// SFX trailer.
#include <cstring>

#include "vaveza/vaveza.h"

namespace vaveza {

// Both signatures need 64 bytes, which also makes the read of the PE offset at 0x3C stay inside
// the buffer. A PE file whose header lies beyond the bytes given is reported as mz, so head must
// reach far enough.
ModuleKind module_kind(const uint8_t* head, size_t size) {
    if (size >= 64 && head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F') return ModuleKind::elf;
    if (size < 0x40 || head[0] != 'M' || head[1] != 'Z') return ModuleKind::none;
    uint32_t at = get_le32(head + 0x3C);
    // Compared with size - 4, which cannot go below 0 here, as at + 4 could wrap where size_t has
    // 32 bits.
    if (at <= size - 4 && std::memcmp(head + at, "PE\0\0", 4) == 0) return ModuleKind::pe;
    return ModuleKind::mz;
}

// Tries every start position for the head text followed directly by the tail text twice, n bytes
// each; sizeof less 1 drops the terminating zero. A buffer shorter than the identification gives
// false without a comparison.
bool carries_module_identification(const uint8_t* m, size_t size) {
    const size_t n = sizeof module_identification_head - 1;
    for (size_t i = 0; i + module_identification_size <= size; ++i)
        if (std::memcmp(m + i, module_identification_head, n) == 0 &&
            std::memcmp(m + i + n, module_identification_tail, n) == 0 &&
            std::memcmp(m + i + 2 * n, module_identification_tail, n) == 0)
            return true;
    return false;
}

const char* module_kind_name(ModuleKind kind) {
    switch (kind) {
        case ModuleKind::none: return "none";
        case ModuleKind::elf: return "ELF";
        case ModuleKind::pe: return "PE";
        case ModuleKind::mz: return "MZ";
    }
    return "none";
}

// Every page but the last counts as 512 bytes: 3 pages with 100 bytes in the last end at 2 * 512 +
// 100 = 1124.
uint32_t mz_image_end(uint16_t last_page_bytes, uint16_t pages) {
    // A last-page count of 0 adds nothing; the search then starts a page
    // early, which is harmless.
    return (uint32_t(pages) - 1) * 512u + last_page_bytes;
}

uint32_t mz_image_end(const uint8_t* head, size_t size) {
    if (size < 6) return 0;
    return mz_image_end(get_le16(head + 2), get_le16(head + 4));
}

bool set_mz_image_end(uint8_t* head, size_t size, uint32_t end) {
    // pages = E / 512 + 1 and last = E % 512 give (pages - 1) * 512 + last = E.
    if (size < 6 || end / 512 + 1 > 0xFFFF) return false;
    // 1124 is stored as 100 and 3. An exact multiple such as 1024 becomes 0 and 3, which
    // mz_image_end reads back as 1024.
    put_le16(head + 2, uint16_t(end % 512));
    put_le16(head + 4, uint16_t(end / 512 + 1));
    return true;
}

SignedFields pe_signed_fields(const uint8_t* head, size_t size) {
    SignedFields fields;
    // The cut makes the answer the same however much of the file beyond the limit the caller has
    // read.
    if (size > pe_header_limit) size = pe_header_limit;
    if (size < 0x40 || head[0] != 'M' || head[1] != 'Z') return fields;
    // Held in 64 bits so that the sums below cannot wrap, even for an offset near 0xFFFFFFFF.
    uint64_t pe = get_le32(head + 0x3C);
    if (pe + 24 + 2 > size || std::memcmp(head + pe, "PE\0\0", 4) != 0) return fields;
    uint64_t optional = pe + 24;  // past the signature and the file header
    uint32_t magic = get_le16(head + optional);
    uint64_t count_at, directories;
    // 0x10B is PE32 and 0x20B is PE32+, whose wider fields move the directories 16 bytes on. The
    // checksum comes before that shift, at 64 in both.
    if (magic == 0x10B) {
        count_at = optional + 92;
        directories = optional + 96;
    } else if (magic == 0x20B) {
        count_at = optional + 108;
        directories = optional + 112;
    } else {
        return fields;
    }
    if (optional + 68 > size) return fields;
    fields.checksum_at = uint32_t(optional + 64);
    fields.checksum_size = 4;
    // The certificate table is data directory 4, of 8 bytes each.
    if (count_at + 4 <= size && get_le32(head + count_at) > 4 && directories + 5 * 8 <= size) {
        // With the PE header at 128 in a PE32 file, optional is 152, the checksum is at 216 and
        // this entry at 152 + 96 + 32 = 280.
        fields.certificate_at = uint32_t(directories + 4 * 8);
        fields.certificate_size = 8;
    }
    return fields;
}

// Runs the register over the bytes given, leaving out the signed fields. from is the file position
// of bytes[0], so a file can be passed in consecutive pieces with the register carried along. With
// fields at 216 (4 bytes) and 280 (8 bytes), a piece from 200 to 300 feeds 200-215, 220-279 and
// 288-299.
uint32_t crc32_register_outside(uint32_t reg, const uint8_t* bytes, uint64_t from, size_t size,
                                const SignedFields& f) {
    const uint64_t skip_at[2] = {f.checksum_at, f.certificate_at};
    const uint64_t skip_size[2] = {f.checksum_size, f.certificate_size};
    uint64_t at = from, end = from + size;
    while (at < end) {
        uint64_t next = end;
        bool skipping = false;
        for (int i = 0; i < 2; i++) {
            if (skip_size[i] == 0) continue;
            if (at >= skip_at[i] && at < skip_at[i] + skip_size[i]) {
                // A field may straddle two pieces: the skip stops at the end of this one, and the
                // next call starts inside the field and skips the rest.
                next = skip_at[i] + skip_size[i] < end ? skip_at[i] + skip_size[i] : end;
                skipping = true;
                break;
            }
            // An ordinary run stops at the nearest field ahead, whichever of the two comes first.
            if (skip_at[i] > at && skip_at[i] < next) next = skip_at[i];
        }
        if (!skipping) reg = crc32_register(reg, bytes + (at - from), size_t(next - at));
        at = next;
    }
    return reg;
}

void encode_sfx_trailer(const SfxTrailer& trailer, uint8_t out[sfx_trailer_size]) {
    put_le16(out, trailer.word);
    put_le16(out + 2, trailer.marker);
    put_le32(out + 4, trailer.crc);
}

// Splits the bytes without judging them; whether marker and crc fit is for the caller to check.
SfxTrailer decode_sfx_trailer(const uint8_t in[sfx_trailer_size]) {
    SfxTrailer t;
    t.word = get_le16(in);
    t.marker = get_le16(in + 2);
    t.crc = get_le32(in + 4);
    return t;
}

}  // namespace vaveza
