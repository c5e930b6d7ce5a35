// Huffman code lengths and canonical codes for the block coder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pack/compressor.h"

namespace vaveza::pack {

// Lengths of at most 16 bits, the format's limit.
std::vector<uint8_t> code_lengths(const std::vector<uint32_t>& freq);
// Canonical codes: by length, then by symbol.
std::vector<uint16_t> canonical_codes(const std::vector<uint8_t>& lengths);
// How many symbols have a length; `only` is the last of them.
inline int used_symbols(const std::vector<uint8_t>& lengths, int* only) {
    int used = 0;
    for (size_t s = 0; s < lengths.size(); ++s)
        if (lengths[s]) {
            ++used;
            *only = int(s);
        }
    return used;
}
// A complete code as even as can be over the used symbols, the shorter
// lengths to the more frequent: near-uniform data (already compressed) then
// costs its 8 bits a byte and a header of a few bits, where a Huffman code
// would cost a little more on both.
std::vector<uint8_t> flat_code_lengths(const std::vector<uint32_t>& freq);
// Bits of the symbols counted in `freq` under the lengths `len`.
inline uint64_t data_bits(const std::vector<uint32_t>& freq, const std::vector<uint8_t>& len) {
    uint64_t bits = 0;
    for (size_t s = 0; s < freq.size(); ++s) bits += uint64_t(freq[s]) * len[s];
    return bits;
}

}  // namespace vaveza::pack
