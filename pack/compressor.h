// The compressor: LZ77 over the 26,624-byte window with block-wise canonical
// Huffman codes, in the bit-stream syntax the module's decoder reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr int DEFAULT_LEVEL = 6;                  // levels 1 (fastest) .. 9 (smallest)
constexpr size_t SEGMENT_SIZE = size_t(1) << 20;  // entries are cut here, whatever the thread count

// A run of whole blocks; the last byte of `bytes` is used only up to
// `bit_count` (high bits first), the rest of it is zero.
struct CompressedSegment {
    std::vector<uint8_t> bytes;
    uint64_t bit_count = 0;
};

// Whole blocks for data[0, size); the `history` bytes just before `data` (at
// most the 26,624-byte window is used) may be referred to by matches. More
// than SEGMENT_SIZE bytes are cut as compress_data cuts them. Keeps no
// shared mutable state, so it may run on many threads at once; the result
// depends only on the bytes, the history and the level (outside 1..9 the
// nearest of them). Levels 1-3 parse greedily, 4-6 lazily, 7-9 by cost;
// block boundaries follow the data at every level.
CompressedSegment compress_segment(const uint8_t* data, size_t size, size_t history, int level);

// Appends a segment's bits to a stream that is `stream_bits` bits long (its
// last byte partly used).
void append_segment(std::vector<uint8_t>& stream, uint64_t& stream_bits, const CompressedSegment& s);

// The whole entry: SEGMENT_SIZE segments appended in order, last byte
// zero-padded. Empty input gives no bytes.
std::vector<uint8_t> compress_data(const uint8_t* data, size_t size, int level = DEFAULT_LEVEL);
inline std::vector<uint8_t> compress_data(const std::vector<uint8_t>& d, int level = DEFAULT_LEVEL) {
    return compress_data(d.data(), d.size(), level);
}

// Huffman code lengths for the frequencies (0: symbol unused), at most
// max_length bits; two or more used symbols fill the code space exactly.
// Deterministic: ties go by symbol number.
std::vector<uint8_t> huffman_code_lengths(const std::vector<uint32_t>& freq, int max_length = 16);
