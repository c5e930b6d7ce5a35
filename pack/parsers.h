// The parsers: the data as literals and matches. Levels 1-3 parse greedily,
// 4-6 lazily, over hash chains; 7-9 by cost, over binary trees.
#pragma once

#include <cstddef>
#include <span>

#include "pack/levels.h"
#include "pack/symbols.h"

namespace vaveza::pack {

// The symbols for data[history, history + size) (at most SEGMENT_SIZE
// bytes), whose matches may reach back into data[0, history); they stay
// until the thread's next call.
std::span<const Symbol> parse_segment(const uint8_t* data, size_t history, size_t size, const LevelParams& lp);

}  // namespace vaveza::pack
