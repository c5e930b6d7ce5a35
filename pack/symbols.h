// What the parsers hand to the block coder: literals and matches as the
// format numbers them, and the format's limits they keep to.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vaveza/vaveza.h"

namespace vaveza::pack {

constexpr size_t window_size = vaveza::window_size;  // the decoder's window: farthest reach of a match
constexpr int min_match = 3;
constexpr int max_match = int(vaveza::max_match);
constexpr int match_base = vaveza::match_symbol_base;  // symbol of a match of length L: L + match_base
constexpr size_t max_block_symbols = 65535;
constexpr int max_code_length = 16;

constexpr int literal_symbols = 510;     // 256 bytes, then lengths 3..256
constexpr int length_code_symbols = 19;  // 0..2 zero runs, 3..18 lengths 1..16
constexpr int position_symbols = 17;

struct Symbol {
    uint16_t code;      // 0..255 literal, 256..509 match of length code - match_base
    uint16_t position;  // distance - 1, for matches
};

// The class of a match position (distance - 1): the position symbol, which
// is followed by class - 1 extra bits above class 1. Positions lie inside
// the window, so 2p + 1 neither wraps nor is 0: one bit scan, no test for 0
// (31 ^ clz, unlike 31 - clz, compiles to a bare bsr).
inline int position_class(uint32_t p) { return int(31u ^ unsigned(__builtin_clz(2 * p + 1))); }
inline Symbol literal_symbol(uint8_t b) { return {b, 0}; }
inline Symbol match_symbol(int len, int distance) { return {uint16_t(len + match_base), uint16_t(distance - 1)}; }

// The bytes of data a symbol stands for.
inline size_t symbol_bytes(const Symbol& y) { return y.code < 256 ? 1 : size_t(y.code - match_base); }

}  // namespace vaveza::pack
