// The cost-based parser of levels 7-9: the cheapest path through the data
// under a bit cost model, over the binary-tree match finder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pack/levels.h"
#include "pack/symbols.h"
#include "pack/tree_finder.h"

namespace vaveza::pack {

// Appends the symbols for data[history, history + size) to `out`; matches
// may reach back into data[0, history).
void parse_optimal_segment(TreeFinder& t, const uint8_t* data, size_t history, size_t size, const LevelParams& lp,
                           std::vector<Symbol>& out);

}  // namespace vaveza::pack
