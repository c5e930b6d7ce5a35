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
};

// Greedy at the fastest levels, lazy up to the default, cost-based above it.
inline constexpr LevelParams level_params[10] = {
    {},
    {0, 4, 4, 0, 16, 2048, 0, 8192, 8192, false, 0, 2.5},
    {0, 8, 8, 0, 32, 2048, 0, 8192, 8192, false, 0, 2.5},
    {0, 24, 16, 0, 64, 2048, 0, 4096, 4096, false, 0, 2.5},
    {1, 16, 4, 8, 32, 8192, 1, 8192, 8192, false, 0, 2.5},
    {1, 32, 8, 16, 64, 8192, 1, 8192, 8192, false, 0, 2.5},
    {1, 80, 6, 32, 128, 16384, 1, 1024, 4096, false, 0, 2.5},
    {2, 16, 0, 0, 32, 0, 2, 1024, 1024, true, 6},
    {2, 64, 0, 0, 96, 0, 3, 1024, 1024, true, 6},
    {2, 128, 0, 0, 256, 0, 3, 64, 512, true, 10},
};

}  // namespace vaveza::pack
