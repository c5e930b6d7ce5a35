// Huffman code lengths and canonical codes for the block coder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pack/compressor.h"

namespace vaveza::pack {

// A Huffman code's shape for a set of counts, from which the lengths under
// any limit are folded: trying several limits builds the tree once.
class CodeShape {
public:
    explicit CodeShape(const std::vector<uint32_t>& freq);
    // Lengths of at most `max_length` bits (as huffman_code_lengths gives).
    std::vector<uint8_t> lengths(int max_length) const;
    // Bits of the symbols counted in `freq` (the counts it was made from)
    // under lengths(max_length), found without making them.
    uint64_t bits(const std::vector<uint32_t>& freq, int max_length) const;
    // The longest length without a limit.
    int deepest() const { return leaves_.size() < 2 ? int(leaves_.size()) : max_depth_; }

private:
    // Leaves at each depth once folded to the limit (raised where the
    // symbols need more room).
    std::vector<int> folded(int& max_length) const;

    size_t symbols_;
    std::vector<int> leaves_;   // the used symbols, in rising count
    std::vector<int> count_;    // leaves at each depth of the unlimited tree
    int max_depth_ = 0;
};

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
