#include "pack/compressor.h"

#include <algorithm>
#include <cstddef>
#include <span>

#include "pack/bit_sink.h"
#include "pack/block_coder.h"
#include "pack/block_split.h"
#include "pack/levels.h"
#include "pack/lent.h"
#include "pack/parsers.h"
#include "pack/symbols.h"

using namespace vaveza::pack;

namespace {

// The symbols in the blocks chosen for them, each block as coded or, where
// that is smaller, as literal blocks of the bytes it stands for.
void write_blocks(BitSink& s, std::span<const Symbol> all, const uint8_t* bytes, const LevelParams& lp) {
    std::vector<BlockCode> codes;
    const std::vector<size_t> sizes = choose_blocks(all, lp, codes);
    size_t at = 0;
    for (size_t k = 0; k < sizes.size(); ++k) {
        const size_t n = sizes[k];
        size_t covered = 0;
        for (size_t i = at; i < at + n; ++i) covered += symbol_bytes(all[i]);
        BlockCode plan = codes.empty() ? plan_block(all.data() + at, n, lp.limits) : std::move(codes[k]);
        if (literal_block_bits(covered) < plan.bits) {
            for (size_t done = 0; done < covered; done += max_block_symbols)
                put_literal_block(s, bytes + done, std::min(max_block_symbols, covered - done));
        } else {
            put_block(s, all.data() + at, n, plan);
        }
        bytes += covered;
        at += n;
    }
}

}  // namespace

CompressedSegment compress_segment(const uint8_t* data, size_t size, size_t history, int level) {
    CompressedSegment r;
    if (size == 0) return r;
    history = std::min(history, window_size);
    if (size > SEGMENT_SIZE) {
        // Longer runs go in SEGMENT_SIZE pieces, as compress_data cuts them,
        // which also keeps positions well inside 32 bits.
        for (size_t at = 0; at < size; at += SEGMENT_SIZE) {
            CompressedSegment piece = compress_segment(data + at, std::min(SEGMENT_SIZE, size - at), std::min(window_size, history + at), level);
            append_segment(r.bytes, r.bit_count, piece);
        }
        return r;
    }
    const LevelParams& lp = level_params[std::clamp(level, 1, 9)];
    const uint8_t* base = data - history;
    // The parser's storage and the bit buffer are kept for the next segment.
    const Lent<ParseSpace> space;
    const Lent<BitSink> bits;
    const std::span<const Symbol> all = parse_segment(*space, base, history, size, lp);

    BitSink& s = *bits;
    s.used = 0;
    if (s.out.size() < size / 2 + 4096) s.out.resize(size / 2 + 4096);
    write_blocks(s, all, data, lp);
    r.bit_count = finish_bits(s);
    r.bytes.assign(s.out.begin(), s.out.begin() + ptrdiff_t(s.used));
    return r;
}

void append_segment(std::vector<uint8_t>& stream, uint64_t& stream_bits, const CompressedSegment& s) {
    if (s.bit_count == 0) return;
    stream.resize(size_t((stream_bits + 7) / 8));
    const int used = int(stream_bits % 8);
    const size_t n = size_t((s.bit_count + 7) / 8);
    if (used == 0) {
        stream.insert(stream.end(), s.bytes.begin(), s.bytes.begin() + ptrdiff_t(n));
    } else {
        // Every byte of the segment straddles two bytes of the stream: each
        // byte of the stream takes the low bits of one and the high bits of
        // the next, which the compiler does many at a time.
        const size_t last = stream.size() - 1;
        stream.resize(last + 1 + n);
        uint8_t* o = stream.data() + last;
        const uint8_t* b = s.bytes.data();
        o[0] = uint8_t(o[0] | (b[0] >> used));
        for (size_t i = 1; i < n; ++i) o[i] = uint8_t((b[i - 1] << (8 - used)) | (b[i] >> used));
        o[n] = uint8_t(b[n - 1] << (8 - used));
    }
    stream_bits += s.bit_count;
    stream.resize(size_t((stream_bits + 7) / 8));
}

std::vector<uint8_t> compress_data(const uint8_t* data, size_t size, int level) {
    std::vector<uint8_t> out;
    uint64_t bits = 0;
    for (size_t at = 0; at < size; at += SEGMENT_SIZE) {
        CompressedSegment s = compress_segment(data + at, std::min(SEGMENT_SIZE, size - at), std::min(at, window_size), level);
        append_segment(out, bits, s);
    }
    return out;
}
