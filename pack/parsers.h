// The parsers: the data as literals and matches. Levels 1-3 parse greedily,
// 4-6 lazily, over hash chains; 7-9 by cost, over binary trees.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "pack/lent.h"
#include "pack/levels.h"
#include "pack/match_finder.h"
#include "pack/tree_finder.h"
#include "pack/symbols.h"

namespace vaveza::pack {

// What parsing keeps from one segment to the next (lent, see pack/lent.h).
struct ParseSpace {
    MatchFinder chains;
    TreeFinder tree;
    PageBuffer<Symbol> symbols;
    std::vector<Symbol> optimal;
};

// The symbols for data[history, history + size) (at most SEGMENT_SIZE
// bytes), whose matches may reach back into data[0, history); they live in
// `w` until its next use.
std::span<const Symbol> parse_segment(ParseSpace& w, const uint8_t* data, size_t history, size_t size,
                                      const LevelParams& lp);

}  // namespace vaveza::pack
