#include "pack/compressor.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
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
    std::vector<BlockCounts> counts;
    const std::vector<size_t> sizes = choose_blocks(all, lp, codes, &counts);
    size_t at = 0;
    for (size_t k = 0; k < sizes.size(); ++k) {
        const size_t n = sizes[k];
        BlockCode plan = !codes.empty()  ? std::move(codes[k])
                         : counts.empty() ? plan_block(all.data() + at, n, lp.limits)
                                          : plan_counted_block(counts[k].data(), lp.limits);
        const size_t covered = plan.covered;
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
    const size_t old = size_t((stream_bits + 7) / 8);
    const int used = int(stream_bits % 8);
    const size_t n = size_t((s.bit_count + 7) / 8);
    stream.resize(old + n);
    const uint8_t* b = s.bytes.data();
    if (used == 0) {
        memcpy(stream.data() + old, b, n);
    } else {
        // Every byte of the segment straddles two bytes of the stream; the
        // last byte so far holds its used bits at the top, zeros below.
        uint8_t* o = stream.data() + old - 1;
        uint8_t carry = o[0];
        size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            uint64_t x;
            memcpy(&x, b + i, 8);
            if constexpr (std::endian::native == std::endian::little) x = __builtin_bswap64(x);
            uint64_t w = (uint64_t(carry) << 56) | (x >> used);
            if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
            memcpy(o + i, &w, 8);
            carry = uint8_t(x << (8 - used));
        }
        for (; i < n; ++i) {
            o[i] = uint8_t(carry | (b[i] >> used));
            carry = uint8_t(b[i] << (8 - used));
        }
        o[n] = carry;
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
