#include "pack/parse_optimal.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <span>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "pack/block_coder.h"
#include "pack/block_split.h"
#include "pack/compressor.h"

namespace vaveza::pack {

namespace {

// The cheapest path through each stretch under a bit cost model, found by
// dynamic programming over the matches at every position and refined over a
// few rounds with the statistics of the last.
constexpr size_t stretch_size = 1 << 18;

struct CostModel {
    uint32_t literal[literal_symbols + 3];   // three more: pricing reads lengths four at a time
    uint32_t position[position_symbols];
};

// Costs are in sixteenths of a bit.
constexpr uint32_t bit_cost = 16;

// Costs from the symbol counts: -log2 of each symbol's share, between the 1
// and 16 bits a code can take; symbols not seen cost a little more than the
// dearest seen, so they stay possible but unattractive.
void costs_from(const uint32_t* freq, size_t symbols, uint32_t* cost) {
    uint64_t total = 0;
    for (size_t s = 0; s < symbols; ++s) total += freq[s];
    uint32_t dearest = 8 * bit_cost;
    std::vector<uint32_t> c(symbols, 0);
    for (size_t s = 0; s < symbols; ++s)
        if (freq[s]) {
            double bits = std::log2(double(total) / double(freq[s]));
            c[s] = std::clamp(uint32_t(bits * bit_cost + 0.5), bit_cost, 16 * bit_cost);
            dearest = std::max(dearest, c[s]);
        }
    for (size_t s = 0; s < symbols; ++s) cost[s] = freq[s] ? c[s] : dearest + 2 * bit_cost;
}

// A block's model from the counts the split made of it.
void set_model(const BlockCounts& h, CostModel& m) {
    costs_from(h.data(), literal_symbols, m.literal);
    costs_from(h.data() + literal_symbols, position_symbols, m.position);
}

CostModel initial_model() {
    CostModel m{};
    for (int s = 0; s < 256; ++s) m.literal[s] = 8 * bit_cost;
    for (int s = 256; s < literal_symbols; ++s) m.literal[s] = (s < 256 + 16 ? 7 : 10) * bit_cost;
    for (int s = 0; s < position_symbols; ++s) m.position[s] = 4 * bit_cost;
    return m;
}

// The code of each block of the last round, and where the block ends (a
// position in the stretch; the last one reaches past any).
struct BlockModels {
    std::vector<CostModel> models{initial_model()};
    std::vector<size_t> end{SIZE_MAX};
};

// A stretch's candidates: those of position i are cands[first[i]] up to
// cands[first[i + 1]].
struct StretchCandidates {
    std::vector<uint32_t> first;
    std::vector<Candidate> cands;
};

// Per position of the stretch: the cheapest price found to reach it and the
// step (a literal, length 1, or a match) that does. Prices stay far below
// 2^31, so that signed comparisons order them too, and unreached plus a
// step's cost stays below 2^32.
constexpr uint32_t unreached = INT32_MAX;
struct Path {
    std::vector<uint32_t> price;
    std::vector<uint16_t> step_len, step_dist;
};

// Candidates for the whole stretch [base, end) once; long matches are taken
// outright and the positions they cover get none. Kept out of line, as is
// the pricing: inlined together with the rounds, their hot loops lost
// registers to each other's values (3 % more instructions at 9).
[[gnu::noinline]] void find_candidates(TreeFinder& f, size_t base, size_t end, size_t stop, const LevelParams& lp, StretchCandidates& sc) {
    const size_t n = end - base;
    const int chain = lp.chain, nice = lp.nice;
    std::vector<uint32_t>& first = sc.first;
    std::vector<Candidate>& cands = sc.cands;
    first.assign(n + 1, 0);
    cands.clear();
    for (size_t i = base; i < end;) {
        first[i - base] = uint32_t(cands.size());
        tree_advance(f, i, stop, chain, nice, &cands, end);
        if (cands.size() > first[i - base] && cands.back().length >= nice) {
            const size_t past = i + cands.back().length;
            for (size_t k = i + 1; k < past; ++k) {
                first[k - base] = uint32_t(cands.size());
                tree_advance(f, k, stop, chain, nice, nullptr, end);
            }
            i = past;
            continue;
        }
        ++i;
    }
    first[n] = uint32_t(cands.size());
}

#if defined(__SSE2__)
// From first_lanes + 3 - k: a mask of the first k + 1 of four lanes.
constexpr int32_t first_lanes[7] = {-1, -1, -1, -1, 0, 0, 0};
#endif

// The cheapest ways through the n bytes under the block models, position by
// position (out of line: see find_candidates).
[[gnu::noinline]] void price_stretch(const uint8_t* bytes, size_t n, const StretchCandidates& sc, const BlockModels& bm, int nice, Path& path) {
    path.price.assign(n + 4, unreached);   // three more: read four at a time
    // The steps are read only along the path traced, where each was set.
    path.step_len.resize(n + 1);
    path.step_dist.resize(n + 1);
    uint32_t* price = path.price.data();
    uint16_t* step_len = path.step_len.data();
    uint16_t* step_dist = path.step_dist.data();
    const uint32_t* first = sc.first.data();
    const Candidate* cands = sc.cands.data();
    const CostModel* models = bm.models.data();
    const size_t* model_end = bm.end.data();
    price[0] = 0;
    size_t i = 0;
    for (size_t mk = 0; i < n; ++mk) {
        const CostModel& model = models[mk];
        // A position class's whole cost, its extra bits included.
        uint32_t class_cost[position_symbols];
        for (int k = 0; k < position_symbols; ++k) class_cost[k] = model.position[k] + bit_cost * uint32_t(k > 1 ? k - 1 : 0);
        // Read once, as the price stores could be to them as far as the
        // compiler knows: each position's candidates end where the next's begin,
        // and its price is read once.
        const Candidate* c_next = cands + first[i];
        for (const size_t model_stop = std::min(n, model_end[mk]); i < model_stop; ++i) {
            const Candidate* c = c_next;
            const Candidate* c_end = c_next = cands + first[i + 1];
            // No test for an unreached position: only those inside a match
            // taken outright can be, and they have no candidates; their
            // literal step costs more than unreached, which it never beats.
            const uint32_t at_price = price[i];
            const uint32_t lit = at_price + model.literal[bytes[i]];
            if (c == c_end) {
                // The literal step alone: most positions of data that does
                // not compress.
                if (lit < price[i + 1]) {
                    price[i + 1] = lit;
                    step_len[i + 1] = 1;
                }
                continue;
            }
            if ((c_end - 1)->length >= nice) {
                // Taken outright: the only way on from here.
                const Candidate& k = *(c_end - 1);
                uint32_t cost = at_price + model.literal[k.length + match_base] + class_cost[position_class(uint32_t(k.distance - 1))];
                if (cost < price[i + k.length]) {
                    price[i + k.length] = cost;
                    step_len[i + k.length] = k.length;
                    step_dist[i + k.length] = k.distance;
                }
                continue;
            }
            if (lit < price[i + 1]) {
                price[i + 1] = lit;
                step_len[i + 1] = 1;
            }
            int len = min_match;
            const uint32_t* length_cost = model.literal + match_base;
            for (; c != c_end; ++c) {
                // The candidate read once: the steps' 16-bit stores could be to
                // it, as far as the compiler knows, and would have it read again
                // for every length.
                const int top = c->length;
                const uint16_t dist = c->distance;
                const uint32_t pc = at_price + class_cost[position_class(uint32_t(dist - 1))];
#if defined(__SSE2__)
                // Four lengths at a time, those past top masked off; few are
                // cheaper than the price they meet, and those are stored one by
                // one. Each candidate is longer than the one before, so it has
                // at least one length to price: one loop, one exit.
                const __m128i v_pc = _mm_set1_epi32(int(pc));
                do {
                    uint32_t* at = price + i + size_t(len);
                    const __m128i lanes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first_lanes + 3 - std::min(top - len, 3)));
                    const __m128i cost = _mm_add_epi32(v_pc, _mm_loadu_si128(reinterpret_cast<const __m128i*>(length_cost + len)));
                    const __m128i old = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
                    const __m128i less = _mm_and_si128(lanes, _mm_cmplt_epi32(cost, old));
                    unsigned mask = unsigned(_mm_movemask_ps(_mm_castsi128_ps(less)));
                    if (mask != 0) {
                        _mm_storeu_si128(reinterpret_cast<__m128i*>(at), _mm_or_si128(_mm_and_si128(less, cost), _mm_andnot_si128(less, old)));
                        do {
                            const int l = len + std::countr_zero(mask);
                            step_len[i + size_t(l)] = uint16_t(l);
                            step_dist[i + size_t(l)] = dist;
                            mask &= mask - 1;
                        } while (mask);
                    }
                    len += 4;
                } while (len <= top);
                len = top + 1;
#else
                for (; len <= top; ++len) {
                    const uint32_t cost = pc + length_cost[len];
                    if (cost < price[i + size_t(len)]) {
                        price[i + size_t(len)] = cost;
                        step_len[i + size_t(len)] = uint16_t(len);
                        step_dist[i + size_t(len)] = dist;
                    }
                }
#endif
            }
        }
    }
}

// The symbols of the cheapest path to the stretch's end.
void trace_path(const uint8_t* bytes, size_t n, const Path& path, std::vector<Symbol>& seg) {
    seg.clear();
    for (size_t at = n; at > 0;) {
        uint16_t l = path.step_len[at];
        if (l == 1) seg.push_back(literal_symbol(bytes[at - 1]));
        else seg.push_back(match_symbol(l, path.step_dist[at]));
        at -= l;
    }
    std::reverse(seg.begin(), seg.end());
}

// The next round prices each stretch of the data with the code its block
// will get. Where nearly all symbols are literals, the block statistics
// barely move with the boundaries, and a fine search of them costs most.
void model_blocks(std::span<const Symbol> seg, const LevelParams& lp, BlockModels& bm) {
    const SplitGrids grids = split_grids(seg, size_t(lp.model_step ? lp.model_step : lp.search_step),
                                         size_t(lp.model_step ? lp.model_step : lp.split_step), size_t(lp.model_flat_step));
    std::vector<BlockCounts> counts;
    split_blocks(seg, grids.search, grids.fine, &counts);
    bm.models.resize(counts.size());
    bm.end.clear();
    size_t pos = 0;
    for (size_t k = 0; k < counts.size(); ++k) {
        const BlockCounts& h = counts[k];
        set_model(h, bm.models[k]);
        pos += counted_bytes(h.data());
        bm.end.push_back(pos);
    }
    bm.end.back() = SIZE_MAX;
}

// Symbols for [start, stop) of the tree finder's data, whose positions
// before start are already in the trees.
void parse_optimal(TreeFinder& f, size_t start, size_t stop, const LevelParams& lp, std::vector<Symbol>& out) {
    BlockModels bm;
    StretchCandidates sc;
    Path path;
    std::vector<Symbol> seg;
    for (size_t base = start; base < stop; base += stretch_size) {
        const size_t end = std::min(stop, base + stretch_size);
        const uint8_t* bytes = f.data + base;
        find_candidates(f, base, end, stop, lp, sc);
        for (int round = 0; round < lp.rounds; ++round) {
            price_stretch(bytes, end - base, sc, bm, lp.nice, path);
            trace_path(bytes, end - base, path, seg);
            // The last round's models would serve only the next stretch,
            // which may start with those of the round before.
            if (round + 1 < lp.rounds || (end < stop && !lp.carry_model)) model_blocks(seg, lp, bm);
        }
        out.insert(out.end(), seg.begin(), seg.end());
        if (end == stop) break;
        // The next stretch starts with the code of this one's last block.
        bm.models.erase(bm.models.begin(), bm.models.end() - 1);
        bm.end.assign(1, SIZE_MAX);
    }
}

}  // namespace

void parse_optimal_segment(TreeFinder& t, const uint8_t* data, size_t history, size_t size, const LevelParams& lp,
                           std::vector<Symbol>& out) {
    tree_init(t, data);
    for (size_t i = 0; i < history; ++i) tree_advance(t, i, history + size, lp.chain, lp.nice, nullptr, 0);
    parse_optimal(t, history, history + size, lp, out);
}

}  // namespace vaveza::pack
