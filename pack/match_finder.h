// Match finders over the window: hash chains for the greedy and lazy
// parsers, binary trees for the cost-based one. Only the parsers use them,
// and the hot loops inline them.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "pack/symbols.h"

namespace vaveza::pack {

constexpr int hash_bits = 16;
constexpr size_t chain_size = 32768;     // > window_size, so a live chain link is never stale

// Hash chains over 4-byte prefixes, which keeps them short, with the latest
// position of each 3-byte prefix beside them for the short matches. Positions count
// from the start of the history, so a segment and the window before it
// share one numbering.
struct MatchFinder {
    const uint8_t* data;
    size_t end;                      // no match reads at or beyond this
    std::vector<int32_t> head;
    std::vector<int32_t> prev;
    std::vector<int32_t> head3;      // latest position by 3-byte prefix
    int32_t last3 = -1;              // what head3 held for the position just linked
};

inline uint32_t hash3(const uint8_t* p) {
    uint32_t v = uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16);
    return (v * 2654435761u) >> (32 - hash_bits);
}

inline uint32_t hash4(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return (v * 2654435761u) >> (32 - hash_bits);
}

inline void finder_init(MatchFinder& f, const uint8_t* data, size_t end) {
    f.data = data;
    f.end = end;
    f.head.assign(size_t(1) << hash_bits, -1);
    f.prev.assign(chain_size, -1);
    f.head3.assign(size_t(1) << hash_bits, -1);
    f.last3 = -1;
}

// Links position i into its chain and returns the chain's previous head.
inline int32_t insert_position(MatchFinder& f, size_t i) {
    const uint8_t* p = f.data + i;
    if (i + 4 <= f.end) [[likely]] {
        // One load serves both hashes: hash3 takes the first three bytes.
        uint32_t v;
        memcpy(&v, p, 4);
        const uint32_t v3 = std::endian::native == std::endian::little ? v & 0xFFFFFF : uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16);
        const uint32_t h3 = (v3 * 2654435761u) >> (32 - hash_bits);
        f.last3 = f.head3[h3];
        f.head3[h3] = int32_t(i);
        const uint32_t h = (v * 2654435761u) >> (32 - hash_bits);
        const int32_t old = f.head[h];
        f.prev[i & (chain_size - 1)] = old;
        f.head[h] = int32_t(i);
        return old;
    }
    f.last3 = -1;
    if (i + min_match > f.end) return -1;
    const uint32_t h3 = hash3(p);
    f.last3 = f.head3[h3];
    f.head3[h3] = int32_t(i);
    return -1;
}

// Links positions [from, to) as insert_position does, but for the latest
// position by 3-byte prefix before each, which only a search at that
// position looks at.
inline void link_positions(MatchFinder& f, size_t from, size_t to) {
    const size_t four = f.end >= 4 ? std::min(to, f.end - 3) : from;   // these have four bytes to hash
    int32_t* head = f.head.data();
    int32_t* head3 = f.head3.data();
    int32_t* prev = f.prev.data();
    size_t i = from;
    for (; i < four; ++i) {
        const uint8_t* p = f.data + i;
        uint32_t v;
        memcpy(&v, p, 4);
        const uint32_t v3 = std::endian::native == std::endian::little ? v & 0xFFFFFF : uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16);
        head3[(v3 * 2654435761u) >> (32 - hash_bits)] = int32_t(i);
        const uint32_t h = (v * 2654435761u) >> (32 - hash_bits);
        prev[i & (chain_size - 1)] = head[h];
        head[h] = int32_t(i);
    }
    for (; i < to; ++i) insert_position(f, i);
}

inline uint32_t load32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

inline uint16_t load16(const uint8_t* p) {
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}

// Length of the common prefix of a and b, at most max_len.
inline int match_length(const uint8_t* a, const uint8_t* b, int max_len) {
    int len = 0;
    while (len + 8 <= max_len) {
        uint64_t x, y;
        memcpy(&x, a + len, 8);
        memcpy(&y, b + len, 8);
        if (x != y) return len + std::countr_zero(x ^ y) / 8;
        len += 8;
    }
    while (len < max_len && a[len] == b[len]) ++len;
    return len;
}

// The longest match at i longer than `best` starting from chain link `cur`,
// looking at up to `chain` earlier positions; the nearest wins among equals.
inline int longest_match(const MatchFinder& f, size_t i, int32_t cur, int best, int chain, int nice, int* distance) {
    const int max_len = int(std::min<size_t>(max_match, f.end - i));
    // Nothing longer than `best` fits before the end.
    if (max_len < min_match || best >= max_len) return 0;
    nice = std::min(nice, max_len);
    const uint8_t* here = f.data + i;
    // Links below this are out of the window (or the chain's end, -1).
    const int32_t lowest = i > window_size ? int32_t(i - window_size) : 0;
    int found = 0;
    if (best < min_match - 1) best = min_match - 1;
    const uint16_t here2 = load16(here);
    const int32_t near3 = f.last3;
    if (near3 >= lowest) {
        const uint8_t* there = f.data + near3;
        if (load16(there) == here2 && there[2] == here[2]) {
            int len = match_length(here, there, max_len);
            if (len > best) {
                best = len;
                found = len;
                *distance = int(i - size_t(near3));
                if (len >= nice) return found;
            }
        }
    }
    // Only a position with four bytes to hash is linked, so from here on
    // four bytes of `here` can be read.
    if (cur < lowest) return found;
    // A longer match also has the four bytes that end at `best` (the first
    // three while best is 2).
    int tail = best - 3;
    uint32_t tail_mask = ~0u;
    if (tail < 0) {
        tail = 0;
        tail_mask = std::endian::native == std::endian::little ? 0x00FFFFFFu : 0xFFFFFF00u;
    }
    uint32_t here_tail = load32(here + tail) & tail_mask;
    while (cur >= lowest && chain-- > 0) {
        const uint8_t* there = f.data + cur;
        if ((load32(there + tail) & tail_mask) == here_tail && load16(there) == here2) {
            int len = match_length(here, there, max_len);
            if (len > best) {
                best = len;
                found = len;
                *distance = int(i - size_t(cur));
                if (len >= nice) break;
                tail = best - 3;
                tail_mask = ~0u;
                here_tail = load32(here + tail);
            }
        }
        cur = f.prev[size_t(cur) & (chain_size - 1)];
    }
    return found;
}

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
    std::vector<int32_t> head;           // latest position by hash
    std::vector<int32_t> child;          // per slot: the smaller subtree, then the larger
};

inline void tree_init(TreeFinder& t, const uint8_t* data) {
    t.data = data;
    t.head.assign(size_t(1) << hash_bits, -1);
    t.child.assign(2 * tree_slots, -1);
}

// Puts position i in its tree, looking at up to `depth` positions and
// comparing nothing at or beyond `end`; with `out`, appends every distance
// at which the match at i gets longer, none reading at or beyond `out_end`
// (at most max_candidates; past it the longest found replaces the last
// kept). The trees are ordered over the same `end` throughout, so that
// each stays ordered. Internal linkage: the compiler specialises it for
// its one caller, which saves 2 % of the cost-based parse.
static inline void tree_advance(TreeFinder& t, size_t i, size_t end, int depth, int nice, std::vector<Candidate>* out, size_t out_end) {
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
    for (;;) {
        if (cur < 0 || cur < cutoff || depth-- <= 0) {
            *lt = -1;
            *gt = -1;
            return;
        }
        const uint8_t* there = t.data + cur;
        int32_t* c = &t.child[2 * (size_t(cur) & (tree_slots - 1))];
        // Both bounds share their first bytes with here, so cur does too.
        int len = std::min(lt_len, gt_len);
        if (there[len] == here[len]) {
            len += match_length(here + len, there + len, max_len - len);
            // What is recorded is measured whole, so that it stays right
            // even where an ordering assumed above does not hold.
            const int whole = out && len > best ? match_length(here, there, std::min(len, out_max)) : 0;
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
}

}  // namespace vaveza::pack
