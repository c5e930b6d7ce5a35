#include "pack/parsers.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>

#include "pack/compressor.h"
#include "pack/match_finder.h"
#include "pack/parse_optimal.h"

namespace vaveza::pack {

namespace {

// A search near the data's end, where few are: apart, so that the hot
// loops around the far one keep their registers.
[[gnu::noinline]] int match_near_end(MatchFinder& f, size_t i, int best, int chain, int nice, int* distance) {
    return longest_match(f, i, insert_position(f, i), best, chain, nice, distance);
}

// The finder looks at a quarter of the chain where a match is long already,
// and at least one link.
static_assert([] {
    for (const LevelParams& lp : level_params)
        if (lp.parser != 2 && lp.chain != 0 && lp.chain < 4) return false;
    return true;
}());

// Deep in a run of literals the data is unlikely to match: from this many
// on, every other position is passed over, neither searched nor linked.
constexpr size_t literal_run = 48;
// And from this many on, at the greedy levels, three of every four (the lazy
// parser measured no gain from it).
constexpr size_t long_run = 64;

// Greedy: the longest match at each position, or a literal.
// Both write through `out`, which has room for a symbol per byte, and
// return where they stopped. Neither is inlined: together in one function
// their hot loops shared out the registers worse.
[[gnu::noinline]] Symbol* parse_greedy(MatchFinder& f, size_t start, const LevelParams& lp, Symbol* out) {
    const uint8_t* d = f.data;
    // The settings in locals: the chains' int stores could alias `lp`, which
    // would be read again at every position.
    const int chain = lp.chain, nice = lp.nice, far3 = lp.far3;
    const size_t far = far_from_end(f);
    size_t run = 0;  // literals since the last match
    for (size_t i = start; i < f.end;) {
        int dist = 0;
        // Nearly always far from the end, where no test for it is needed.
        int len = i < far ? match_within(f, i, insert_four(f, i), 0, chain, nice, max_match, &dist)
                          : match_near_end(f, i, 0, chain, nice, &dist);
        if (len == min_match && dist > far3) len = 0;
        if (len < min_match) {
            *out++ = literal_symbol(d[i]);
            ++i;
            if (++run >= literal_run && i + 3 < f.end) {
                *out++ = literal_symbol(d[i]);
                ++i;
                if (run >= long_run) {
                    *out++ = literal_symbol(d[i]);
                    *out++ = literal_symbol(d[i + 1]);
                    i += 2;
                }
            }
            continue;
        }
        run = 0;
        *out++ = match_symbol(len, dist);
        // Short matches get their positions linked; a long one only its
        // first few, which costs little in size and saves much time.
        size_t stop = i + size_t(len);
        size_t link_end = len <= nice ? stop : i + 4;
        link_positions(f, i + 1, link_end);
        i = stop;
    }
    return out;
}

// Lazy: a match is held back in case one starting a position or two later
// (`rounds` positions at most) is longer by more than the literals it costs
// and its farther position, if it is farther, costs.
[[gnu::noinline]] Symbol* parse_lazy(MatchFinder& f, size_t start, const LevelParams& lp, Symbol* out) {
    const uint8_t* d = f.data;
    const int chain = lp.chain, good = lp.good, lazy = lp.lazy, nice = lp.nice, far3 = lp.far3, rounds = lp.rounds;   // as in parse_greedy
    size_t linked = start;  // positions below this are in the chains
    const size_t far = far_from_end(f);
    auto search = [&](size_t at, int best, int links, int* dist) {
        // Positions are searched in order and each once, so `at` is the
        // first not yet linked (or follows the ones still to link).
        if (linked < at) link_positions(f, linked, at);
        linked = at + 1;
        // Nearly always far from the end, where no test for it is needed.
        int len = at < far && best < max_match ? match_within(f, at, insert_four(f, at), best, links, nice, max_match, dist)
                                               : match_near_end(f, at, best, links, nice, dist);
        if (len == min_match && *dist > far3) len = 0;
        return len;
    };
    size_t run = 0;  // literals since the last match
    for (size_t i = start; i < f.end;) {
        int dist = 0;
        int len = search(i, 0, chain, &dist);
        if (len < min_match) {
            *out++ = literal_symbol(d[i]);
            ++i;
            if (++run >= literal_run && i + 1 < f.end) {
                *out++ = literal_symbol(d[i]);
                linked = ++i;   // the one passed over stays out of the chains
            }
            continue;
        }
        run = 0;
        // Look ahead while the held match is short enough to be worth it.
        for (int ahead = 1; ahead <= rounds && len < lazy && i + size_t(ahead) < f.end;) {
            const int links = len >= good ? chain >> 2 : chain;
            int next_dist = 0;
            // Searched from a byte short of what would pay for the literals:
            // the nearest match of that length then stands, and the finder
            // takes a longer one over it only where its length pays for its
            // farther position, rather than whichever is first to be longer.
            int next = search(i + size_t(ahead), len + ahead - 2, links, &next_dist);
            // Longer by more than the literals it costs, and by enough to
            // pay for a farther position's extra bits: a byte more of match
            // outweighs up to two position classes more, two bytes five. One
            // no longer than that pays only by being three classes nearer.
            const int gain = next - (len + ahead - 1);
            const int farther = position_class(uint32_t(next_dist - 1)) - position_class(uint32_t(dist - 1));
            if (next >= min_match && (gain > 0 ? 3 * gain > farther : gain == 0 && farther < -2)) {
                // Literals up to the better match, which is now the one held.
                for (int k = 0; k < ahead; ++k) *out++ = literal_symbol(d[i + size_t(k)]);
                i += size_t(ahead);
                len = next;
                dist = next_dist;
                ahead = 1;
                continue;
            }
            ++ahead;
        }
        *out++ = match_symbol(len, dist);
        i += size_t(len);
        link_positions(f, linked, i);
        linked = i;
    }
    return out;
}

}  // namespace

std::span<const Symbol> parse_segment(ParseSpace& w, const uint8_t* data, size_t history, size_t size,
                                      const LevelParams& lp) {
    if (lp.parser == 2) {
        w.optimal.clear();
        parse_optimal_segment(w.tree, data, history, size, lp, w.optimal);
        return w.optimal;
    }
    MatchFinder& f = w.chains;
    finder_init(f, data, history + size);
    link_positions(f, 0, history);
    // Room for a symbol per byte, left uninitialised: the parsers write
    // what is read.
    if (w.symbols.size() < size) w.symbols = PageBuffer<Symbol>(SEGMENT_SIZE);
    Symbol* out = w.symbols.data();
    out = lp.parser == 0 ? parse_greedy(f, history, lp, out) : parse_lazy(f, history, lp, out);
    return std::span<const Symbol>(w.symbols.data(), size_t(out - w.symbols.data()));
}

}  // namespace vaveza::pack
