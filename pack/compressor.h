// The compressor: LZ77 over the 26,624-byte window with block-wise canonical
// Huffman codes, in the bit-stream syntax the module's decoder reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

std::vector<uint8_t> compress_data(const uint8_t* data, size_t size);
inline std::vector<uint8_t> compress_data(const std::vector<uint8_t>& d) { return compress_data(d.data(), d.size()); }
