#include "pack/compressor.h"
// Stub: to be implemented.
std::vector<uint8_t> compress_data(const uint8_t*, size_t) { return {}; }
