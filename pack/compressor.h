// The compressor: LZ77 over the 26,624-byte window with block-wise canonical
// Huffman codes, in the bit-stream syntax the module's decoder reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

std::vector<uint8_t> compress_data(const uint8_t* data, size_t size);
inline std::vector<uint8_t> compress_data(const std::vector<uint8_t>& d) { return compress_data(d.data(), d.size()); }

// Huffman code lengths for the frequencies (0: symbol unused), at most
// max_length bits; two or more used symbols fill the code space exactly.
// Deterministic: ties go by symbol number.
std::vector<uint8_t> huffman_code_lengths(const std::vector<uint32_t>& freq, int max_length = 16);
