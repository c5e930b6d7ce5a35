// What each compression level does.
#pragma once

namespace vaveza::pack {

struct LevelParams {
    int parser;       // 0 greedy, 1 lazy, 2 cost-based
    int chain;        // chain links looked at per position
    int good;         // with a match this long already, look at a quarter of the chain
    int lazy;         // with a match this long, do not look one position on
    int nice;         // a match this long ends the search
    int far3;         // farthest distance worth a match of length 3
    int rounds;       // cost-based parser: rounds of refining the model; lazy: positions looked ahead
    int split_step;   // block boundaries are placed to an eighth of this many symbols
    int search_step;  // on a grid of at least this many, searched whole, the rest by refinement
    bool merge;       // join neighbouring blocks where the exact size says so
    int limits;       // code length limits below 16 tried for each block
    double symbol_bits = 3.5;  // the split's estimate of the header bits each literal/length symbol in use adds
    // Cost-based parser: the models of its rounds only price the next one,
    // so they may come from a coarser split than the blocks written.
    int model_step = 0;        // that split searched and refined on this grid (0: the blocks' own steps)
    int model_flat_step = 0;   // searched on this grid where nearly all symbols are literals (0: as model_step)
    bool carry_model = false;  // the next stretch starts with the last block's model of the round before the last
    int flat_step = 0;         // the blocks written are searched on this grid where nearly all symbols are literals (0: search_step)
    // Refining a boundary, stop looking further one way after this many
    // steps in a row that found no cheaper place (0: look the whole reach).
    int patience = 0;
};

// Greedy at the fastest levels, lazy up to the default, cost-based above it.
inline constexpr LevelParams level_params[10] = {
    {},
    {0, 4, 4, 0, 16, 2048, 0, 4096, 8192, false, 0, 2.5, 0, 0, false, 0, 2},
    {0, 8, 8, 0, 32, 2048, 0, 8192, 8192, false, 0, 2.5, 0, 0, false, 0, 3},
    {0, 24, 16, 0, 64, 2048, 0, 4096, 4096, false, 0, 2.5},
    {1, 16, 4, 8, 32, 8192, 1, 8192, 8192, false, 0, 2.5},
    {1, 28, 8, 32, 64, 8192, 1, 8192, 8192, false, 0, 2.5},
    {1, 72, 6, 64, 128, 16384, 1, 1024, 4096, false, 0, 2.5},
    {2, 16, 0, 0, 32, 0, 2, 1024, 1024, true, 6, 3.5, 0, 8192, false, 2048},
    {2, 64, 0, 0, 96, 0, 3, 1024, 1024, true, 6, 3.5, 0, 8192, false, 2048},
    {2, 64, 0, 0, 128, 0, 3, 64, 1024, true, 10, 3.5, 1024, 8192, true, 2048},
};

}  // namespace vaveza::pack
