// Builds compressed streams bit by bit for the decoder tests: a bit writer,
// canonical codes from lengths, and an encoder of blocks of tokens, so that
// well-formed and deliberately broken streams can be made by hand.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/crc32.h"
#include "archive/headers.h"
#include "common/console.h"
#include "common/options.h"
#include "decode/decoder.h"
#include "decode/entry_data.h"
#include "extract/extract.h"
#include "pack/writer.h"
#include "platform/platform.h"
#include "run/run.h"
#include "support/test_support.h"

namespace sb {

struct BitWriter {
    Bytes out;
    uint32_t acc = 0;
    int n = 0;
    uint64_t bits = 0;
    void put(uint32_t value, int width) {
        for (int i = width - 1; i >= 0; i--) {
            acc = (acc << 1) | ((value >> i) & 1);
            bits++;
            if (++n == 8) {
                out.push_back(uint8_t(acc));
                acc = 0;
                n = 0;
            }
        }
    }
    Bytes finish() {
        Bytes b = out;
        if (n) b.push_back(uint8_t(acc << (8 - n)));
        return b;
    }
};

// Canonical codes: by length, then by symbol.
inline std::vector<uint32_t> canonical_codes(const std::vector<int>& lengths) {
    std::vector<uint32_t> codes(lengths.size(), 0);
    uint32_t code = 0;
    for (int L = 1; L <= 16; L++) {
        for (size_t s = 0; s < lengths.size(); s++)
            if (lengths[s] == L) codes[s] = code++;
        code <<= 1;
    }
    return codes;
}

// A complete code over the given symbols: lengths d-1 and d.
inline std::vector<int> balanced_lengths(const std::vector<int>& used, int alphabet) {
    std::vector<int> lengths(size_t(alphabet), 0);
    int k = int(used.size());
    int d = 0;
    while ((1 << d) < k) d++;
    int shorter = (1 << d) - k;
    for (int i = 0; i < k; i++) lengths[size_t(used[size_t(i)])] = i < shorter ? d - 1 : d;
    return lengths;
}

// Lengths 1, 2, ..., 15, 16, 16 for 17 symbols: codes up to 16 bits.
inline std::vector<int> chain_lengths(const std::vector<int>& used, int alphabet) {
    std::vector<int> lengths(size_t(alphabet), 0);
    for (size_t i = 0; i < used.size(); i++) lengths[size_t(used[i])] = i + 1 < used.size() ? int(i) + 1 : int(i);
    return lengths;
}

// Length of a small alphabet: 0..6 in 3 bits, 7 and up as 111, ones, zero.
inline void put_small_length(BitWriter& w, int L) {
    if (L < 7) {
        w.put(uint32_t(L), 3);
        return;
    }
    w.put(7, 3);
    for (int i = 7; i < L; i++) w.put(1, 1);
    w.put(0, 1);
}

// A small length set written in full; the count field is lengths.size()
// unless given. The length-code set carries its zero run of 0 after the
// third length.
inline void put_small_set(BitWriter& w, const std::vector<int>& lengths, bool zero_run, int count = -1) {
    w.put(uint32_t(count < 0 ? int(lengths.size()) : count), 5);
    for (size_t i = 0; i < lengths.size(); i++) {
        put_small_length(w, lengths[i]);
        if (zero_run && i == 2) w.put(0, 2);
    }
}

// The length-code set used below: 13 lengths of 4 and 6 of 5 (complete).
inline std::vector<int> length_code_lengths() {
    std::vector<int> l(19, 4);
    for (int i = 13; i < 19; i++) l[size_t(i)] = 5;
    return l;
}

inline void put_literal_lengths(BitWriter& w, const std::vector<int>& lit, int length_code_count = -1) {
    std::vector<int> lc = length_code_lengths();
    std::vector<uint32_t> codes = canonical_codes(lc);
    put_small_set(w, lc, true, length_code_count);
    int n = LITERAL_SYMBOLS;
    while (n > 0 && lit[size_t(n - 1)] == 0) n--;
    w.put(uint32_t(n), 9);
    for (int i = 0; i < n; i++) {
        int c = lit[size_t(i)] == 0 ? 0 : lit[size_t(i)] + 2;
        w.put(codes[size_t(c)], lc[size_t(c)]);
    }
}

// A block header whose literal set has no lengths (it keeps the table
// before it) and whose position set is the single class 0.
inline void put_kept_literal_header(BitWriter& w, uint32_t count) {
    w.put(count, 16);
    put_small_set(w, length_code_lengths(), true);
    w.put(1, 9);  // one length, through symbol 0: a single zero
    w.put(canonical_codes(length_code_lengths())[0], length_code_lengths()[0]);
    w.put(0, 5);
    w.put(0, 5);
}

struct Token {
    int symbol;        // 0..255 literal, 256..509 match of length symbol - 253
    uint32_t position; // for matches
};
inline Token lit(int byte) { return {byte, 0}; }
inline Token match(int length, uint32_t position) { return {length + 253, position}; }

inline int position_class(uint32_t p) {
    int j = 0;
    while (p) {
        j++;
        p >>= 1;
    }
    return j;
}

enum class Shape { Balanced, Chain };

// The block's symbols under the given code lengths, each match followed by
// its position code and extra bits; `marks` gets the stream's length in bits
// after each token.
inline void put_tokens(BitWriter& w, const std::vector<Token>& tokens, const std::vector<int>& lit_lengths,
                       const std::vector<int>& pos_lengths, std::vector<uint64_t>* marks = nullptr) {
    std::vector<uint32_t> lit_codes = canonical_codes(lit_lengths), pos_codes = canonical_codes(pos_lengths);
    for (const Token& t : tokens) {
        w.put(lit_codes[size_t(t.symbol)], lit_lengths[size_t(t.symbol)]);
        if (t.symbol >= 256) {
            int j = position_class(t.position);
            w.put(pos_codes[size_t(j)], pos_lengths[size_t(j)]);
            if (j > 1) w.put(t.position - (1u << (j - 1)), j - 1);
        }
        if (marks) marks->push_back(w.bits);
    }
}

// One block: header with tables fitted to the tokens, then the tokens.
inline void put_block(BitWriter& w, const std::vector<Token>& tokens, Shape shape = Shape::Balanced,
                      int count_field = -1, std::vector<uint64_t>* marks = nullptr) {
    std::vector<bool> sym_used(LITERAL_SYMBOLS), pos_used(POSITION_SYMBOLS);
    for (const Token& t : tokens) {
        sym_used[size_t(t.symbol)] = true;
        if (t.symbol >= 256) pos_used[size_t(position_class(t.position))] = true;
    }
    std::vector<int> syms, classes;
    for (int s = 0; s < LITERAL_SYMBOLS; s++)
        if (sym_used[size_t(s)]) syms.push_back(s);
    for (int j = 0; j < POSITION_SYMBOLS; j++)
        if (pos_used[size_t(j)]) classes.push_back(j);

    w.put(uint32_t(count_field < 0 ? tokens.size() : size_t(count_field)), 16);
    std::vector<int> lit_lengths(LITERAL_SYMBOLS, 0), pos_lengths(POSITION_SYMBOLS, 0);
    if (syms.size() == 1) {
        put_small_set(w, length_code_lengths(), true);
        w.put(0, 9);
        w.put(uint32_t(syms[0]), 9);
    } else {
        lit_lengths = shape == Shape::Chain && syms.size() <= 17 ? chain_lengths(syms, LITERAL_SYMBOLS)
                                                                 : balanced_lengths(syms, LITERAL_SYMBOLS);
        put_literal_lengths(w, lit_lengths);
    }
    if (classes.size() <= 1) {
        w.put(0, 5);
        w.put(uint32_t(classes.empty() ? 0 : classes[0]), 5);
    } else {
        pos_lengths = shape == Shape::Chain ? chain_lengths(classes, POSITION_SYMBOLS)
                                            : balanced_lengths(classes, POSITION_SYMBOLS);
        int n = POSITION_SYMBOLS;
        while (n > 0 && pos_lengths[size_t(n - 1)] == 0) n--;
        put_small_set(w, std::vector<int>(pos_lengths.begin(), pos_lengths.begin() + n), false);
    }
    put_tokens(w, tokens, lit_lengths, pos_lengths, marks);
}

// What the tokens produce, over a window that holds `history` (the window's
// content before the entry, all zero in a fresh process).
inline Bytes expand(const std::vector<Token>& tokens, Bytes history = Bytes(WINDOW_SIZE, 0)) {
    Bytes out;
    std::vector<uint8_t> win = history;
    uint32_t cur = 0;
    for (const Token& t : tokens) {
        if (t.symbol < 256) {
            out.push_back(uint8_t(t.symbol));
            win[cur] = uint8_t(t.symbol);
            cur = (cur + 1) % WINDOW_SIZE;
            continue;
        }
        uint32_t src = (cur + WINDOW_SIZE - t.position - 1) % WINDOW_SIZE;
        for (int k = 0; k < t.symbol - 253; k++) {
            win[cur] = win[src];
            out.push_back(win[cur]);
            cur = (cur + 1) % WINDOW_SIZE;
            src = (src + 1) % WINDOW_SIZE;
        }
    }
    return out;
}

// The window after `out` has been produced into it from index 0, as the
// decoder leaves it for the next entry.
inline Bytes ring_after(Bytes ring, const Bytes& out) {
    for (size_t i = 0; i < out.size(); i++) ring[i % WINDOW_SIZE] = out[i];
    return ring;
}

// Read sizes for the decoder's input: the normal one, and small ones that
// put refills of its buffer inside codes, inside the eight bytes a refill
// loads, and at the end of the entry's data.
inline const std::vector<uint32_t>& input_chunks() {
    static const std::vector<uint32_t> chunks = {INPUT_CHUNK, 1, 3, 8, 13, 64, 1000};
    return chunks;
}

// The module's records set up for one entry read from a temporary archive
// file; output goes to a temporary file unless `to_file` is false.
struct DecodeRun {
    FILE* archive = nullptr;
    FILE* out = nullptr;
    std::string printed;
    int exit_status = -1;  // status of a fatal end, -1 when none

    explicit DecodeRun(const Bytes& data) {
        crc32_make_table();
        machine.trap_exit = true;
        machine.fake_ticks = true;
        run.banner_shown = true;
        options.i = true;
        if (!options.password) options.password = "";
        archive = tmpfile();
        if (!data.empty()) fwrite(data.data(), 1, data.size(), archive);
        rewind(archive);
        run.archive = archive;
    }
    ~DecodeRun() {
        decoder.input_chunk = INPUT_CHUNK;
        if (out) fclose(out);
        fclose(archive);
        run.archive = nullptr;
        output_file = nullptr;
    }
    void set_entry(uint32_t compressed, uint32_t original, uint16_t method = 1) {
        entry.compressed_size = compressed;
        entry.original_size = original;
        entry.method = method;
    }
    // Runs f with stdout captured; a fatal end is caught and its status kept.
    template <class F>
    void capture(F f) {
        Trapped t = trapped(f);
        if (t.status != -1) exit_status = t.status;
        printed += t.out;
    }
    // decode_data into a fresh output file; returns the bytes written.
    Bytes decode() {
        if (out) fclose(out);
        out = tmpfile();
        output_file = out;
        crc_register = 0xFFFFFFFF;
        capture([] { decode_data(); });
        return written();
    }
    Bytes written() {
        Bytes b;
        if (!out) return b;
        fflush(out);
        long size = ftell(out);
        rewind(out);
        b.resize(size_t(size));
        if (size > 0 && fread(b.data(), 1, b.size(), out) != b.size()) b.clear();
        fseek(out, 0, SEEK_END);
        return b;
    }
};

}  // namespace sb
