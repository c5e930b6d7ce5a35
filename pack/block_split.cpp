#include "pack/block_split.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>

#include "pack/block_coder.h"

namespace vaveza::pack {

namespace {

constexpr int cost_symbols = literal_symbols + position_symbols;

// f * log2(f) for every count a block can hold.
struct FLogTable {
    std::vector<double> v;
    FLogTable() : v(max_block_symbols + 1) {
        for (size_t f = 1; f < v.size(); ++f) v[f] = double(f) * std::log2(double(f));
    }
};

// Estimated bits of a block with these symbol counts: the entropy of each
// alphabet, and a header that grows by `symbol_bits` with each literal/length
// symbol in use. The position extra bits do not depend on where blocks end
// and are left out.
struct CostSums {
    double s_lit = 0, s_pos = 0;           // f * log2(f) summed over each alphabet
    uint32_t n_lit = 0, n_pos = 0, used = 0;

    CostSums() = default;
    CostSums(const uint32_t* counts, const double* fl) {
        for (int s = 0; s < literal_symbols; ++s) add_literal(counts[s], fl);
        for (int s = literal_symbols; s < cost_symbols; ++s) add_position(counts[s], fl);
    }
    // A symbol's count, of the literal/length alphabet or of the positions.
    void add_literal(uint32_t c, const double* fl) {
        if (c) {
            n_lit += c;
            s_lit += fl[c];
            ++used;
        }
    }
    void add_position(uint32_t c, const double* fl) {
        n_pos += c;
        s_pos += fl[c];
    }
    double cost(const double* fl, double symbol_bits) const {
        return fl[n_lit] - s_lit + fl[n_pos] - s_pos + 140.0 + symbol_bits * double(used);
    }
};

double block_cost(const uint32_t* counts, const FLogTable& t, double symbol_bits) {
    return CostSums(counts, t.v.data()).cost(t.v.data(), symbol_bits);
}

using Counts = BlockCounts;

inline void count_symbol(Counts& h, const Symbol& y, int by) {
    h[y.code] += uint32_t(by);
    if (y.code >= 256) h[size_t(literal_symbols + position_class(y.position))] += uint32_t(by);
}

// A block's counts with the sums block_cost makes of them, kept up to date
// symbol by symbol: where a boundary's search moves a few symbols per step,
// summing the whole alphabets again at each step was most of its cost.
struct CostedCounts {
    Counts h;
    CostSums sums;

    // Without `with_sums`, only the counts.
    CostedCounts(Counts counts, const FLogTable& t, bool with_sums) : h(std::move(counts)) {
        if (with_sums) sums = CostSums(h.data(), t.v.data());
    }
    void add(const Symbol& y, int by, const double* fl) {
        uint32_t& c = h[y.code];
        const uint32_t was = c;
        c += uint32_t(by);
        sums.s_lit += fl[c] - fl[was];
        sums.used += uint32_t(c != 0) - uint32_t(was != 0);
        sums.n_lit += uint32_t(by);
        if (y.code >= 256) {
            uint32_t& p = h[size_t(literal_symbols + position_class(y.position))];
            const uint32_t before = p;
            p += uint32_t(by);
            sums.s_pos += fl[p] - fl[before];
            sums.n_pos += uint32_t(by);
        }
    }
    double cost(const double* fl, double symbol_bits) const { return sums.cost(fl, symbol_bits); }
};

// Where a boundary may go.
struct Boundary {
    size_t lo, at, hi;  // the blocks beside it are [lo, at) and [at, hi)
    size_t fine;        // it moves by this many symbols at a time
    size_t reach;       // and at most this far from `at`
};

// Moves the boundary step by step in one direction, as long as both blocks
// keep a symbol and fit the block limit, keeping the cheapest place seen;
// with `patience`, only until that many steps in a row found none cheaper.
// `left` and `right` are the blocks' counts at b.at.
void search_side(std::span<const Symbol> syms, const Boundary& b, bool earlier, const Counts& left_counts, const Counts& right_counts,
                 const FLogTable& flog, double symbol_bits, int patience, double& best_cost, size_t& best_at) {
    const double* fl = flog.v.data();
    // Kept sums pay where a step moves fewer symbols than the alphabets hold.
    const bool kept = b.fine * 8 < size_t(cost_symbols);
    CostedCounts left(left_counts, flog, kept), right(kept ? right_counts : Counts(), flog, kept);
    // Without kept sums only the left block is counted: the right one is
    // what the two hold together less the left. Both are summed over the
    // symbols the two have only, in the order CostSums takes them, which
    // gives the same sums: a symbol neither has adds nothing.
    Counts both;
    std::vector<uint16_t> present;
    size_t present_lit = 0;   // present[0, present_lit) are literal/length symbols
    if (!kept) {
        both = left_counts;
        for (size_t k = 0; k < both.size(); ++k) {
            both[k] += right_counts[k];
            if (both[k]) present.push_back(uint16_t(k));
            if (k + 1 == size_t(literal_symbols)) present_lit = present.size();
        }
    }
    int worse = 0;   // steps since the cheapest place
    for (size_t p = b.at;;) {
        const size_t q = earlier ? p - b.fine : p + b.fine;   // where the next step ends
        if (earlier ? p < b.lo + b.fine + 1 || b.at - q > b.reach || b.hi - q > max_block_symbols
                    : q + 1 > b.hi || q - b.at > b.reach || q - b.lo > max_block_symbols)
            break;
        const int by = earlier ? -1 : 1;
        if (kept) {
            for (size_t i = std::min(p, q); i < std::max(p, q); ++i) {
                left.add(syms[i], by, fl);
                right.add(syms[i], -by, fl);
            }
        } else {
            for (size_t i = std::min(p, q); i < std::max(p, q); ++i) count_symbol(left.h, syms[i], by);
        }
        p = q;
        double c;
        if (kept) {
            c = left.cost(fl, symbol_bits) + right.cost(fl, symbol_bits);
        } else {
            const uint32_t* l = left.h.data();
            CostSums a, z;
            for (size_t j = 0; j < present_lit; ++j) {
                const uint16_t y = present[j];
                a.add_literal(l[y], fl);
                z.add_literal(both[y] - l[y], fl);
            }
            for (size_t j = present_lit; j < present.size(); ++j) {
                const uint16_t y = present[j];
                a.add_position(l[y], fl);
                z.add_position(both[y] - l[y], fl);
            }
            c = a.cost(fl, symbol_bits) + z.cost(fl, symbol_bits);
        }
        if (c < best_cost) {
            best_cost = c;
            best_at = p;
            worse = 0;
        } else if (++worse == patience) {
            break;
        }
    }
}

// A grid puts a change in the data up to a step away from where it is:
// move each boundary by `fine` symbols at a time, at most `reach` either
// way, to where the two blocks beside it cost least. `blocks` holds the
// counts of the blocks between `bounds`, and is kept so.
void refine_bounds(std::span<const Symbol> syms, std::vector<size_t>& bounds, size_t fine, size_t reach, const FLogTable& flog,
                   double symbol_bits, int patience, std::vector<Counts>& blocks) {
    for (size_t k = 1; k + 1 < bounds.size(); ++k) {
        const Boundary b{bounds[k - 1], bounds[k], bounds[k + 1], fine, reach};
        Counts& left = blocks[k - 1];
        Counts& right = blocks[k];
        double best_cost = block_cost(left.data(), flog, symbol_bits) + block_cost(right.data(), flog, symbol_bits);
        size_t best_at = b.at;
        search_side(syms, b, true, left, right, flog, symbol_bits, patience, best_cost, best_at);
        search_side(syms, b, false, left, right, flog, symbol_bits, patience, best_cost, best_at);
        for (size_t i = best_at; i < b.at; ++i) {
            count_symbol(left, syms[i], -1);
            count_symbol(right, syms[i], 1);
        }
        for (size_t i = b.at; i < best_at; ++i) {
            count_symbol(left, syms[i], 1);
            count_symbol(right, syms[i], -1);
        }
        bounds[k] = best_at;
    }
}

const FLogTable& flog_table() {
    static const FLogTable t;
    return t;
}

// Each chunk's symbol counts on a grid of `step` symbols, as (symbol, count)
// pairs of the symbols it has: its literal/length symbols first, then its
// position classes.
struct GridCounts {
    struct Count {
        uint16_t symbol;
        uint16_t count;
    };
    struct Chunk {
        uint32_t first, pos_first;   // its pairs: [first, pos_first) and [pos_first, next first)
        uint32_t n_lit, n_pos;       // its symbols of each alphabet
    };
    // The literal/length symbols a chunk has, one bit each.
    static constexpr size_t mask_words = (literal_symbols + 63) / 64;
    using Mask = std::array<uint64_t, mask_words>;
    size_t step;
    std::vector<Count> counts;
    std::vector<Chunk> chunk;        // one more than there are chunks: its `first` ends the last
    std::vector<Mask> present;       // one per chunk
};

GridCounts grid_counts(std::span<const Symbol> syms, size_t step) {
    const size_t n = syms.size();
    const size_t chunks = (n + step - 1) / step;
    GridCounts g;
    g.step = step;
    g.chunk.assign(chunks + 1, {});
    g.present.assign(chunks, {});
    // Room for every pair: a chunk has no more than it has symbols, twice.
    g.counts.resize(std::min(2 * n, chunks * size_t(cost_symbols)));
    GridCounts::Count* out = g.counts.data();
    uint32_t hist[cost_symbols] = {};
    for (size_t k = 0; k < chunks; ++k) {
        GridCounts::Chunk& ch = g.chunk[k];
        ch.first = uint32_t(out - g.counts.data());
        const size_t e = std::min(n, (k + 1) * step);
        auto count = [&hist](const Symbol y) {
            ++hist[y.code];
            if (y.code >= 256) ++hist[literal_symbols + position_class(y.position)];
        };
        // Four a turn: a quarter of the loop's own instructions.
        size_t i = k * step;
        for (; i + 4 <= e; i += 4) {
            count(syms[i]);
            count(syms[i + 1]);
            count(syms[i + 2]);
            count(syms[i + 3]);
        }
        for (; i < e; ++i) count(syms[i]);
        GridCounts::Mask& present = g.present[k];
        for (int c = 0; c < literal_symbols; ++c)
            if (hist[c]) {
                *out++ = {uint16_t(c), uint16_t(hist[c])};
                ch.n_lit += hist[c];
                hist[c] = 0;
                present[size_t(c) / 64] |= uint64_t(1) << (c % 64);
            }
        ch.pos_first = uint32_t(out - g.counts.data());
        for (int p = literal_symbols; p < cost_symbols; ++p)
            if (hist[p]) {
                *out++ = {uint16_t(p), uint16_t(hist[p])};
                ch.n_pos += hist[p];
                hist[p] = 0;
            }
    }
    g.chunk[chunks].first = uint32_t(out - g.counts.data());
    g.counts.resize(size_t(out - g.counts.data()));
    return g;
}

// Block boundaries on the grid (0 and the end included), chosen by dynamic
// programming over the estimated cost of each block.
std::vector<size_t> grid_bounds(std::span<const Symbol> syms, const GridCounts& g, double symbol_bits) {
    const size_t n = syms.size();
    const size_t step = g.step;
    const FLogTable& flog = flog_table();
    const size_t chunks = g.chunk.size() - 1;
    const size_t reach = max_block_symbols / step;   // chunks per block at most
    if (chunks <= 1) return {0, n};
    // Raw pointers and bounds in locals: the count stores could alias the
    // vectors' and chunks' fields, which the loops would read again.
    const GridCounts::Count* const counts = g.counts.data();
    const GridCounts::Chunk* const chunk = g.chunk.data();
    uint32_t hist[cost_symbols] = {};

    // best[b]: the cheapest way to code chunks [0, b). For each end b the
    // blocks ending there grow one chunk at a time towards the front, their
    // entropy kept up to date symbol by symbol (each sum in the same order
    // whichever way the chunk is split up).
    const double* fl = flog.v.data();
    std::vector<double> best(chunks + 1, 0);
    std::vector<uint32_t> from(chunks + 1, 0);
    for (size_t b = 1; b <= chunks; ++b) {
        best[b] = INFINITY;
        double s_lit = 0, s_pos = 0;
        uint32_t n_lit = 0, n_pos = 0, used = 0;
        // The literal/length symbols in use counted from the chunks' bits,
        // not by a test of each count.
        GridCounts::Mask seen{};
        const size_t a_min = b > reach ? b - reach : 0;
        for (size_t a = b; a-- > a_min;) {
            const GridCounts::Chunk& ch = chunk[a];
            const GridCounts::Count* const pos_first = counts + ch.pos_first;
            const GridCounts::Count* const pos_end = counts + chunk[a + 1].first;
            n_lit += ch.n_lit;
            n_pos += ch.n_pos;
            for (size_t w = 0; w < GridCounts::mask_words; ++w)
                if (const uint64_t fresh = g.present[a][w] & ~seen[w]) {   // past the first chunks, seldom
                    used += uint32_t(std::popcount(fresh));
                    seen[w] |= fresh;
                }
            // Unrolled: the loop's own steps were a quarter of its instructions.
#pragma GCC unroll 4
            for (const GridCounts::Count* e = counts + ch.first; e < pos_first; ++e) {
                const uint32_t h = hist[e->symbol];
                const uint32_t c = h + e->count;
                s_lit += fl[c] - fl[h];
                hist[e->symbol] = c;
            }
            for (const GridCounts::Count* e = pos_first; e < pos_end; ++e) {
                const uint32_t h = hist[e->symbol];
                const uint32_t c = h + e->count;
                s_pos += fl[c] - fl[h];
                hist[e->symbol] = c;
            }
            const double entropy = fl[n_lit] - s_lit + fl[n_pos] - s_pos;
            const double cost = best[a] + entropy + 140.0 + symbol_bits * double(used);
            if (cost < best[b]) {
                best[b] = cost;
                from[b] = uint32_t(a);
            }
            // Splitting a block never raises its entropy, and coding [0, a)
            // costs at least best[a]: a block that starts before a costs at
            // least best[a] plus this entropy. (The margin covers rounding.)
            if (best[a] + entropy > best[b] + 0.001) break;
        }
        std::fill(hist, hist + cost_symbols, 0);
    }
    std::vector<size_t> bounds;
    for (size_t b = chunks; b > 0; b = from[b]) bounds.push_back(std::min(n, b * step));
    bounds.push_back(0);
    std::reverse(bounds.begin(), bounds.end());
    return bounds;
}

// Block lengths from grid boundaries, each moved to within an eighth of
// `fine_step` of where the blocks beside it cost least.
std::vector<size_t> refined_sizes(std::span<const Symbol> syms, std::vector<size_t> bounds, const GridCounts& g, size_t fine_step,
                                  double symbol_bits, int patience, std::vector<Counts>* counts) {
    const size_t step = g.step;
    // Each block counted once, from the counts of its chunks (the bounds are
    // on their grid); the rounds move the counts with the boundaries.
    std::vector<Counts> blocks(bounds.size() - 1, Counts(cost_symbols, 0));
    for (size_t k = 0; k + 1 < bounds.size(); ++k) {
        const size_t c_end = (bounds[k + 1] + step - 1) / step;
        for (size_t c = bounds[k] / step; c < c_end; ++c)
            for (uint32_t j = g.chunk[c].first; j < g.chunk[c + 1].first; ++j) blocks[k][g.counts[j].symbol] += g.counts[j].count;
    }
    for (size_t r = step;;) {
        const size_t fine = std::max<size_t>(r / 8, 1);
        refine_bounds(syms, bounds, fine, r, flog_table(), symbol_bits, patience, blocks);
        if (fine <= std::max<size_t>(fine_step / 8, 1)) break;
        r = fine;
    }
    std::vector<size_t> sizes;
    for (size_t k = 1; k < bounds.size(); ++k) sizes.push_back(bounds[k] - bounds[k - 1]);
    if (counts) *counts = std::move(blocks);
    return sizes;
}

// Symbols [at, at + n) as one block: its code, and its exact bits (or
// those of literal blocks of the bytes it covers when they are fewer).
struct PlannedBlock {
    BlockCode code;
    uint64_t bits;
};

PlannedBlock plan_exact(const Counts& counts, int limits) {
    BlockCode code = plan_counted_block(counts.data(), limits);
    const uint64_t bits = std::min(code.bits, literal_block_bits(code.covered));
    return {std::move(code), bits};
}

}  // namespace

// No prefix code sends symbols in fewer bits than their entropy, the header
// takes some, and the extra bits and bytes covered are what they are. (Less
// a bit for the rounding of the sums.)
double fewest_block_bits(const Counts& h) {
    const double* fl = flog_table().v.data();
    const CostSums e(h.data(), fl);
    const double coded = 16 + fl[e.n_lit] - e.s_lit + fl[e.n_pos] - e.s_pos + double(counted_extra_bits(h.data()));
    return std::min(coded, double(literal_block_bits(counted_bytes(h.data())))) - 1;
}

namespace {

// The estimate behind split_blocks misses the header's real size and the
// code's rounding: join neighbouring blocks wherever the exact size says
// one block is smaller than two. Each block's code comes out with it.
void merge_blocks(std::vector<size_t>& sizes, std::vector<Counts>& counts, int limits, std::vector<BlockCode>& codes) {
    std::vector<PlannedBlock> blocks;
    for (const Counts& h : counts) blocks.push_back(plan_exact(h, limits));
    Counts both(cost_symbols);
    for (size_t k = 0; k + 1 < sizes.size();) {
        const size_t joined = sizes[k] + sizes[k + 1];
        if (joined <= max_block_symbols) {
            for (size_t s = 0; s < both.size(); ++s) both[s] = counts[k][s] + counts[k + 1][s];
            // Most pairs the split left apart cost more joined by their
            // entropy alone, which is far cheaper to find than their code.
            if (fewest_block_bits(both) > double(blocks[k].bits + blocks[k + 1].bits)) {
                ++k;
                continue;
            }
            PlannedBlock j = plan_exact(both, limits);
            if (j.bits <= blocks[k].bits + blocks[k + 1].bits) {
                sizes[k] = joined;
                blocks[k] = std::move(j);
                std::swap(counts[k], both);
                sizes.erase(sizes.begin() + ptrdiff_t(k + 1));
                blocks.erase(blocks.begin() + ptrdiff_t(k + 1));
                counts.erase(counts.begin() + ptrdiff_t(k + 1));
                continue;
            }
        }
        ++k;
    }
    codes.clear();
    for (PlannedBlock& b : blocks) codes.push_back(std::move(b.code));
}

}  // namespace

bool nearly_literals(std::span<const Symbol> syms) {
    // Fewer than one in 16 matches; data that compresses shows more within
    // its first few stretches, so those are counted a stretch at a time and
    // the count stops as soon as the matches are too many.
    const size_t n = syms.size();
    size_t matches = 0;
    constexpr size_t stretch = 256;
    for (size_t at = 0; at < n; at += stretch) {
        const size_t e = std::min(n, at + stretch);
        for (size_t i = at; i < e; ++i) matches += syms[i].code >= 256;
        if (matches * 16 >= n) return false;
    }
    return n > 0;
}

SplitGrids split_grids(std::span<const Symbol> syms, size_t search, size_t fine, size_t flat_search) {
    // Counted once, and only where the answer would change a step.
    const bool flat = (flat_search || fine < flat_grid_step) && nearly_literals(syms);
    if (!flat) return {search, fine};
    return {flat_search ? flat_search : search, std::max(fine, flat_grid_step)};
}

std::vector<size_t> split_blocks(std::span<const Symbol> syms, size_t search_step, size_t fine_step, std::vector<Counts>* counts,
                                 double symbol_bits, int patience) {
    if (counts) counts->clear();
    if (syms.empty()) return {};
    const size_t step = std::max(search_step, fine_step);
    const GridCounts g = grid_counts(syms, step);
    return refined_sizes(syms, grid_bounds(syms, g, symbol_bits), g, fine_step, symbol_bits, patience, counts);
}

std::vector<size_t> choose_blocks(std::span<const Symbol> syms, const LevelParams& lp, std::vector<BlockCode>& codes,
                                  std::vector<Counts>* counts) {
    const SplitGrids grids = split_grids(syms, size_t(lp.search_step), size_t(lp.split_step), size_t(lp.flat_step));
    std::vector<Counts> split_counts;
    std::vector<size_t> sizes =
        split_blocks(syms, grids.search, grids.fine, lp.merge ? &split_counts : counts, lp.symbol_bits, lp.patience);
    codes.clear();
    if (lp.merge) {
        if (counts) counts->clear();
        merge_blocks(sizes, split_counts, lp.limits, codes);
    }
    return sizes;
}

}  // namespace vaveza::pack
