// Where blocks end: boundaries placed where the symbols' statistics shift,
// so that each block's code fits its part of the data.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "pack/block_coder.h"
#include "pack/levels.h"
#include "pack/symbols.h"

namespace vaveza::pack {

// A fine grid pays where matches make the statistics shift; symbols that are
// nearly all literals (data that does not compress) gain nothing from it and
// cost the split the most time, so they get a coarser one: a fine step of at
// least this many.
constexpr size_t flat_grid_step = 1024;

// Whether nearly all of the symbols are literals.
bool nearly_literals(std::span<const Symbol> syms);

// The grids a split of the symbols searches and refines on: `search` and
// `fine`, or, where nearly all are literals, `flat_search` (0: `search`) and
// a fine step of at least flat_grid_step.
struct SplitGrids {
    size_t search, fine;
};
SplitGrids split_grids(std::span<const Symbol> syms, size_t search, size_t fine, size_t flat_search);

// Symbol counts of a block: its literal/length symbols, then its position
// classes (literal_symbols + class).
using BlockCounts = std::vector<uint32_t>;

// Fewer bits than a block with these counts (of at most max_block_symbols
// symbols) can take, coded or as literal blocks of the bytes it covers; far
// cheaper to find than its code.
double fewest_block_bits(const BlockCounts& counts);

// Block lengths for the symbols: boundaries searched on a grid of
// `search_step` symbols, then refined to an eighth of `fine_step`. With
// `counts`, each block's symbol counts too. `symbol_bits`: the header bits
// the estimate counts for each literal/length symbol a block uses.
// `patience`: see LevelParams.
std::vector<size_t> split_blocks(std::span<const Symbol> syms, size_t search_step, size_t fine_step,
                                 std::vector<BlockCounts>* counts = nullptr, double symbol_bits = LevelParams{}.symbol_bits,
                                 int patience = 0);

// The block split to write: the estimate's split on each grid tried, joined
// where that pays, the smallest by exact size. Where joining planned the
// blocks' codes to measure them, `codes` has them, one per block (else it
// is empty), so that they are not planned again. With `counts`, each
// block's symbol counts where the split has them at no cost (none are given
// where blocks are joined).
std::vector<size_t> choose_blocks(std::span<const Symbol> syms, const LevelParams& lp, std::vector<BlockCode>& codes,
                                  std::vector<BlockCounts>* counts = nullptr);

}  // namespace vaveza::pack
