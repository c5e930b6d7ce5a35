// The binary-tree match finder of the cost-based parser. Only that parser
// uses it, and its hot loop inlines it.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "pack/match_finder.h"
#include "pack/symbols.h"

namespace vaveza::pack {

struct Candidate {
    uint16_t length;    // this distance gives every match length up to here
    uint16_t distance;
};

// At most this many candidates per position, so that memory stays bounded
// whatever the data; past it the longest found replaces the last kept.
constexpr size_t max_candidates = 32;

// Binary trees of the window's positions, one per 3-byte hash, each
// ordered by the bytes that follow: a search walks from the newest position
// down, finds every length at which a match gets longer on the way, and
// re-roots the tree at the position searched. Far fewer positions are looked
// at than along a hash chain for the same matches.
constexpr size_t tree_slots = 32768;     // > window_size: a live link never points at a reused slot

struct TreeFinder {
    const uint8_t* data;
    std::vector<int32_t> head;           // latest position by hash (no_link: none)
    std::vector<int32_t> child;          // per slot: the smaller subtree, then the larger
};

inline void tree_init(TreeFinder& t, const uint8_t* data) {
    t.data = data;
    t.head.assign(size_t(1) << hash_bits, no_link);
    t.child.assign(2 * tree_slots, no_link);
}

// Puts position i in its tree, looking at up to `depth` positions and
// comparing nothing at or beyond `end`; with `out`, appends every distance
// at which the match at i gets longer, none reading at or beyond `out_end`
// (at most max_candidates; past it the longest found replaces the last
// kept). The trees are ordered over the same `end` throughout, so that
// each stays ordered. Inlined into each caller, walk and all, so that
// each call is specialised for its `out` (without it the compiler kept one
// copy for both, 2 % more instructions at 9).
[[gnu::always_inline]] static inline void tree_advance(TreeFinder& t, size_t i, size_t end, int depth, int nice, std::vector<Candidate>* out, size_t out_end) {
    if (i + min_match > end) return;
    const uint8_t* here = t.data + i;
    const int max_len = int(std::min<size_t>(max_match, end - i));
    const int out_max = int(std::min<size_t>(max_match, out_end > i ? out_end - i : 0));
    nice = std::min(nice, max_len);
    const uint32_t h = hash3(here);
    int32_t cur = t.head[h];
    t.head[h] = int32_t(i);
    int32_t* lt = &t.child[2 * (i & (tree_slots - 1))];  // where the next smaller node hangs
    int32_t* gt = lt + 1;                                  // and the next larger one
    const int64_t cutoff = int64_t(i) - int64_t(window_size);
    int lt_len = 0, gt_len = 0, best = min_match - 1;
    size_t kept = 0;
    // Every node agrees with here over fewer than nice bytes, so where nice
    // is 8 short of max_len a word past those bytes can always be read; the
    // walk comes in that form and one that tests for it.
    auto walk = [&](auto words_fit) __attribute__((always_inline)) {
        for (;;) {
            // no_link lies below every cutoff, so one test ends the walk.
            if (cur < cutoff || depth-- <= 0) {
                *lt = no_link;
                *gt = no_link;
                return;
            }
            const uint8_t* there = t.data + cur;
            int32_t* c = &t.child[2 * (size_t(cur) & (tree_slots - 1))];
            // Both bounds share their first bytes with here, so cur does too.
            const int known = std::min(lt_len, gt_len);
            // How far cur goes on agreeing with here: most nodes differ within
            // the next 8 bytes, which one word compare tells.
            int len = known;
            if (words_fit || known + 8 <= max_len) {
                uint64_t x, y;
                memcpy(&x, here + known, 8);
                memcpy(&y, there + known, 8);
                len = x != y ? known + std::countr_zero(x ^ y) / 8 : known + 8 + match_length(here + known + 8, there + known + 8, max_len - known - 8);
            } else if (there[len] == here[len]) {
                len += match_length(here + len, there + len, max_len - len);
            }
            if (len > known) {
                // What is recorded is measured whole, so that it stays right
                // even where an ordering assumed above does not hold: the bytes
                // from `known` on were compared just now, those before it not.
                int whole = 0;
                if (out && len > best) {
                    const int upto = std::min(len, out_max), assumed = std::min(known, upto);
                    const int same = match_length(here, there, assumed);
                    whole = same < assumed ? same : upto;
                }
                if (whole > best) {
                    best = whole;
                    const Candidate k{uint16_t(whole), uint16_t(i - size_t(cur))};
                    if (kept < max_candidates) {
                        out->push_back(k);
                        ++kept;
                    } else {
                        out->back() = k;
                    }
                }
                if (len >= nice) {
                    // As long as can be compared: i takes cur's place.
                    *lt = c[0];
                    *gt = c[1];
                    return;
                }
            }
            if (there[len] < here[len]) {
                *lt = cur;
                lt = c + 1;
                lt_len = len;
                cur = c[1];
            } else {
                *gt = cur;
                gt = c;
                gt_len = len;
                cur = c[0];
            }
        }
    };
    if (nice + 8 <= max_len) walk(std::true_type());
    else walk(std::false_type());
}

}  // namespace vaveza::pack
