#include "pack/block_coder.h"

#include <algorithm>
#include <bit>

#include "pack/huffman.h"

namespace vaveza::pack {

namespace {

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


// Lengths for the length-code alphabet. Its own lengths go out in 3 bits up
// to 6 and one bit more per step above, so a lower limit than the usual one
// often pays: the one that makes set and use smallest together.
std::vector<uint8_t> length_code_lengths(const std::vector<uint32_t>& freq) {
    const CodeShape shape(freq);
    std::vector<uint8_t> best = shape.lengths(max_code_length);
    uint64_t best_bits = small_set_bits(best, true) + data_bits(freq, best);
    for (int limit = 7; limit >= 5; --limit) {
        std::vector<uint8_t> l = shape.lengths(limit);
        uint64_t bits = small_set_bits(l, true) + data_bits(freq, l);
        if (bits < best_bits) {
            best_bits = bits;
            best = std::move(l);
        }
    }
    return best;
}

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

// The fewest bits literal_set_bits gives a set of two or more symbols: the
// length code's set as one symbol (10) and the count of lengths (9).
constexpr uint64_t literal_set_floor = 10 + 9;

// Bits of the length-code set and the literal/length lengths, as put_block
// writes them (the single-symbol form: 28 bits); `set` is what it writes,
// the single-symbol form none.
uint64_t literal_set_bits(const std::vector<uint8_t>& lit_len, LengthCodeSet& set) {
    int only = 0;
    if (used_symbols(lit_len, &only) < 2) {
        set = {};
        return 28;
    }
    set = length_code_set(lit_len);
    uint64_t bits = small_set_bits(set.lc_len, true) + 9;
    for (const LengthItem& it : set.items)
        bits += (set.lc_single ? 0 : set.lc_len[it.code]) + (it.code == 1 ? 4 : it.code == 2 ? 9 : 0);
    return bits;
}

}  // namespace

// `limits`: how many length limits below the usual one to try.
BlockCode plan_block(const Symbol* syms, size_t count, int limits) {
    uint32_t counts[literal_symbols + position_symbols] = {};
    for (size_t i = 0; i < count; ++i) {
        const Symbol y = syms[i];
        ++counts[y.code];
        if (y.code >= 256) ++counts[literal_symbols + position_class(y.position)];
    }
    return plan_counted_block(counts, limits);
}

size_t counted_bytes(const uint32_t* counts) {
    size_t bytes = 0;
    for (int c = 0; c < literal_symbols; ++c) bytes += size_t(counts[c]) * (c < 256 ? 1 : size_t(c - match_base));
    return bytes;
}

uint64_t counted_extra_bits(const uint32_t* counts) {
    uint64_t extra = 0;
    for (int c = 2; c < position_symbols; ++c) extra += uint64_t(counts[literal_symbols + c]) * uint64_t(c - 1);
    return extra;
}

BlockCode plan_counted_block(const uint32_t* counts, int limits) {
    const std::vector<uint32_t> lit_freq(counts, counts + literal_symbols);
    const std::vector<uint32_t> pos_freq(counts + literal_symbols, counts + literal_symbols + position_symbols);
    BlockCode b;
    const uint64_t extra = counted_extra_bits(counts);
    b.covered = counted_bytes(counts);
    const CodeShape lit_shape(lit_freq);
    b.lit_len = lit_shape.lengths(max_code_length);
    uint64_t lit_bits = literal_set_bits(b.lit_len, b.lit_set) + data_bits(lit_freq, b.lit_len);
    LengthCodeSet set;
    // A shorter length limit can make the lengths cheaper to send than the
    // data it makes dearer. A limit the code already keeps gives the same
    // code again, and is not tried.
    const int deepest = lit_shape.deepest();
    for (int limit = std::min(max_code_length, deepest) - 1; limit >= max_code_length - limits; --limit) {
        // No length set of two or more symbols goes out in fewer than
        // literal_set_floor bits: where the data alone under this limit is
        // no cheaper than the best, neither is the code.
        if (lit_shape.bits(lit_freq, limit) + literal_set_floor >= lit_bits) continue;
        std::vector<uint8_t> l = lit_shape.lengths(limit);
        uint64_t bits = literal_set_bits(l, set) + data_bits(lit_freq, l);
        if (bits < lit_bits) {
            b.lit_len = std::move(l);
            std::swap(b.lit_set, set);
            lit_bits = bits;
        }
    }
    // A flat code gives the `used` symbols one of two lengths, the shorter
    // one bit less than bit_width(used - 1): where even that for all of them
    // costs no less than the code, it cannot win, and is not made.
    uint64_t used = 0, all = 0;
    for (int c = 0; c < literal_symbols; ++c) {
        used += lit_freq[size_t(c)] != 0;
        all += lit_freq[size_t(c)];
    }
    if (used < 2 || uint64_t(std::bit_width(used - 1) - 1) * all < lit_bits) {
        std::vector<uint8_t> flat = flat_code_lengths(lit_freq);
        const uint64_t flat_bits = literal_set_bits(flat, set) + data_bits(lit_freq, flat);
        if (flat_bits < lit_bits) {
            b.lit_len = std::move(flat);
            std::swap(b.lit_set, set);
            lit_bits = flat_bits;
        }
    }
    int only = 0;
    if (used_symbols(b.lit_len, &only) < 2) lit_bits = 28;   // a single symbol reads no bits
    b.pos_len = code_lengths(pos_freq);
    uint64_t pos_bits = used_symbols(b.pos_len, &only) < 2 ? 10 : small_set_bits(b.pos_len, false) + data_bits(pos_freq, b.pos_len);
    b.bits = 16 + lit_bits + pos_bits + extra;
    return b;
}

void put_literal_block(BitSink& s, const uint8_t* bytes, size_t count) {
    put_bits(s, uint32_t(count), 16);
    put_bits(s, 0, 5);     // the length-code alphabet: only length 8
    put_bits(s, 10, 5);
    put_bits(s, 256, 9);   // 256 lengths, each read without a bit
    put_bits(s, 0, 5);     // no positions
    put_bits(s, 0, 5);
    BitCursor c = open_bits(s, count);
    size_t i = 0;
    for (; i + 4 <= count; i += 4)
        put_bits(c, uint32_t(bytes[i]) << 24 | uint32_t(bytes[i + 1]) << 16 | uint32_t(bytes[i + 2]) << 8 | bytes[i + 3], 32);
    for (; i < count; ++i) put_bits(c, bytes[i], 8);
    close_bits(s, c);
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
        const LengthCodeSet set = plan.lit_set.n ? std::move(plan.lit_set) : length_code_set(lit_len);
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

    // Each symbol's code and its length apart, so that a put is a shift by
    // one and an or of the other straight from the tables. A position's code
    // and extra bits go as one value: its code above room for the extra bits,
    // less its class's first position, so that adding the position gives both.
    uint64_t lit_value[literal_symbols], pos_add[position_symbols];
    int lit_bits[literal_symbols], pos_bits[position_symbols];
    for (size_t k = 0; k < size_t(literal_symbols); ++k) {
        lit_value[k] = lit_single ? 0 : lit_code[k];
        lit_bits[k] = lit_single ? 0 : lit_len[k];
    }
    for (int c = 0; c < position_symbols; ++c) {
        const int extra = c > 1 ? c - 1 : 0;
        const uint32_t first = (1u << c) >> 1;
        pos_add[c] = uint32_t((pos_single ? 0 : uint32_t(pos_code[size_t(c)]) << extra) - first);
        pos_bits[c] = (pos_single ? 0 : pos_len[size_t(c)]) + extra;
    }
    // At most 16 + 16 + 14 bits a symbol, one flush for them; up to three
    // literals in a row (at most 48 bits) share one, four where no literal
    // code is longer than 14 bits (56).
    BitCursor out = open_bits(s, count * 6);
    const Symbol* const end = syms + count;
    // One symbol, or up to 1 + `More` literals, and a flush; `Checked`: the
    // literals after it may run past the end.
    const Symbol* p = syms;
    auto put_next = [&]<bool Checked, int More>() {
        const Symbol y = *p;
        add_bits(out, lit_value[y.code], lit_bits[y.code]);
        if (y.code >= 256) {
            const unsigned c = unsigned(position_class(y.position));
            // Within 32 bits: the sum is the code shifted and the extra bits.
            add_bits(out, uint32_t(pos_add[c] + y.position), pos_bits[c]);
        } else {
            for (int k = 0; k < More && (!Checked || p + 1 < end) && p[1].code < 256; ++k) {
                const uint16_t next = (++p)->code;
                add_bits(out, lit_value[next], lit_bits[next]);
            }
        }
        flush_bits(out);
        ++p;
    };
    // `More` symbols on, all literals after one are within the block.
    if (*std::max_element(lit_bits, lit_bits + 256) <= 14) {
        while (end - p > 3) put_next.template operator()<false, 3>();
        while (p < end) put_next.template operator()<true, 3>();
    } else {
        while (end - p > 2) put_next.template operator()<false, 2>();
        while (p < end) put_next.template operator()<true, 2>();
    }
    close_bits(s, out);
}

}  // namespace vaveza::pack
