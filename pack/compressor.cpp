#include "pack/compressor.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>
#include <span>

#include "vaveza/vaveza.h"

namespace {

constexpr size_t window_size = vaveza::window_size;  // the decoder's window: farthest reach of a match
constexpr int min_match = 3;
constexpr int max_match = int(vaveza::max_match);
constexpr int match_base = vaveza::match_symbol_base;  // symbol of a match of length L: L + match_base
constexpr size_t max_block_symbols = 65535;
constexpr int max_code_length = 16;

constexpr int literal_symbols = 510;     // 256 bytes, then lengths 3..256
constexpr int length_code_symbols = 19;  // 0..2 zero runs, 3..18 lengths 1..16
constexpr int position_symbols = 17;

constexpr int hash_bits = 16;
constexpr size_t chain_size = 32768;     // > window_size, so a live chain link is never stale

struct Symbol {
    uint16_t code;      // 0..255 literal, 256..509 match of length code - match_base
    uint16_t position;  // distance - 1, for matches
};

// Bits go out most significant first, as the decoder's 16-bit buffer takes
// them; whole bytes leave the accumulator four at a time, into a buffer
// grown ahead so that a put never reallocates byte by byte.
struct BitSink {
    std::vector<uint8_t> out;
    size_t used = 0;    // bytes of out written
    uint64_t acc = 0;
    int count = 0;      // bits in acc not yet in out, below 32 between calls
};

inline void put_bits(BitSink& s, uint32_t value, int n) {
    s.acc = (s.acc << n) | value;
    s.count += n;
    if (s.count >= 32) {
        s.count -= 32;
        if (s.used + 4 > s.out.size()) s.out.resize(std::max<size_t>(s.out.size() * 2, 4096));
        const uint32_t w = uint32_t(s.acc >> s.count);
        uint8_t* o = s.out.data() + s.used;
        o[0] = uint8_t(w >> 24);
        o[1] = uint8_t(w >> 16);
        o[2] = uint8_t(w >> 8);
        o[3] = uint8_t(w);
        s.used += 4;
    }
}

// Bits written so far, then the last byte padded with zeros.
uint64_t finish_bits(BitSink& s) {
    const uint64_t bits = uint64_t(s.used) * 8 + uint64_t(s.count);
    if (s.used + 8 > s.out.size()) s.out.resize(s.used + 8);
    while (s.count >= 8) {
        s.count -= 8;
        s.out[s.used++] = uint8_t(s.acc >> s.count);
    }
    if (s.count > 0) s.out[s.used++] = uint8_t(s.acc << (8 - s.count));
    s.acc = 0;
    s.count = 0;
    return bits;
}

inline int position_class(uint32_t p) { return int(std::bit_width(p)); }

}  // namespace

std::vector<uint8_t> huffman_code_lengths(const std::vector<uint32_t>& freq, int max_length) {
    const int n = int(freq.size());
    std::vector<uint8_t> lengths(size_t(n), 0);
    std::vector<int> leaves;
    for (int s = 0; s < n; ++s)
        if (freq[size_t(s)]) leaves.push_back(s);
    if (leaves.size() < 2) {
        for (int s : leaves) lengths[size_t(s)] = 1;
        return lengths;
    }
    std::stable_sort(leaves.begin(), leaves.end(), [&](int a, int b) { return freq[size_t(a)] < freq[size_t(b)]; });

    // Two-queue construction: leaves in order, internal nodes in creation order.
    const size_t m = leaves.size();
    std::vector<uint64_t> weight(2 * m);
    std::vector<int> parent(2 * m, -1);
    for (size_t i = 0; i < m; ++i) weight[i] = freq[size_t(leaves[i])];
    size_t leaf = 0, inner = m, made = m;
    auto take = [&]() {
        if (leaf < m && (inner >= made || weight[leaf] <= weight[inner])) return leaf++;
        return inner++;
    };
    while (made < 2 * m - 1) {
        size_t a = take(), b = take();
        weight[made] = weight[a] + weight[b];
        parent[a] = parent[b] = int(made);
        ++made;
    }
    std::vector<int> depth(2 * m - 1, 0);
    for (size_t i = 2 * m - 2; i-- > 0;) depth[i] = depth[size_t(parent[i])] + 1;

    // A limit too small for the symbol count cannot be met; use the least that can.
    while (max_length < 30 && (size_t(1) << max_length) < m) ++max_length;
    int max_depth = 0;
    std::vector<int> count(m + 1, 0);
    for (size_t i = 0; i < m; ++i) {
        ++count[size_t(depth[i])];
        max_depth = std::max(max_depth, depth[i]);
    }
    // Fold lengths beyond the limit back in while keeping the code space full:
    // two leaves at the deepest level share one slot a level up, and a leaf
    // higher up moves down one level to make room.
    for (int i = max_depth; i > max_length; --i) {
        while (count[size_t(i)] > 0) {
            int j = i - 2;
            while (count[size_t(j)] == 0) --j;
            count[size_t(i)] -= 2;
            count[size_t(i - 1)] += 1;
            count[size_t(j + 1)] += 2;
            count[size_t(j)] -= 1;
        }
    }
    // Shortest lengths to the most frequent symbols (leaves are in rising
    // frequency, so hand out from the end).
    size_t next = m;
    for (int len = 1; len <= std::min(max_length, max_depth); ++len)
        for (int k = 0; k < count[size_t(len)]; ++k) lengths[size_t(leaves[--next])] = uint8_t(len);
    return lengths;
}

namespace {

std::vector<uint8_t> code_lengths(const std::vector<uint32_t>& freq) { return huffman_code_lengths(freq, max_code_length); }

// Canonical codes: by length, then by symbol.
std::vector<uint16_t> canonical_codes(const std::vector<uint8_t>& lengths) {
    std::array<uint32_t, max_code_length + 2> count{}, next{};
    for (uint8_t l : lengths) ++count[l];
    count[0] = 0;
    uint32_t code = 0;
    for (int len = 1; len <= max_code_length; ++len) {
        code = (code + count[size_t(len - 1)]) << 1;
        next[size_t(len)] = code;
    }
    std::vector<uint16_t> codes(lengths.size(), 0);
    for (size_t s = 0; s < lengths.size(); ++s)
        if (lengths[s]) codes[s] = uint16_t(next[lengths[s]]++);
    return codes;
}

int used_symbols(const std::vector<uint8_t>& lengths, int* only) {
    int used = 0;
    for (size_t s = 0; s < lengths.size(); ++s)
        if (lengths[s]) {
            ++used;
            *only = int(s);
        }
    return used;
}

void put_small_length(BitSink& s, int len) {
    if (len < 7) {
        put_bits(s, uint32_t(len), 3);
    } else {
        // 111, then one 1 for each step above 7, then a closing 0.
        put_bits(s, 7, 3);
        put_bits(s, (1u << (len - 7)) - 1, len - 7);
        put_bits(s, 0, 1);
    }
}

// A length set of a small alphabet: count, lengths, and for the length-code
// alphabet the 2-bit zero run after the third length. A set with one symbol
// (or none) goes as count 0 and the symbol, which decodes without bits.
void put_small_set(BitSink& s, const std::vector<uint8_t>& lengths, bool zero_run) {
    int only = 0;
    if (used_symbols(lengths, &only) < 2) {
        put_bits(s, 0, 5);
        put_bits(s, uint32_t(only), 5);
        return;
    }
    int n = int(lengths.size());
    while (lengths[size_t(n - 1)] == 0) --n;
    put_bits(s, uint32_t(n), 5);
    for (int i = 0; i < n;) {
        put_small_length(s, lengths[size_t(i)]);
        ++i;
        if (zero_run && i == 3) {
            int z = 0;
            while (z < 3 && i + z < n && lengths[size_t(i + z)] == 0) ++z;
            put_bits(s, uint32_t(z), 2);
            i += z;
        }
    }
}

struct LengthItem {
    uint8_t code;    // length-code symbol
    uint16_t extra;  // run count bits for codes 1 and 2
};

// The literal/length lengths as length-code symbols with zero runs.
std::vector<LengthItem> literal_length_items(const std::vector<uint8_t>& lengths, int n) {
    std::vector<LengthItem> items;
    for (int i = 0; i < n;) {
        if (lengths[size_t(i)]) {
            items.push_back({uint8_t(lengths[size_t(i)] + 2), 0});
            ++i;
            continue;
        }
        int run = 0;
        while (i + run < n && lengths[size_t(i + run)] == 0) ++run;
        i += run;
        while (run > 0) {
            if (run >= 20) {
                int k = std::min(run, 531);
                items.push_back({2, uint16_t(k - 20)});
                run -= k;
            } else if (run >= 3) {
                int k = std::min(run, 18);
                items.push_back({1, uint16_t(k - 3)});
                run -= k;
            } else {
                items.push_back({0, 0});
                run -= 1;
            }
        }
    }
    return items;
}

// Bits of a small length set as put_small_set writes it.
uint64_t small_set_bits(const std::vector<uint8_t>& lengths, bool zero_run) {
    int only = 0;
    if (used_symbols(lengths, &only) < 2) return 10;
    int n = int(lengths.size());
    while (lengths[size_t(n - 1)] == 0) --n;
    uint64_t bits = 5;
    for (int i = 0; i < n;) {
        bits += lengths[size_t(i)] < 7 ? 3 : uint64_t(lengths[size_t(i)]) - 3;
        ++i;
        if (zero_run && i == 3) {
            int z = 0;
            while (z < 3 && i + z < n && lengths[size_t(i + z)] == 0) ++z;
            bits += 2;
            i += z;
        }
    }
    return bits;
}

uint64_t data_bits(const std::vector<uint32_t>& freq, const std::vector<uint8_t>& len);

// Lengths for the length-code alphabet. Its own lengths go out in 3 bits up
// to 6 and one bit more per step above, so a lower limit than the usual one
// often pays: the one that makes set and use smallest together.
std::vector<uint8_t> length_code_lengths(const std::vector<uint32_t>& freq) {
    std::vector<uint8_t> best = code_lengths(freq);
    uint64_t best_bits = small_set_bits(best, true) + data_bits(freq, best);
    for (int limit = 7; limit >= 5; --limit) {
        std::vector<uint8_t> l = huffman_code_lengths(freq, limit);
        uint64_t bits = small_set_bits(l, true) + data_bits(freq, l);
        if (bits < best_bits) {
            best_bits = bits;
            best = std::move(l);
        }
    }
    return best;
}

// Bits of the length-code set and the literal/length lengths, as put_block
// writes them (the single-symbol form: 28 bits).
// How a literal/length length set of two or more used symbols goes out: its
// count, its run-length items and the length code that carries them.
struct LengthCodeSet {
    int n;
    std::vector<LengthItem> items;
    std::vector<uint8_t> lc_len;
    bool lc_single;
};

LengthCodeSet length_code_set(const std::vector<uint8_t>& lit_len) {
    LengthCodeSet set;
    set.n = literal_symbols;
    while (lit_len[size_t(set.n - 1)] == 0) --set.n;
    set.items = literal_length_items(lit_len, set.n);
    std::vector<uint32_t> lc_freq(length_code_symbols, 0);
    for (const LengthItem& it : set.items) ++lc_freq[it.code];
    set.lc_len = length_code_lengths(lc_freq);
    int lc_only = 0;
    set.lc_single = used_symbols(set.lc_len, &lc_only) < 2;
    return set;
}

uint64_t literal_set_bits(const std::vector<uint8_t>& lit_len) {
    int only = 0;
    if (used_symbols(lit_len, &only) < 2) return 28;
    const LengthCodeSet set = length_code_set(lit_len);
    uint64_t bits = small_set_bits(set.lc_len, true) + 9;
    for (const LengthItem& it : set.items)
        bits += (set.lc_single ? 0 : set.lc_len[it.code]) + (it.code == 1 ? 4 : it.code == 2 ? 9 : 0);
    return bits;
}

// A complete code as even as can be over the used symbols, the shorter
// lengths to the more frequent: near-uniform data (already compressed) then
// costs its 8 bits a byte and a header of a few bits, where a Huffman code
// would cost a little more on both.
std::vector<uint8_t> flat_code_lengths(const std::vector<uint32_t>& freq) {
    std::vector<int> used;
    for (size_t s = 0; s < freq.size(); ++s)
        if (freq[s]) used.push_back(int(s));
    std::vector<uint8_t> len(freq.size(), 0);
    if (used.size() < 2) return code_lengths(freq);
    std::stable_sort(used.begin(), used.end(), [&](int a, int b) { return freq[size_t(a)] > freq[size_t(b)]; });
    const int k = int(used.size());
    const int bits = int(std::bit_width(unsigned(k - 1)));
    const int shorter = (1 << bits) - k;
    for (int i = 0; i < k; ++i) len[size_t(used[size_t(i)])] = uint8_t(i < shorter ? bits - 1 : bits);
    return len;
}

uint64_t data_bits(const std::vector<uint32_t>& freq, const std::vector<uint8_t>& len) {
    uint64_t bits = 0;
    for (size_t s = 0; s < freq.size(); ++s) bits += uint64_t(freq[s]) * len[s];
    return bits;
}

struct BlockCode {
    std::vector<uint8_t> lit_len, pos_len;
    uint64_t bits = 0;       // the whole block as put_block writes it
};

// `limits`: how many length limits below the usual one to try.
BlockCode plan_block(const Symbol* syms, size_t count, int limits) {
    std::vector<uint32_t> lit_freq(literal_symbols, 0), pos_freq(position_symbols, 0);
    uint64_t extra = 0;
    for (size_t i = 0; i < count; ++i) {
        ++lit_freq[syms[i].code];
        if (syms[i].code >= 256) {
            int c = position_class(syms[i].position);
            ++pos_freq[size_t(c)];
            extra += uint64_t(c > 1 ? c - 1 : 0);
        }
    }
    BlockCode b;
    b.lit_len = code_lengths(lit_freq);
    std::vector<uint8_t> flat = flat_code_lengths(lit_freq);
    uint64_t lit_bits = literal_set_bits(b.lit_len) + data_bits(lit_freq, b.lit_len);
    // A shorter length limit can make the lengths cheaper to send than the
    // data it makes dearer.
    for (int limit = max_code_length - 1; limit >= max_code_length - limits; --limit) {
        std::vector<uint8_t> l = huffman_code_lengths(lit_freq, limit);
        uint64_t bits = literal_set_bits(l) + data_bits(lit_freq, l);
        if (bits < lit_bits) {
            b.lit_len = std::move(l);
            lit_bits = bits;
        }
    }
    uint64_t flat_bits = literal_set_bits(flat) + data_bits(lit_freq, flat);
    if (flat_bits < lit_bits) {
        b.lit_len = std::move(flat);
        lit_bits = flat_bits;
    }
    int only = 0;
    if (used_symbols(b.lit_len, &only) < 2) lit_bits = 28;   // a single symbol reads no bits
    b.pos_len = code_lengths(pos_freq);
    uint64_t pos_bits = used_symbols(b.pos_len, &only) < 2 ? 10 : small_set_bits(b.pos_len, false) + data_bits(pos_freq, b.pos_len);
    b.bits = 16 + lit_bits + pos_bits + extra;
    return b;
}

// Bits of `bytes` literals under the even 8-bit code, in as few blocks as
// the symbol count allows.
constexpr uint64_t literal_block_bits(size_t bytes) {
    return (16 + 10 + 9 + 10) * uint64_t((bytes + max_block_symbols - 1) / max_block_symbols) + 8 * uint64_t(bytes);
}

// A block of literals only, each byte its own 8-bit code: for data that does
// not compress, whose few chance matches would cost more than they save.
void put_literal_block(BitSink& s, const uint8_t* bytes, size_t count) {
    put_bits(s, uint32_t(count), 16);
    put_bits(s, 0, 5);     // the length-code alphabet: only length 8
    put_bits(s, 10, 5);
    put_bits(s, 256, 9);   // 256 lengths, each read without a bit
    put_bits(s, 0, 5);     // no positions
    put_bits(s, 0, 5);
    for (size_t i = 0; i < count; ++i) put_bits(s, bytes[i], 8);
}

void put_block(BitSink& s, const Symbol* syms, size_t count, BlockCode& plan) {
    std::vector<uint8_t> lit_len = std::move(plan.lit_len);
    std::vector<uint8_t> pos_len = std::move(plan.pos_len);
    std::vector<uint16_t> lit_code = canonical_codes(lit_len);
    std::vector<uint16_t> pos_code = canonical_codes(pos_len);
    int lit_only = 0;
    bool lit_single = used_symbols(lit_len, &lit_only) < 2;
    int pos_only = 0;
    bool pos_single = used_symbols(pos_len, &pos_only) < 2;

    put_bits(s, uint32_t(count), 16);
    if (lit_single) {
        // Nothing to read through the length-code alphabet: give it one symbol.
        put_bits(s, 0, 5);
        put_bits(s, 0, 5);
        put_bits(s, 0, 9);
        put_bits(s, uint32_t(lit_only), 9);
    } else {
        const LengthCodeSet set = length_code_set(lit_len);
        std::vector<uint16_t> lc_code = canonical_codes(set.lc_len);
        put_small_set(s, set.lc_len, true);
        put_bits(s, uint32_t(set.n), 9);
        for (const LengthItem& it : set.items) {
            if (!set.lc_single) put_bits(s, lc_code[it.code], set.lc_len[it.code]);
            if (it.code == 1) put_bits(s, it.extra, 4);
            if (it.code == 2) put_bits(s, it.extra, 9);
        }
    }
    put_small_set(s, pos_len, false);

    // Code and extra bits of one symbol together: at most 16 + 16 + 15 bits,
    // put as two pieces so the accumulator never overflows.
    const int lit_mask = lit_single ? 0 : 0xFFFF;
    const int pos_mask = pos_single ? 0 : 0xFFFF;
    for (size_t i = 0; i < count; ++i) {
        const Symbol& y = syms[i];
        put_bits(s, lit_code[y.code] & lit_mask, lit_len[y.code] & lit_mask);
        if (y.code < 256) continue;
        int c = position_class(y.position);
        uint32_t pos_bits = pos_code[size_t(c)] & pos_mask;
        int pos_n = pos_len[size_t(c)] & pos_mask;
        if (c > 1) {
            pos_bits = (pos_bits << (c - 1)) | (y.position - (1u << (c - 1)));
            pos_n += c - 1;
        }
        put_bits(s, pos_bits, pos_n);
    }
}

// ---- Match finding ----------------------------------------------------------

// Hash chains over 3-byte prefixes, or for the greedy and lazy parsers over
// 4-byte prefixes, which keeps their chains short, with the latest position
// of each 3-byte prefix beside them for the short matches. Positions count
// from the start of the history, so a segment and the window before it
// share one numbering.
struct MatchFinder {
    const uint8_t* data;
    size_t end;                      // no match reads at or beyond this
    bool four;
    std::vector<int32_t> head;
    std::vector<int32_t> prev;
    std::vector<int32_t> head3;      // with `four`: latest position by 3-byte prefix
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

void finder_init(MatchFinder& f, const uint8_t* data, size_t end, bool four) {
    f.data = data;
    f.end = end;
    f.four = four;
    f.head.assign(size_t(1) << hash_bits, -1);
    f.prev.assign(chain_size, -1);
    if (four) f.head3.assign(size_t(1) << hash_bits, -1);
    f.last3 = -1;
}

// Links position i into its chain and returns the chain's previous head.
inline int32_t insert_position(MatchFinder& f, size_t i) {
    f.last3 = -1;
    if (i + min_match > f.end) return -1;
    const uint8_t* p = f.data + i;
    uint32_t h;
    if (f.four) {
        uint32_t h3 = hash3(p);
        f.last3 = f.head3[h3];
        f.head3[h3] = int32_t(i);
        if (i + 4 > f.end) return -1;
        h = hash4(p);
    } else {
        h = hash3(p);
    }
    int32_t old = f.head[h];
    f.prev[i & (chain_size - 1)] = old;
    f.head[h] = int32_t(i);
    return old;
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
    const int64_t limit = int64_t(i) - int64_t(window_size);
    int found = 0;
    if (best < min_match - 1) best = min_match - 1;
    const int32_t near3 = f.four ? f.last3 : -1;
    if (near3 >= 0 && near3 >= limit) {
        const uint8_t* there = f.data + near3;
        if (there[0] == here[0] && there[1] == here[1] && there[2] == here[2]) {
            int len = match_length(here, there, max_len);
            if (len > best) {
                best = len;
                found = len;
                *distance = int(i - size_t(near3));
                if (len >= nice) return found;
            }
        }
    }
    while (cur >= 0 && cur >= limit && chain-- > 0) {
        const uint8_t* there = f.data + cur;
        if (there[best] == here[best] && there[0] == here[0] && there[1] == here[1]) {
            int len = match_length(here, there, max_len);
            if (len > best) {
                best = len;
                found = len;
                *distance = int(i - size_t(cur));
                if (len >= nice) break;
            }
        }
        cur = f.prev[size_t(cur) & (chain_size - 1)];
    }
    return found;
}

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
    int split_grids;  // grids tried for the written split: split_step times 1, 2, 4, ...
    bool merge;       // join neighbouring blocks where the exact size says so
    int limits;       // code length limits below 16 tried for each block
};

// Greedy at the fastest levels, lazy up to the default, cost-based above it.
constexpr LevelParams level_params[10] = {
    {},
    {0, 4, 4, 0, 16, 4096, 0, 8192, 8192, 1, false, 0},
    {0, 8, 8, 0, 32, 4096, 0, 8192, 8192, 1, false, 0},
    {0, 24, 16, 0, 64, 4096, 0, 4096, 4096, 1, false, 0},
    {1, 16, 4, 8, 32, 4096, 1, 4096, 4096, 1, false, 0},
    {1, 32, 8, 16, 64, 4096, 1, 4096, 4096, 1, false, 0},
    {1, 128, 8, 32, 128, 4096, 1, 2048, 2048, 1, false, 0},
    {2, 16, 0, 0, 32, 0, 2, 1024, 1024, 1, true, 6},
    {2, 64, 0, 0, 96, 0, 3, 1024, 1024, 1, true, 6},
    {2, 128, 0, 0, 256, 0, 3, 64, 512, 1, true, 10},
};
inline Symbol literal_symbol(uint8_t b) { return {b, 0}; }
inline Symbol match_symbol(int len, int distance) { return {uint16_t(len + match_base), uint16_t(distance - 1)}; }

// Greedy: the longest match at each position, or a literal.
// Both write through `out`, which has room for a symbol per byte.
void parse_greedy(MatchFinder& f, size_t start, const LevelParams& lp, Symbol*& out) {
    const uint8_t* d = f.data;
    for (size_t i = start; i < f.end;) {
        int32_t cur = insert_position(f, i);
        int dist = 0;
        int len = longest_match(f, i, cur, 0, lp.chain, lp.nice, &dist);
        if (len == min_match && dist > lp.far3) len = 0;
        if (len < min_match) {
            *out++ = literal_symbol(d[i]);
            ++i;
            continue;
        }
        *out++ = match_symbol(len, dist);
        // Short matches get their positions linked; a long one only its
        // first few, which costs little in size and saves much time.
        size_t stop = i + size_t(len);
        size_t link_end = len <= lp.nice ? stop : i + 4;
        for (size_t k = i + 1; k < link_end; ++k) insert_position(f, k);
        i = stop;
    }
}

// Lazy: a match is held back in case one starting a position or two later
// (`rounds` positions at most) is longer by more than the literals it costs.
void parse_lazy(MatchFinder& f, size_t start, const LevelParams& lp, Symbol*& out) {
    const uint8_t* d = f.data;
    size_t linked = start;  // positions below this are in the chains
    auto search = [&](size_t at, int best, int chain, int* dist) {
        int32_t cur = -1;
        while (linked <= at) cur = insert_position(f, linked++);
        int len = longest_match(f, at, cur, best, chain, lp.nice, dist);
        if (len == min_match && *dist > lp.far3) len = 0;
        return len;
    };
    for (size_t i = start; i < f.end;) {
        int dist = 0;
        int len = search(i, 0, lp.chain, &dist);
        if (len < min_match) {
            *out++ = literal_symbol(d[i]);
            ++i;
            continue;
        }
        // Look ahead while the held match is short enough to be worth it.
        for (int ahead = 1; ahead <= lp.rounds && len < lp.lazy && i + size_t(ahead) < f.end;) {
            int chain = len >= lp.good ? lp.chain >> 2 : lp.chain;
            int next_dist = 0;
            int next = search(i + size_t(ahead), len + ahead - 1, chain, &next_dist);
            if (next >= min_match && next > len + ahead - 1) {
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
        while (linked < i) insert_position(f, linked++);
    }
}

// ---- Cost-based parsing -----------------------------------------------------

// The cheapest path through each stretch under a bit cost model, found by
// dynamic programming over the matches at every position and refined over a
// few rounds with the statistics of the last.
constexpr size_t stretch_size = 1 << 18;

struct CostModel {
    uint32_t literal[literal_symbols];
    uint32_t position[position_symbols];
};

struct Candidate {
    uint16_t length;    // this distance gives every match length up to here
    uint16_t distance;
};

// Costs are in sixteenths of a bit.
constexpr uint32_t bit_cost = 16;

inline uint32_t position_cost(const CostModel& m, size_t distance) {
    int c = position_class(uint32_t(distance - 1));
    return m.position[c] + bit_cost * uint32_t(c > 1 ? c - 1 : 0);
}

// Costs from the symbol counts: -log2 of each symbol's share, between the 1
// and 16 bits a code can take; symbols not seen cost a little more than the
// dearest seen, so they stay possible but unattractive.
void costs_from(const std::vector<uint32_t>& freq, uint32_t* cost) {
    uint64_t total = 0;
    for (uint32_t f : freq) total += f;
    uint32_t dearest = 8 * bit_cost;
    std::vector<uint32_t> c(freq.size(), 0);
    for (size_t s = 0; s < freq.size(); ++s)
        if (freq[s]) {
            double bits = std::log2(double(total) / double(freq[s]));
            c[s] = std::clamp(uint32_t(bits * bit_cost + 0.5), bit_cost, 16 * bit_cost);
            dearest = std::max(dearest, c[s]);
        }
    for (size_t s = 0; s < freq.size(); ++s) cost[s] = freq[s] ? c[s] : dearest + 2 * bit_cost;
}

CostModel model_from(const Symbol* from, const Symbol* to) {
    std::vector<uint32_t> lit(literal_symbols, 0), pos(position_symbols, 0);
    for (const Symbol* p = from; p != to; ++p) {
        const Symbol& y = *p;
        ++lit[y.code];
        if (y.code >= 256) ++pos[size_t(position_class(y.position))];
    }
    CostModel m;
    costs_from(lit, m.literal);
    costs_from(pos, m.position);
    return m;
}

CostModel initial_model() {
    CostModel m;
    for (int s = 0; s < 256; ++s) m.literal[s] = 8 * bit_cost;
    for (int s = 256; s < literal_symbols; ++s) m.literal[s] = (s < 256 + 16 ? 7 : 10) * bit_cost;
    for (int s = 0; s < position_symbols; ++s) m.position[s] = 4 * bit_cost;
    return m;
}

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

void tree_init(TreeFinder& t, const uint8_t* data) {
    t.data = data;
    t.head.assign(size_t(1) << hash_bits, -1);
    t.child.assign(2 * tree_slots, -1);
}

// Puts position i in its tree, looking at up to `depth` positions and
// comparing nothing at or beyond `end`; with `out`, appends every distance
// at which the match at i gets longer, none reading at or beyond `out_end`
// (at most max_candidates; past it the longest found replaces the last
// kept). The trees are ordered over the same `end` throughout, so that
// each stays ordered.
void tree_advance(TreeFinder& t, size_t i, size_t end, int depth, int nice, std::vector<Candidate>* out, size_t out_end) {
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

std::vector<size_t> split_blocks(std::span<const Symbol> syms, size_t search_step, size_t fine_step);

// A fine grid pays where matches make the statistics shift; symbols that are
// nearly all literals (data that does not compress) gain nothing from it and
// cost the split the most time, so they get a coarser one.
size_t grid_step(std::span<const Symbol> syms, size_t step) {
    size_t literals = 0;
    for (const Symbol& y : syms) literals += y.code < 256;
    return literals * 16 > syms.size() * 15 ? std::max<size_t>(step, 1024) : step;
}

void parse_optimal(TreeFinder& f, size_t start, size_t stop, const LevelParams& lp, std::vector<Symbol>& out) {
    const uint8_t* data = f.data;
    // One model per block of the last round: where each ends (a position in
    // the stretch) and its costs.
    std::vector<CostModel> models(1, initial_model());
    std::vector<size_t> model_end(1, SIZE_MAX);
    std::vector<uint32_t> first;       // per position: index of its first candidate
    std::vector<Candidate> cands;
    std::vector<uint32_t> price;
    std::vector<uint16_t> step_len, step_dist;
    std::vector<Symbol> seg;
    const int nice = lp.nice;

    for (size_t base = start; base < stop; base += stretch_size) {
        const size_t end = std::min(stop, base + stretch_size);
        const size_t n = end - base;
        // Candidates for the whole stretch once; long matches are taken
        // outright and the positions they cover get none.
        first.assign(n + 1, 0);
        cands.clear();
        for (size_t i = base; i < end;) {
            first[i - base] = uint32_t(cands.size());
            tree_advance(f, i, stop, lp.chain, nice, &cands, end);
            if (cands.size() > first[i - base] && cands.back().length >= nice) {
                const size_t past = i + cands.back().length;
                for (size_t k = i + 1; k < past; ++k) {
                    first[k - base] = uint32_t(cands.size());
                    tree_advance(f, k, stop, lp.chain, nice, nullptr, end);
                }
                i = past;
                continue;
            }
            ++i;
        }
        first[n] = uint32_t(cands.size());

        for (int round = 0; round < lp.rounds; ++round) {
            price.assign(n + 1, UINT32_MAX);
            step_len.assign(n + 1, 0);
            step_dist.assign(n + 1, 0);
            price[0] = 0;
            size_t mk = 0;
            for (size_t i = 0; i < n; ++i) {
                while (i >= model_end[mk]) ++mk;
                const CostModel& model = models[mk];
                if (price[i] == UINT32_MAX) continue;
                const Candidate* c = cands.data() + first[i];
                const Candidate* c_end = cands.data() + first[i + 1];
                if (c != c_end && (c_end - 1)->length >= nice) {
                    // Taken outright: the only way on from here.
                    const Candidate& k = *(c_end - 1);
                    uint32_t cost = price[i] + model.literal[k.length + match_base] + position_cost(model, k.distance);
                    if (cost < price[i + k.length]) {
                        price[i + k.length] = cost;
                        step_len[i + k.length] = k.length;
                        step_dist[i + k.length] = k.distance;
                    }
                    continue;
                }
                uint32_t lit = price[i] + model.literal[data[base + i]];
                if (lit < price[i + 1]) {
                    price[i + 1] = lit;
                    step_len[i + 1] = 1;
                }
                int len = min_match;
                for (; c != c_end; ++c) {
                    uint32_t pc = price[i] + position_cost(model, c->distance);
                    for (; len <= c->length; ++len) {
                        uint32_t cost = pc + model.literal[len + match_base];
                        if (cost < price[i + size_t(len)]) {
                            price[i + size_t(len)] = cost;
                            step_len[i + size_t(len)] = uint16_t(len);
                            step_dist[i + size_t(len)] = c->distance;
                        }
                    }
                }
            }
            seg.clear();
            for (size_t at = n; at > 0;) {
                uint16_t l = step_len[at];
                if (l == 1) seg.push_back(literal_symbol(data[base + at - 1]));
                else seg.push_back(match_symbol(l, step_dist[at]));
                at -= l;
            }
            std::reverse(seg.begin(), seg.end());
            // The next round prices each stretch of the data with the
            // code its block will get.
            const size_t model_step = grid_step(seg, size_t(lp.split_step));
            std::vector<size_t> sizes = split_blocks(seg, std::max<size_t>(size_t(lp.search_step), model_step), model_step);
            models.clear();
            model_end.clear();
            size_t at = 0, pos = 0;
            for (size_t b : sizes) {
                models.push_back(model_from(seg.data() + at, seg.data() + at + b));
                for (size_t k = at; k < at + b; ++k) pos += seg[k].code < 256 ? 1 : size_t(seg[k].code - match_base);
                model_end.push_back(pos);
                at += b;
            }
            model_end.back() = SIZE_MAX;
        }
        out.insert(out.end(), seg.begin(), seg.end());
        // The next stretch starts with the code of this one's last block.
        models.erase(models.begin(), models.end() - 1);
        model_end.assign(1, SIZE_MAX);
    }
}

// ---- Block splitting --------------------------------------------------------

constexpr int cost_symbols = literal_symbols + position_symbols;

// f * log2(f) for every count a block can hold.
struct FLogTable {
    std::vector<double> v;
    FLogTable() : v(max_block_symbols + 1) {
        for (size_t f = 1; f < v.size(); ++f) v[f] = double(f) * std::log2(double(f));
    }
};

// Estimated bits of a block with these symbol counts: the entropy of each
// alphabet, and a header that grows with the literal/length symbols in use.
// The position extra bits do not depend on where blocks end and are left out.
double block_cost(const uint32_t* hi, const uint32_t* lo, const FLogTable& t) {
    const double* fl = t.v.data();
    uint32_t n_lit = 0, n_pos = 0, used = 0;
    double s_lit = 0, s_pos = 0;
    for (int s = 0; s < literal_symbols; ++s) {
        uint32_t c = hi[s] - lo[s];
        if (c) {
            n_lit += c;
            s_lit += fl[c];
            ++used;
        }
    }
    for (int s = literal_symbols; s < cost_symbols; ++s) {
        uint32_t c = hi[s] - lo[s];
        n_pos += c;
        s_pos += fl[c];
    }
    return fl[n_lit] - s_lit + fl[n_pos] - s_pos + 140.0 + 3.5 * double(used);
}

// A grid puts a change in the data up to a step away from where it is:
// move each boundary by `fine` symbols at a time, at most `reach` either
// way, to where the two blocks beside it cost least.
void refine_bounds(std::span<const Symbol> syms, std::vector<size_t>& bounds, size_t fine, size_t reach, const FLogTable& flog) {
    std::vector<uint32_t> left(cost_symbols), right(cost_symbols), zero(cost_symbols, 0);
    auto add = [&](std::vector<uint32_t>& h, const Symbol& y, int by) {
        h[y.code] += uint32_t(by);
        if (y.code >= 256) h[size_t(literal_symbols + position_class(y.position))] += uint32_t(by);
    };
    for (size_t k = 1; k + 1 < bounds.size(); ++k) {
        const size_t lo = bounds[k - 1], at = bounds[k], hi = bounds[k + 1];
        std::fill(left.begin(), left.end(), 0);
        std::fill(right.begin(), right.end(), 0);
        for (size_t i = lo; i < at; ++i) add(left, syms[i], 1);
        for (size_t i = at; i < hi; ++i) add(right, syms[i], 1);
        auto cost = [&] { return block_cost(left.data(), zero.data(), flog) + block_cost(right.data(), zero.data(), flog); };
        double best_cost = cost();
        size_t best_at = at;
        // Earlier: symbols move from the left block to the right one.
        std::vector<uint32_t> l0 = left, r0 = right;
        for (size_t p = at; p >= lo + fine + 1 && p + fine >= at + 0 && at - (p - fine) <= reach;) {
            if (hi - (p - fine) > max_block_symbols) break;
            for (size_t i = p - fine; i < p; ++i) {
                add(left, syms[i], -1);
                add(right, syms[i], 1);
            }
            p -= fine;
            double c = cost();
            if (c < best_cost) {
                best_cost = c;
                best_at = p;
            }
        }
        left = l0;
        right = r0;
        // Later: from the right block to the left one.
        for (size_t p = at; p + fine + 1 <= hi && p + fine - at <= reach;) {
            if (p + fine - lo > max_block_symbols) break;
            for (size_t i = p; i < p + fine; ++i) {
                add(left, syms[i], 1);
                add(right, syms[i], -1);
            }
            p += fine;
            double c = cost();
            if (c < best_cost) {
                best_cost = c;
                best_at = p;
            }
        }
        bounds[k] = best_at;
    }
}

const FLogTable& flog_table() {
    static const FLogTable t;
    return t;
}

// Block boundaries on a grid of `step` symbols (0 and the end included),
// chosen by dynamic programming over the estimated cost of each block.
std::vector<size_t> grid_bounds(std::span<const Symbol> syms, size_t step) {
    const size_t n = syms.size();
    const FLogTable& flog = flog_table();
    const size_t chunks = (n + step - 1) / step;
    const size_t reach = max_block_symbols / step;   // chunks per block at most
    if (chunks <= 1) return {0, n};
    // Each chunk's symbol counts, as (symbol, count) pairs.
    struct Count {
        uint16_t symbol;
        uint16_t count;
    };
    std::vector<Count> counts;
    std::vector<uint32_t> chunk_first(chunks + 1, 0);
    std::vector<uint32_t> hist(cost_symbols, 0);
    for (size_t k = 0; k < chunks; ++k) {
        chunk_first[k] = uint32_t(counts.size());
        const size_t e = std::min(n, (k + 1) * step);
        for (size_t i = k * step; i < e; ++i) {
            ++hist[syms[i].code];
            if (syms[i].code >= 256) ++hist[size_t(literal_symbols + position_class(syms[i].position))];
        }
        for (size_t i = k * step; i < e; ++i) {
            size_t c = syms[i].code;
            if (hist[c]) counts.push_back({uint16_t(c), uint16_t(hist[c])}), hist[c] = 0;
            if (c >= 256) {
                size_t p = size_t(literal_symbols + position_class(syms[i].position));
                if (hist[p]) counts.push_back({uint16_t(p), uint16_t(hist[p])}), hist[p] = 0;
            }
        }
    }
    chunk_first[chunks] = uint32_t(counts.size());

    // best[b]: the cheapest way to code chunks [0, b). For each end b the
    // blocks ending there grow one chunk at a time towards the front, their
    // entropy kept up to date symbol by symbol.
    const double* fl = flog.v.data();
    std::vector<double> best(chunks + 1, 0);
    std::vector<uint32_t> from(chunks + 1, 0);
    for (size_t b = 1; b <= chunks; ++b) {
        best[b] = INFINITY;
        double s_lit = 0, s_pos = 0;
        uint32_t n_lit = 0, n_pos = 0, used = 0;
        const size_t a_min = b > reach ? b - reach : 0;
        for (size_t a = b; a-- > a_min;) {
            for (uint32_t j = chunk_first[a]; j < chunk_first[a + 1]; ++j) {
                const Count& e = counts[j];
                uint32_t& h = hist[e.symbol];
                const uint32_t c = h + e.count;
                if (e.symbol < literal_symbols) {
                    s_lit += fl[c] - fl[h];
                    n_lit += e.count;
                    used += h == 0;
                } else {
                    s_pos += fl[c] - fl[h];
                    n_pos += e.count;
                }
                h = c;
            }
            double cost = best[a] + fl[n_lit] - s_lit + fl[n_pos] - s_pos + 140.0 + 3.5 * double(used);
            if (cost < best[b]) {
                best[b] = cost;
                from[b] = uint32_t(a);
            }
        }
        for (uint32_t j = chunk_first[a_min]; j < chunk_first[b]; ++j) hist[counts[j].symbol] = 0;
    }
    std::vector<size_t> bounds;
    for (size_t b = chunks; b > 0; b = from[b]) bounds.push_back(std::min(n, b * step));
    bounds.push_back(0);
    std::reverse(bounds.begin(), bounds.end());
    return bounds;
}

// Block lengths from grid boundaries, each moved to within an eighth of
// `fine_step` of where the blocks beside it cost least.
std::vector<size_t> refined_sizes(std::span<const Symbol> syms, std::vector<size_t> bounds, size_t step, size_t fine_step) {
    for (size_t r = step;;) {
        const size_t fine = std::max<size_t>(r / 8, 1);
        refine_bounds(syms, bounds, fine, r, flog_table());
        if (fine <= std::max<size_t>(fine_step / 8, 1)) break;
        r = fine;
    }
    std::vector<size_t> sizes;
    for (size_t k = 1; k < bounds.size(); ++k) sizes.push_back(bounds[k] - bounds[k - 1]);
    return sizes;
}

// Block lengths for the symbols: boundaries searched on a grid of
// `search_step` symbols, then refined to an eighth of `fine_step`.
std::vector<size_t> split_blocks(std::span<const Symbol> syms, size_t search_step, size_t fine_step) {
    if (syms.empty()) return {};
    const size_t step = std::max(search_step, fine_step);
    return refined_sizes(syms, grid_bounds(syms, step), step, fine_step);
}

// Exact bits of symbols [at, at + n) as one block (or as literal blocks
// when those are smaller), and the bytes they cover.
uint64_t exact_block_bits(std::span<const Symbol> syms, size_t at, size_t n, int limits) {
    size_t covered = 0;
    for (size_t i = at; i < at + n; ++i) covered += syms[i].code < 256 ? 1 : size_t(syms[i].code - match_base);
    return std::min(plan_block(syms.data() + at, n, limits).bits, literal_block_bits(covered));
}

// Total exact bits of a block split.
uint64_t split_bits(std::span<const Symbol> syms, const std::vector<size_t>& sizes, int limits, std::vector<uint64_t>* each) {
    uint64_t total = 0;
    size_t at = 0;
    if (each) each->clear();
    for (size_t n : sizes) {
        uint64_t b = exact_block_bits(syms, at, n, limits);
        if (each) each->push_back(b);
        total += b;
        at += n;
    }
    return total;
}

// The estimate behind split_blocks misses the header's real size and the
// code's rounding: join neighbouring blocks wherever the exact size says
// one block is smaller than two.
void merge_blocks(std::span<const Symbol> syms, std::vector<size_t>& sizes, int limits) {
    if (sizes.size() < 2) return;
    std::vector<uint64_t> bits;
    split_bits(syms, sizes, limits, &bits);
    std::vector<size_t> start(sizes.size());
    for (size_t k = 1; k < sizes.size(); ++k) start[k] = start[k - 1] + sizes[k - 1];
    for (size_t k = 0; k + 1 < sizes.size();) {
        const size_t joined = sizes[k] + sizes[k + 1];
        if (joined <= max_block_symbols) {
            uint64_t b = exact_block_bits(syms, start[k], joined, limits);
            if (b <= bits[k] + bits[k + 1]) {
                sizes[k] = joined;
                bits[k] = b;
                sizes.erase(sizes.begin() + ptrdiff_t(k + 1));
                bits.erase(bits.begin() + ptrdiff_t(k + 1));
                start.erase(start.begin() + ptrdiff_t(k + 1));
                continue;
            }
        }
        ++k;
    }
}

// The block split to write: the estimate's split on each grid tried, joined
// where that pays, the smallest by exact size.
std::vector<size_t> choose_blocks(std::span<const Symbol> syms, const LevelParams& lp) {
    std::vector<size_t> best;
    uint64_t best_bits = UINT64_MAX;
    if (syms.empty()) return best;
    const size_t step = grid_step(syms, size_t(lp.split_step));
    std::vector<size_t> bounds;
    size_t bounds_step = 0;
    for (int g = 0; g < lp.split_grids; ++g) {
        // Grids finer than the search's share its boundaries and differ
        // only in how far they are refined.
        const size_t fine = step << g, dp = std::max(size_t(lp.search_step), fine);
        if (dp != bounds_step) {
            bounds = grid_bounds(syms, dp);
            bounds_step = dp;
        }
        std::vector<size_t> sizes = refined_sizes(syms, bounds, dp, fine);
        if (lp.merge) merge_blocks(syms, sizes, lp.limits);
        if (lp.split_grids == 1) return sizes;
        uint64_t b = split_bits(syms, sizes, lp.limits, nullptr);
        if (b < best_bits) {
            best_bits = b;
            best = std::move(sizes);
        }
    }
    return best;
}

// What one thread keeps between segments.
struct Workspace {
    MatchFinder chains;
    TreeFinder tree;
    std::unique_ptr<Symbol[]> symbols;
    size_t symbol_room = 0;
    std::vector<Symbol> optimal;
    BitSink bits;
};

}  // namespace

CompressedSegment compress_segment(const uint8_t* data, size_t size, size_t history, int level) {
    CompressedSegment r;
    if (size == 0) return r;
    history = std::min(history, window_size);
    if (size > SEGMENT_SIZE) {
        // Longer runs go in SEGMENT_SIZE pieces, as compress_data cuts them,
        // which also keeps positions well inside 32 bits.
        for (size_t at = 0; at < size; at += SEGMENT_SIZE) {
            CompressedSegment piece = compress_segment(data + at, std::min(SEGMENT_SIZE, size - at), std::min(window_size, history + at), level);
            append_segment(r.bytes, r.bit_count, piece);
        }
        return r;
    }
    const LevelParams& lp = level_params[std::clamp(level, 1, 9)];
    const uint8_t* base = data - history;
    // The large working storage stays with the thread from one segment to
    // the next: allocated afresh it costs page faults, which threads
    // compressing side by side serialise on.
    thread_local Workspace w;
    std::span<const Symbol> all;
    if (lp.parser == 2) {
        TreeFinder& t = w.tree;
        tree_init(t, base);
        for (size_t i = 0; i < history; ++i) tree_advance(t, i, history + size, lp.chain, lp.nice, nullptr, 0);
        w.optimal.clear();
        parse_optimal(t, history, history + size, lp, w.optimal);
        all = w.optimal;
    } else {
        MatchFinder& f = w.chains;
        finder_init(f, base, history + size, true);
        for (size_t i = 0; i < history; ++i) insert_position(f, i);
        // Room for a symbol per byte, left uninitialised: the parsers write
        // what is read.
        if (w.symbol_room < size) {
            w.symbols.reset(new Symbol[SEGMENT_SIZE]);
            w.symbol_room = SEGMENT_SIZE;
        }
        Symbol* out = w.symbols.get();
        if (lp.parser == 0) parse_greedy(f, history, lp, out);
        else parse_lazy(f, history, lp, out);
        all = std::span<const Symbol>(w.symbols.get(), size_t(out - w.symbols.get()));
    }

    BitSink& s = w.bits;
    s.used = 0;
    if (s.out.size() < size / 2 + 4096) s.out.resize(size / 2 + 4096);
    size_t at = 0;
    const uint8_t* bytes = data;
    for (size_t n : choose_blocks(all, lp)) {
        size_t covered = 0;
        for (size_t i = at; i < at + n; ++i) covered += all[i].code < 256 ? 1 : size_t(all[i].code - match_base);
        BlockCode plan = plan_block(all.data() + at, n, lp.limits);
        if (literal_block_bits(covered) < plan.bits) {
            for (size_t done = 0; done < covered; done += max_block_symbols)
                put_literal_block(s, bytes + done, std::min(max_block_symbols, covered - done));
        } else {
            put_block(s, all.data() + at, n, plan);
        }
        bytes += covered;
        at += n;
    }
    r.bit_count = finish_bits(s);
    r.bytes.assign(s.out.begin(), s.out.begin() + ptrdiff_t(s.used));
    return r;
}

void append_segment(std::vector<uint8_t>& stream, uint64_t& stream_bits, const CompressedSegment& s) {
    if (s.bit_count == 0) return;
    stream.resize(size_t((stream_bits + 7) / 8));
    const int used = int(stream_bits % 8);
    const size_t n = size_t((s.bit_count + 7) / 8);
    if (used == 0) {
        stream.insert(stream.end(), s.bytes.begin(), s.bytes.begin() + ptrdiff_t(n));
    } else {
        // Every byte of the segment straddles two bytes of the stream.
        stream.reserve(stream.size() + n);
        for (size_t i = 0; i < n; ++i) {
            stream.back() = uint8_t(stream.back() | (s.bytes[i] >> used));
            stream.push_back(uint8_t(s.bytes[i] << (8 - used)));
        }
    }
    stream_bits += s.bit_count;
    stream.resize(size_t((stream_bits + 7) / 8));
}

std::vector<uint8_t> compress_data(const uint8_t* data, size_t size, int level) {
    std::vector<uint8_t> out;
    uint64_t bits = 0;
    for (size_t at = 0; at < size; at += SEGMENT_SIZE) {
        CompressedSegment s = compress_segment(data + at, std::min(SEGMENT_SIZE, size - at), std::min(at, window_size), level);
        append_segment(out, bits, s);
    }
    return out;
}
