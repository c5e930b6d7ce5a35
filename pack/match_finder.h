// The hash-chain match finder of the greedy and lazy parsers, and the
// hashing and matching the binary-tree finder (pack/tree_finder.h) shares.
// Only the parsers use them, and the hot loops inline them.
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
// The end of a chain: below the window's start even at the first position,
// so one comparison tests for both.
constexpr int32_t no_link = INT32_MIN;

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
};

// What a position's linking found before it: its chain's previous head and
// the latest position with its 3-byte prefix (`no_link` for none). Returned rather
// than kept in the finder, so that the hot loops hold them in registers.
struct Links {
    int32_t cur;
    int32_t near3;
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
    f.head.assign(size_t(1) << hash_bits, no_link);
    f.prev.assign(chain_size, no_link);
    f.head3.assign(size_t(1) << hash_bits, no_link);
}

// Positions below this have a longest match and more before the end, so
// that neither linking nor a search there need test for it.
inline size_t far_from_end(const MatchFinder& f) { return f.end > size_t(max_match) ? f.end - size_t(max_match) : 0; }

// Links position i, which has four bytes before the end, into its chain.
inline Links insert_four(MatchFinder& f, size_t i) {
    const uint8_t* p = f.data + i;
    // One load serves both hashes: hash3 takes the first three bytes.
    uint32_t v;
    memcpy(&v, p, 4);
    const uint32_t v3 = std::endian::native == std::endian::little ? v & 0xFFFFFF : uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16);
    const uint32_t h3 = (v3 * 2654435761u) >> (32 - hash_bits);
    const int32_t near3 = f.head3[h3];
    f.head3[h3] = int32_t(i);
    const uint32_t h = (v * 2654435761u) >> (32 - hash_bits);
    const int32_t old = f.head[h];
    f.prev[i & (chain_size - 1)] = old;
    f.head[h] = int32_t(i);
    return {old, near3};
}

// Links position i into its chain.
inline Links insert_position(MatchFinder& f, size_t i) {
    if (i + 4 <= f.end) [[likely]] return insert_four(f, i);
    const uint8_t* p = f.data + i;
    if (i + min_match > f.end) return {no_link, no_link};
    const uint32_t h3 = hash3(p);
    const int32_t near3 = f.head3[h3];
    f.head3[h3] = int32_t(i);
    return {no_link, near3};
}

// Links positions [from, to) as insert_position does, but for the latest
// position by 3-byte prefix before each, which only a search at that
// position looks at.
inline void link_positions(MatchFinder& f, size_t from, size_t to) {
    const size_t four = f.end >= 4 ? std::min(to, f.end - 3) : from;   // these have four bytes to hash
    int32_t* head = f.head.data();
    int32_t* head3 = f.head3.data();
    int32_t* prev = f.prev.data();
    const uint8_t* data = f.data;
    auto link = [=](size_t i) {
        const uint8_t* p = data + i;
        uint32_t v;
        memcpy(&v, p, 4);
        const uint32_t v3 = std::endian::native == std::endian::little ? v & 0xFFFFFF : uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16);
        head3[(v3 * 2654435761u) >> (32 - hash_bits)] = int32_t(i);
        const uint32_t h = (v * 2654435761u) >> (32 - hash_bits);
        prev[i & (chain_size - 1)] = head[h];
        head[h] = int32_t(i);
    };
    size_t i = from;
    // Two a turn, in order: half the loop's own instructions.
    for (; i + 1 < four; i += 2) {
        link(i);
        link(i + 1);
    }
    if (i < four) link(i++);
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
    if (max_len >= 8) {
        // The last word, overlapping what is known equal (which compares
        // equal again), rather than byte by byte.
        uint64_t x, y;
        memcpy(&x, a + max_len - 8, 8);
        memcpy(&y, b + max_len - 8, 8);
        return x == y ? max_len : max_len - 8 + std::countr_zero(x ^ y) / 8;
    }
    while (len < max_len && a[len] == b[len]) ++len;
    return len;
}

// The chain's best match at i longer than `best` (at least 2), from link
// `cur` on, looking at up to `chain` links (at least 1): the nearest wins
// among equals, and a longer one only where it is long enough to pay for
// its farther position.
inline int chain_match(const MatchFinder& f, size_t i, int32_t cur, int32_t lowest, int best, int chain, int nice,
                       int max_len, int* distance) {
    // Only a position with four bytes to hash is linked, so from here on
    // four bytes of `here` can be read.
    if (cur < lowest) return 0;
    const uint8_t* data = f.data;
    const int32_t* prev = f.prev.data();
    const uint8_t* here = data + i;
    int found = 0;
    // While nothing is held, a candidate need only share the first three
    // bytes; the chain's links share the 4-byte hash, not the bytes.
    if (best < min_match) {
        const uint32_t mask3 = std::endian::native == std::endian::little ? 0x00FFFFFFu : 0xFFFFFF00u;
        const uint32_t here3 = load32(here) & mask3;
        for (;;) {
            const uint8_t* there = data + cur;
            const int32_t at = cur;
            cur = prev[size_t(cur) & (chain_size - 1)];
            if ((load32(there) & mask3) == here3) {
                best = match_length(here, there, max_len);
                found = best;
                *distance = int(i - size_t(at));
                if (best >= nice || --chain == 0 || cur < lowest) return found;
                break;
            }
            if (--chain == 0 || cur < lowest) return 0;
        }
    }
    // A longer match also has the four bytes that end at `best`.
    const uint16_t here2 = load16(here);
    // Links are not negative past the window test, so they index unsigned.
    const uint8_t* data_tail = data + (best - 3);
    uint32_t here_tail = load32(here + (best - 3));
    for (uint32_t at = uint32_t(cur);;) {
        if (load32(data_tail + at) == here_tail && load16(data + at) == here2) {
            const int len = match_length(here, data + at, max_len);
            // Links come nearest first, so a longer match is a farther one:
            // past one of three it is taken where its length outweighs the
            // extra bits of its position, a byte more up to three position
            // classes more.
            if (len > best && (found <= min_match || 4 * (len - best) > position_class(uint32_t(i - at - 1)) - position_class(uint32_t(*distance - 1)))) {
                best = len;
                found = len;
                *distance = int(i - at);
                if (len >= nice) break;
                data_tail = data + (best - 3);
                here_tail = load32(here + (best - 3));
            }
        }
        if (--chain == 0) break;
        cur = prev[at & (chain_size - 1)];
        if (cur < lowest) break;
        at = uint32_t(cur);
    }
    return found;
}

// The longest match at i longer than `best` starting from the links its
// linking found, looking at up to `chain` (at least 1) earlier positions;
// the nearest wins among equals, and a farther one only where its length
// pays for it (see chain_match). None is longer than max_len, which is at
// least min_match and above `best`, nor than what is left before the end.
inline int match_within(const MatchFinder& f, size_t i, Links links, int best, int chain, int nice, int max_len, int* distance) {
    nice = std::min(nice, max_len);
    // Links below this are out of the window (or the chain's end).
    const int32_t lowest = int32_t(i) - int32_t(window_size);
    if (best < min_match - 1) best = min_match - 1;
    int found = chain_match(f, i, links.cur, lowest, best, chain, nice, max_len, distance);
    // The latest position with the same three bytes is also the nearest
    // match of three. One of four or more is in the chain, ahead of any
    // other link sharing the three bytes, so after a chain match of four
    // it has nothing to add; it is looked at only for the short ones and
    // where the chain's walk ended before reaching it. Nor where a match of
    // three is held already (a lazy look-ahead): only one of four or more
    // would do, and the walk nearly always reaches that in the chain.
    const int32_t near3 = links.near3;
    if (found <= min_match && best < min_match && near3 >= lowest) {
        const uint8_t* here = f.data + i;
        const uint8_t* there = f.data + near3;
        if (load16(there) == load16(here) && there[2] == here[2]) {
            int len = match_length(here, there, max_len);
            if (len > best && len >= found) {
                found = len;
                *distance = int(i - size_t(near3));
            }
        }
    }
    return found;
}

// match_within up to the end or the longest match, whichever is nearer.
inline int longest_match(const MatchFinder& f, size_t i, Links links, int best, int chain, int nice, int* distance) {
    const int max_len = int(std::min<size_t>(max_match, f.end - i));
    // Nothing longer than `best` fits before the end.
    if (max_len < min_match || best >= max_len) return 0;
    return match_within(f, i, links, best, chain, nice, max_len, distance);
}

}  // namespace vaveza::pack
