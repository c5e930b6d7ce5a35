#include "pack/compressor.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <cstddef>

namespace {

constexpr size_t window_size = 26624;    // the decoder's window: farthest reach of a match
constexpr int min_match = 3;
constexpr int max_match = 256;
constexpr size_t max_block_symbols = 65535;
constexpr int max_code_length = 16;

constexpr int literal_symbols = 510;     // 256 bytes, then lengths 3..256
constexpr int length_code_symbols = 19;  // 0..2 zero runs, 3..18 lengths 1..16
constexpr int position_symbols = 17;

constexpr int hash_bits = 15;
constexpr size_t chain_size = 32768;     // > window_size, so a live chain link is never stale

struct Symbol {
    uint16_t code;      // 0..255 literal, 256..509 match of length code - 253
    uint16_t position;  // distance - 1, for matches
};

// Bits go out most significant first, as the decoder's 16-bit buffer takes them.
struct BitSink {
    std::vector<uint8_t> out;
    uint32_t acc = 0;
    int count = 0;
};

void put_bits(BitSink& s, uint32_t value, int n) {
    for (int i = n - 1; i >= 0; --i) {
        s.acc = (s.acc << 1) | ((value >> i) & 1);
        if (++s.count == 8) {
            s.out.push_back(uint8_t(s.acc));
            s.acc = 0;
            s.count = 0;
        }
    }
}

void flush_bits(BitSink& s) {
    if (s.count > 0) s.out.push_back(uint8_t(s.acc << (8 - s.count)));
    s.acc = 0;
    s.count = 0;
}

int position_class(uint32_t p) {
    int c = 0;
    while (p) {
        ++c;
        p >>= 1;
    }
    return c;
}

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

void put_block(BitSink& s, const Symbol* syms, size_t count) {
    std::vector<uint32_t> lit_freq(literal_symbols, 0), pos_freq(position_symbols, 0);
    for (size_t i = 0; i < count; ++i) {
        ++lit_freq[syms[i].code];
        if (syms[i].code >= 256) ++pos_freq[size_t(position_class(syms[i].position))];
    }
    std::vector<uint8_t> lit_len = code_lengths(lit_freq);
    std::vector<uint8_t> pos_len = code_lengths(pos_freq);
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
        int n = literal_symbols;
        while (lit_len[size_t(n - 1)] == 0) --n;
        std::vector<LengthItem> items = literal_length_items(lit_len, n);
        std::vector<uint32_t> lc_freq(length_code_symbols, 0);
        for (const LengthItem& it : items) ++lc_freq[it.code];
        std::vector<uint8_t> lc_len = code_lengths(lc_freq);
        std::vector<uint16_t> lc_code = canonical_codes(lc_len);
        int lc_only = 0;
        bool lc_single = used_symbols(lc_len, &lc_only) < 2;
        put_small_set(s, lc_len, true);
        put_bits(s, uint32_t(n), 9);
        for (const LengthItem& it : items) {
            if (!lc_single) put_bits(s, lc_code[it.code], lc_len[it.code]);
            if (it.code == 1) put_bits(s, it.extra, 4);
            if (it.code == 2) put_bits(s, it.extra, 9);
        }
    }
    put_small_set(s, pos_len, false);

    for (size_t i = 0; i < count; ++i) {
        const Symbol& y = syms[i];
        if (!lit_single) put_bits(s, lit_code[y.code], lit_len[y.code]);
        if (y.code < 256) continue;
        int c = position_class(y.position);
        if (!pos_single) put_bits(s, pos_code[size_t(c)], pos_len[size_t(c)]);
        if (c > 1) put_bits(s, y.position - (1u << (c - 1)), c - 1);
    }
}

struct MatchFinder {
    const uint8_t* data;
    size_t size;
    std::vector<int32_t> head;
    std::vector<int32_t> prev;
};

uint32_t hash3(const uint8_t* p) {
    uint32_t v = uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16);
    return (v * 2654435761u) >> (32 - hash_bits);
}

void insert_position(MatchFinder& f, size_t i) {
    if (i + min_match > f.size) return;
    uint32_t h = hash3(f.data + i);
    f.prev[i & (chain_size - 1)] = f.head[h];
    f.head[h] = int32_t(i);
}

// Cost-based parsing: the cheapest path through each segment under a bit
// cost model, found by dynamic programming over the matches at every
// position and refined over a few rounds with the statistics of the last.
constexpr size_t segment_size = 1 << 18;
constexpr int nice_length = 128;   // a match this long is taken as it is
constexpr int optimal_rounds = 3;

struct CostModel {
    uint32_t literal[literal_symbols];
    uint32_t position[position_symbols];
};

struct Candidate {
    uint16_t length;    // this distance gives every match length up to here
    uint16_t distance;
};

uint32_t position_cost(const CostModel& m, size_t distance) {
    int c = position_class(uint32_t(distance - 1));
    return m.position[c] + uint32_t(c > 1 ? c - 1 : 0);
}

// Code lengths as bit costs; symbols not seen get a little more than the
// longest code, so they stay possible but unattractive.
CostModel model_from(const std::vector<Symbol>& syms, size_t from) {
    std::vector<uint32_t> lit(literal_symbols, 0), pos(position_symbols, 0);
    for (size_t i = from; i < syms.size(); ++i) {
        ++lit[syms[i].code];
        if (syms[i].code >= 256) ++pos[size_t(position_class(syms[i].position))];
    }
    CostModel m;
    std::vector<uint8_t> ll = code_lengths(lit), pl = code_lengths(pos);
    int lmax = 1, pmax = 1;
    for (uint8_t l : ll) lmax = std::max(lmax, int(l));
    for (uint8_t l : pl) pmax = std::max(pmax, int(l));
    for (int s = 0; s < literal_symbols; ++s) m.literal[s] = ll[size_t(s)] ? ll[size_t(s)] : uint32_t(lmax + 2);
    for (int s = 0; s < position_symbols; ++s) m.position[s] = pl[size_t(s)] ? pl[size_t(s)] : uint32_t(pmax + 2);
    return m;
}

CostModel initial_model() {
    CostModel m;
    for (int s = 0; s < 256; ++s) m.literal[s] = 8;
    for (int s = 256; s < literal_symbols; ++s) m.literal[s] = s < 256 + 16 ? 7 : 10;
    for (int s = 0; s < position_symbols; ++s) m.position[s] = 4;
    return m;
}

// Every distance at which the match at i gets longer, nearest first.
void find_candidates(const MatchFinder& f, size_t i, size_t end, int chain_limit, std::vector<Candidate>& out) {
    if (i + min_match > end) return;
    const int max_len = int(std::min<size_t>(max_match, end - i));
    const uint8_t* here = f.data + i;
    int best = min_match - 1;
    int chain = chain_limit;
    int32_t cur = f.head[hash3(here)];
    const int64_t limit = int64_t(i) - int64_t(window_size);
    while (cur >= 0 && cur >= limit && chain-- > 0) {
        const uint8_t* there = f.data + cur;
        if (there[best] == here[best] && there[0] == here[0] && there[1] == here[1] && there[2] == here[2]) {
            int len = 3;
            while (len < max_len && there[len] == here[len]) ++len;
            if (len > best) {
                best = len;
                out.push_back({uint16_t(len), uint16_t(i - size_t(cur))});
                if (len == max_len) break;
            }
        }
        cur = f.prev[size_t(cur) & (chain_size - 1)];
    }
}

// Parses data[start, end) of `data`; the bytes before `start` are history
// that matches may reach into.
std::vector<Symbol> parse_optimal(const uint8_t* data, size_t start, size_t end_all, int chain_limit) {
    MatchFinder f{data, end_all, std::vector<int32_t>(size_t(1) << hash_bits, -1), std::vector<int32_t>(chain_size, -1)};
    for (size_t i = start > window_size ? start - window_size : 0; i < start; ++i) insert_position(f, i);
    std::vector<Symbol> out;
    out.reserve((end_all - start) / 3 + 16);
    CostModel model = initial_model();
    std::vector<uint32_t> first;       // per position: index of its first candidate
    std::vector<Candidate> cands;
    std::vector<uint32_t> price;
    std::vector<uint16_t> step_len, step_dist;
    std::vector<Symbol> seg;

    for (size_t base = start; base < end_all; base += segment_size) {
        const size_t end = std::min(end_all, base + segment_size);
        const size_t n = end - base;
        // Candidates for the whole segment once; long matches are taken
        // outright and the positions they cover get none.
        first.assign(n + 1, 0);
        cands.clear();
        for (size_t i = base; i < end;) {
            first[i - base] = uint32_t(cands.size());
            find_candidates(f, i, end, chain_limit, cands);
            insert_position(f, i);
            if (cands.size() > first[i - base] && cands.back().length >= nice_length) {
                size_t stop = i + cands.back().length;
                for (size_t k = i + 1; k < stop; ++k) {
                    first[k - base] = uint32_t(cands.size());
                    insert_position(f, k);
                }
                i = stop;
                continue;
            }
            ++i;
        }
        first[n] = uint32_t(cands.size());

        for (int round = 0; round < optimal_rounds; ++round) {
            price.assign(n + 1, UINT32_MAX);
            step_len.assign(n + 1, 0);
            step_dist.assign(n + 1, 0);
            price[0] = 0;
            for (size_t i = 0; i < n; ++i) {
                if (price[i] == UINT32_MAX) continue;
                const Candidate* c = cands.data() + first[i];
                const Candidate* c_end = cands.data() + first[i + 1];
                if (c != c_end && (c_end - 1)->length >= nice_length) {
                    // Taken outright: the only way on from here.
                    const Candidate& k = *(c_end - 1);
                    uint32_t cost = price[i] + model.literal[k.length + 253] + position_cost(model, k.distance);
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
                        uint32_t cost = pc + model.literal[len + 253];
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
                if (l == 1) seg.push_back({data[base + at - 1], 0});
                else seg.push_back({uint16_t(l + 253), uint16_t(step_dist[at] - 1)});
                at -= l;
            }
            std::reverse(seg.begin(), seg.end());
            model = model_from(seg, 0);
        }
        out.insert(out.end(), seg.begin(), seg.end());
    }
    return out;
}

}  // namespace

CompressedSegment compress_segment(const uint8_t* data, size_t size, size_t history, int level) {
    CompressedSegment r;
    if (size == 0) return r;
    history = std::min(history, window_size);
    level = std::clamp(level, 1, 9);
    const int chain_limit = 8 << (level > 6 ? 5 : level - 1);
    std::vector<Symbol> syms = parse_optimal(data - history, history, history + size, chain_limit);
    BitSink s;
    for (size_t at = 0; at < syms.size(); at += max_block_symbols)
        put_block(s, syms.data() + at, std::min(max_block_symbols, syms.size() - at));
    r.bit_count = uint64_t(s.out.size()) * 8 + uint64_t(s.count);
    flush_bits(s);
    r.bytes = std::move(s.out);
    return r;
}

void append_segment(std::vector<uint8_t>& stream, uint64_t& stream_bits, const CompressedSegment& s) {
    if (s.bit_count == 0) return;
    stream.resize(size_t((stream_bits + 7) / 8));
    const int used = int(stream_bits % 8);
    if (used == 0) {
        stream.insert(stream.end(), s.bytes.begin(), s.bytes.begin() + ptrdiff_t((s.bit_count + 7) / 8));
    } else {
        // Every byte of the segment straddles two bytes of the stream.
        const size_t n = size_t((s.bit_count + 7) / 8);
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
