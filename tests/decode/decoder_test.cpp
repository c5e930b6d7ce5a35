// The decoder over hand-built streams: well-formed streams decode to what a
// plain LZ77 expansion gives, inconsistent ones are refused without reading
// or writing outside the decoder's arrays.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "decode/stream_builder.h"
#include "pack/compressor.h"
#include "support/test_support.h"

using namespace sb;

namespace {

// The stream decodes to `expected` at every read size of the input.
void expect_at_every_read_size(const Bytes& data, const Bytes& expected) {
    for (uint32_t chunk : input_chunks()) {
        DecodeRun r(data);
        decoder.input_chunk = chunk;
        r.set_entry(uint32_t(data.size()), uint32_t(expected.size()));
        EXPECT_TRUE(r.decode() == expected) << "read size " << chunk << r.printed;
    }
}

Bytes literal_tokens_block(const std::string& text, BitWriter& w, Shape shape = Shape::Balanced) {
    std::vector<Token> t;
    for (unsigned char c : text) t.push_back(lit(c));
    put_block(w, t, shape);
    return expand(t);
}

// Random tokens that reach back anywhere inside the window, long and short
// matches, overlapping copies, several blocks with different code shapes.
std::vector<std::vector<Token>> random_blocks(uint32_t seed, size_t target) {
    std::mt19937 rng(seed);
    std::vector<std::vector<Token>> blocks;
    size_t produced = 0;
    while (produced < target) {
        std::vector<Token> block;
        size_t symbols = 1000 + rng() % 3000;
        for (size_t k = 0; k < symbols && produced < target; k++) {
            if (produced < 8 || rng() % 3 == 0) {
                block.push_back(lit(int(rng() % 40 + 'a')));
                produced++;
                continue;
            }
            int length = rng() % 4 == 0 ? int(3 + rng() % 254) : int(3 + rng() % 12);
            uint32_t reach = produced < WINDOW_SIZE ? uint32_t(produced) : WINDOW_SIZE;
            uint32_t position;
            switch (rng() % 4) {
            case 0: position = rng() % 8; break;                 // overlapping copies
            case 1: position = reach - 1 - rng() % 16; break;    // the far end of the window
            default: position = uint32_t(rng() % reach); break;
            }
            if (position >= reach) position = reach - 1;
            block.push_back(match(length, position));
            produced += size_t(length);
        }
        blocks.push_back(block);
    }
    return blocks;
}

}  // namespace

TEST(Decoder, HandBuiltBlocksMatchPlainExpansion) {
    // Over four windows: every flush, wrap and copy across the window end.
    std::vector<std::vector<Token>> blocks = random_blocks(7, 4 * WINDOW_SIZE + 777);
    BitWriter w;
    std::vector<Token> all;
    for (size_t b = 0; b < blocks.size(); b++) {
        put_block(w, blocks[b], b % 2 ? Shape::Chain : Shape::Balanced);
        all.insert(all.end(), blocks[b].begin(), blocks[b].end());
    }
    Bytes expected = expand(all);
    Bytes data = w.finish();
    DecodeRun r(data);
    r.set_entry(uint32_t(data.size()), uint32_t(expected.size()));
    Bytes got = r.decode();
    EXPECT_EQ(r.exit_status, -1) << r.printed;
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
    EXPECT_EQ(~crc_register, pack_crc32(expected));
}

// The single steps read the same symbols and positions as the decoding
// loop: across block headers (read by decode_symbol when a block is used
// up), long codes that walk the tree, and every kind of position.
TEST(Decoder, SingleStepsFollowTheDecodingLoop) {
    std::vector<std::vector<Token>> blocks = random_blocks(11, 2 * WINDOW_SIZE);
    BitWriter w;
    std::vector<Token> all;
    for (size_t b = 0; b < blocks.size(); b++) {
        put_block(w, blocks[b], b % 2 ? Shape::Chain : Shape::Balanced);
        all.insert(all.end(), blocks[b].begin(), blocks[b].end());
    }
    Bytes data = w.finish();
    DecodeRun r(data);
    r.set_entry(uint32_t(data.size()), uint32_t(expand(all).size()));
    r.capture([&] {
        start_bit_input();
        decoder.block_left = 0;
        for (size_t k = 0; k < all.size(); k++) {
            ASSERT_EQ(decode_symbol(), all[k].symbol) << "symbol " << k;
            if (all[k].symbol > 255) {
                ASSERT_EQ(decode_position(), all[k].position) << "symbol " << k;
            }
        }
        finish_bit_input();
    });
    EXPECT_EQ(r.exit_status, -1) << r.printed;
    // What the loop took of the same stream.
    uint32_t stepped = entry.compressed_size;
    DecodeRun loop(data);
    loop.set_entry(uint32_t(data.size()), uint32_t(expand(all).size()));
    EXPECT_TRUE(loop.decode() == expand(all));
    EXPECT_EQ(entry.compressed_size, stepped);
}

TEST(Decoder, LongCodesWalkTheTree) {
    // 17 symbols with lengths 1..16: codes of 13 to 16 bits go through the
    // tree nodes of both the literal and the position alphabet.
    std::vector<Token> t;
    const std::string text = "abcdefghijklmnopq";
    for (int rep = 0; rep < 3; rep++)
        for (char c : text) t.push_back(lit(c));
    for (int j = 0; j < 17; j++) t.push_back(match(3, j == 0 ? 0 : (1u << (j - 1))));
    // Classes above 14 need that much history: keep their positions inside it.
    for (Token& k : t)
        if (k.symbol >= 256 && k.position >= 51) k.position = 50;
    BitWriter w;
    put_block(w, t, Shape::Chain);
    Bytes expected = expand(t);
    Bytes data = w.finish();
    DecodeRun r(data);
    r.set_entry(uint32_t(data.size()), uint32_t(expected.size()));
    EXPECT_TRUE(r.decode() == expected) << r.printed;
}

// Steps that take the most bits a valid stream has, one after another, at
// every read size: a match of a 16-bit length code, a 16-bit position code
// and 14 extra bits; one of a 1-bit length code and the same position, after
// a few of the shortest matches; a 16-bit literal after them, and literals
// of 12-bit codes, the direct table's longest.
TEST(Decoder, LongestStepsInARow) {
    const Token shortest = match(3, 0), longest = match(200, 0);
    std::vector<int> syms = {shortest.symbol};
    for (int c = 'a'; c <= 'n'; c++) syms.push_back(c);
    syms.push_back(longest.symbol);
    syms.push_back('p');
    std::vector<int> classes;
    for (int j = 0; j < POSITION_SYMBOLS; j++)
        if (j != 15) classes.push_back(j);
    classes.insert(classes.end() - 1, 15);  // 15 and 16 take the 16-bit codes
    std::vector<int> lit_lengths = chain_lengths(syms, LITERAL_SYMBOLS);
    std::vector<int> pos_lengths = chain_lengths(classes, POSITION_SYMBOLS);
    ASSERT_EQ(lit_lengths[size_t(shortest.symbol)], 1);
    ASSERT_EQ(lit_lengths[size_t(longest.symbol)], 16);
    ASSERT_EQ(lit_lengths['p'], 16);
    ASSERT_EQ(lit_lengths['k'], 12);
    ASSERT_EQ(pos_lengths[15], 16);

    std::vector<Token> t;
    for (int c = 'a'; c <= 'p'; c++)
        if (c != 'o') t.push_back(lit(c));
    size_t produced = t.size();
    while (produced < WINDOW_SIZE) {
        t.push_back(match(200, uint32_t(produced - 1)));
        produced += 200;
    }
    for (uint32_t k = 0; k < 300; k++) {
        const uint32_t far = 16384 + k * 97 % 10240, farthest = WINDOW_SIZE - 1 - k % 50;
        for (Token m : {longest, longest, shortest, shortest, longest, shortest}) {
            m.position = m.symbol == longest.symbol ? far : farthest;
            t.push_back(m);
        }
        for (int c : {'p', 'k', 'k'}) t.push_back(lit(c));
        // Short steps first, so that the far match starts with any count
        // of bits standing.
        for (uint32_t i = 0; i < k % 6; i++) t.push_back(match(3, 0));
        t.push_back(match(3, far));
        for (int c : {'k', 'k', 'p'}) t.push_back(lit(c));
    }
    BitWriter w;
    w.put(uint32_t(t.size()), 16);
    put_literal_lengths(w, lit_lengths);
    put_small_set(w, pos_lengths, false);
    put_tokens(w, t, lit_lengths, pos_lengths);
    expect_at_every_read_size(w.finish(), expand(t));
}

TEST(Decoder, SingleSymbolTablesReadNoBits) {
    // Literal set of count 0 with value 'x': 5,000 bytes from a header alone.
    BitWriter w;
    w.put(5000, 16);
    put_small_set(w, length_code_lengths(), true);
    w.put(0, 9);
    w.put('x', 9);
    w.put(0, 5);
    w.put(0, 5);
    Bytes data = w.finish();
    DecodeRun r(data);
    r.set_entry(uint32_t(data.size()), 5000);
    EXPECT_TRUE(r.decode() == Bytes(5000, 'x')) << r.printed;

}

TEST(Decoder, BlockCountZeroServes65536Symbols) {
    BitWriter w;
    for (int v : {'a', 'b'}) {
        w.put(v == 'a' ? 0 : 1, 16);
        put_small_set(w, length_code_lengths(), true);
        w.put(0, 9);
        w.put(uint32_t(v), 9);
        w.put(0, 5);
        w.put(0, 5);
    }
    Bytes data = w.finish();
    DecodeRun r(data);
    r.set_entry(uint32_t(data.size()), 65537);
    Bytes expected(65536, 'a');
    expected.push_back('b');
    EXPECT_TRUE(r.decode() == expected) << r.printed;
}

// Counts that run beyond a small alphabet: the lengths past its last symbol
// are read, their bits consumed, and take no part in the table; no count
// reads more than 19 lengths.
TEST(Decoder, SmallSetCountsBeyondTheAlphabet) {
    const std::vector<Token> tokens = {lit('a'),     lit('b'),     lit('c'),     lit('d'),     lit('e'), lit('f'),
                                       match(3, 0), match(4, 1), match(5, 2), match(3, 5), lit('z')};
    std::vector<int> syms;
    for (const Token& t : tokens)
        if (std::find(syms.begin(), syms.end(), t.symbol) == syms.end()) syms.push_back(t.symbol);
    std::sort(syms.begin(), syms.end());
    const std::vector<int> lit_lengths = balanced_lengths(syms, LITERAL_SYMBOLS);
    const std::vector<int> pos_lengths = balanced_lengths({0, 1, 2, 3}, POSITION_SYMBOLS);
    struct Case {
        const char* what;
        int length_code_count;  // -1: 19
        int position_count;
        std::vector<int> beyond;  // position lengths written after the 17
    };
    const Case cases[] = {
        {"position count 18 reads one length more", -1, 18, {5}},
        {"position count 19 reads two more, one above 16", -1, 19, {20, 0}},
        {"position count 31 still reads 19", -1, 31, {9, 16}},
        {"length-code count 25 reads 19", 25, 17, {}},
    };
    for (const Case& c : cases) {
        BitWriter w;
        w.put(uint32_t(tokens.size()), 16);
        put_literal_lengths(w, lit_lengths, c.length_code_count);
        std::vector<int> written = pos_lengths;
        written.insert(written.end(), c.beyond.begin(), c.beyond.end());
        put_small_set(w, written, false, c.position_count);
        put_tokens(w, tokens, lit_lengths, pos_lengths);
        Bytes expected = expand(tokens);
        Bytes data = w.finish();
        DecodeRun r(data);
        r.set_entry(uint32_t(data.size()), uint32_t(expected.size()));
        EXPECT_TRUE(r.decode() == expected) << c.what << r.printed;
        EXPECT_EQ(r.exit_status, -1) << c.what;
    }
}

// A length-code set with codes for zero runs only gives a literal set of
// all zero lengths: it passes, keeps the last block's table, and every
// symbol of the block is read without a bit. The 2-bit zero run follows the
// third length even when the count is 3, and may carry the index past the
// count.
TEST(Decoder, EmptyLiteralSetKeepsTheLastTable) {
    struct Case {
        const char* what;
        int count;
        std::vector<int> lengths;  // of length-code symbols 0..2
        int zero_run;
    };
    const Case cases[] = {
        {"count 3", 3, {1, 2, 2}, 0},
        {"zero run past the count", 4, {1, 2, 2}, 3},
        {"zero run up to the count", 5, {2, 2, 1}, 2},
    };
    for (const Case& c : cases) {
        BitWriter w;
        put_block(w, {lit('a'), lit('b')});  // 'a' is code 0, 'b' code 1
        w.put(5, 16);
        w.put(uint32_t(c.count), 5);
        for (int L : c.lengths) put_small_length(w, L);
        w.put(uint32_t(c.zero_run), 2);
        std::vector<int> full = c.lengths;
        full.resize(LENGTH_CODE_SYMBOLS, 0);
        w.put(1, 9);  // one length, through symbol 0: a single zero
        w.put(canonical_codes(full)[0], full[0]);
        w.put(0, 5);
        w.put(0, 5);
        w.put(0xFFFF, 16);  // the top bit picks 'b' for every symbol
        Bytes data = w.finish();
        DecodeRun r(data);
        r.set_entry(uint32_t(data.size()), 7);
        EXPECT_TRUE(r.decode() == bytes_of("abbbbbb")) << c.what << r.printed;
    }
}

// Literal sets whose longest codes run from 1 to 16 bits, narrow ones after
// wide ones with long codes and the other way round, in one entry; then a
// set of no lengths, which keeps the last (3-bit) table and reads no bits.
TEST(Decoder, LiteralTablesOfEveryWidthInARow) {
    struct Case {
        int symbols;
        Shape shape;
    };
    const Case cases[] = {{2, Shape::Balanced},  {17, Shape::Chain},   {3, Shape::Balanced},
                          {300, Shape::Balanced}, {9, Shape::Chain},    {510, Shape::Balanced},
                          {40, Shape::Balanced},  {17, Shape::Chain},   {5, Shape::Balanced}};
    BitWriter w;
    std::vector<Token> all;
    for (const Case& c : cases) {
        std::vector<Token> t;
        // Sets beyond the bytes take every byte first, then matches.
        for (int s = 0; s < c.symbols; s++) {
            int symbol = c.symbols > 256 ? s : (s * 37 + 11) % 256;
            t.push_back(symbol < 256 ? lit(symbol) : match(symbol - 253, uint32_t(s % 5)));
        }
        for (int rep = 0; rep < 2; rep++)
            for (int s = c.symbols - 1; s >= 0; s -= 3) t.push_back(t[size_t(s)]);
        put_block(w, t, c.shape);
        all.insert(all.end(), t.begin(), t.end());
    }
    Bytes expected = expand(all);
    // The last set's codes: 2, 2, 2, 3, 3 bits; 111 spells its fifth symbol.
    const int fifth = (4 * 37 + 11) % 256;
    put_kept_literal_header(w, 6);
    w.put(0xFFFF, 16);
    for (int k = 0; k < 6; k++) expected.push_back(uint8_t(fifth));
    expect_at_every_read_size(w.finish(), expected);
}

// A block whose literal set is the 256 bytes at 8 bits each, and nothing
// else, spells its bytes as they stand in the stream. Such blocks at every
// bit offset, across windows, cut by the entry's end inside them, followed
// by another block, with every read size of the input; and a block after
// one that keeps its table.
TEST(Decoder, BlocksOfPlainBytes) {
    std::mt19937 rng(31);
    std::vector<Token> plain;
    for (int i = 0; i < 256; i++) plain.push_back(lit(i));
    while (plain.size() < 2 * WINDOW_SIZE + 999) plain.push_back(lit(int(rng() % 256)));
    const size_t whole = size_t(1) << 30;  // all of it
    for (int i = 0; i < WINDOW_SIZE; i++) decoder.window[i] = uint8_t(i * 7 + 1);
    // The leading block's literals move the plain block to each bit offset.
    const std::string leads[] = {"", "a", "ab", "abc", "abcd", "abcde", "abcdef", "abcdefg"};
    // Also 1, 7, 8 and 15 plain bytes: whole pieces of seven and the rest.
    const size_t originals[] = {whole, WINDOW_SIZE + 77, 2 * WINDOW_SIZE, 4, 10, 11, 18};
    // The plain block ends 7 bytes past a window's end (the last part of it
    // then decoded alone, before the next block's header) or further on.
    for (uint32_t chunk : input_chunks())
    for (size_t past : {size_t(7), size_t(999)}) {
        for (const std::string& lead : leads) {
            for (size_t original : originals) {
                std::vector<Token> first = {lit('x'), lit('y'), lit('z')};
                for (char c : lead) first.push_back(lit(c));
                const size_t block_size = 2 * WINDOW_SIZE + past - first.size();
                const std::vector<Token> block(plain.begin(), plain.begin() + long(block_size));
                BitWriter w;
                std::vector<uint64_t> marks;
                // Two more blocks, so that the next one's symbol count shows.
                const std::vector<Token> next = {lit('e'), lit('n'), lit('d')}, last = {lit('!'), match(9, 2)};
                put_block(w, first, Shape::Balanced, -1, &marks);
                put_block(w, block, Shape::Balanced, -1, &marks);
                put_block(w, next, Shape::Balanced, -1, &marks);
                put_block(w, last, Shape::Balanced, -1, &marks);
                std::vector<Token> all = first;
                for (const auto* part : {&block, &next, &last}) all.insert(all.end(), part->begin(), part->end());
                Bytes expected = expand(all);
                size_t size = std::min(original + lead.size(), expected.size());
                expected.resize(size);
                Bytes data = w.finish();
                DecodeRun r(data);
                decoder.input_chunk = chunk;
                r.set_entry(uint32_t(data.size()), uint32_t(size));
                Bytes ring(decoder.window, decoder.window + WINDOW_SIZE);
                EXPECT_TRUE(r.decode() == expected)
                    << lead.size() << " leading, " << size << " bytes, read size " << chunk;
                // Nothing past the entry's bytes changes in the window.
                EXPECT_TRUE(Bytes(decoder.window, decoder.window + WINDOW_SIZE) == ring_after(ring, expected));
                // The match is the last token and ends the entry, all literals before it.
                size_t tokens = size < all.size() ? size : all.size();
                uint32_t taken = std::min<uint32_t>(uint32_t(data.size()), uint32_t(2 + (marks[tokens - 1] + 7) / 8));
                EXPECT_EQ(entry.compressed_size, uint32_t(data.size()) - taken) << lead.size() << " leading, " << size;
            }
        }
    }
    // A literal set with a count but no lengths keeps the plain block's
    // table, whose codes then take no bits: the byte that the next 8 bits
    // spell, again and again.
    BitWriter w;
    put_block(w, plain);
    put_kept_literal_header(w, 4);
    w.put(0xA5, 8);
    Bytes expected = expand(plain);
    expected.insert(expected.end(), 4, 0xA5);
    expect_at_every_read_size(w.finish(), expected);
}

// The window is not cleared between entries: a match at the start of an
// entry reaches back into what the one before left at the window's end.
TEST(Decoder, WindowCarriesOverToTheNextEntry) {
    std::string first_text(WINDOW_SIZE - 8, 'q');
    first_text += "history!";
    BitWriter w1;
    Bytes first = literal_tokens_block(first_text, w1);
    struct Case {
        const char* what;
        std::vector<Token> tokens;
    };
    const Case cases[] = {
        {"match before the entry's start", {match(8, 7), lit('.')}},
        // Only match symbols (one literal/length value), positions in 2 classes.
        {"single match symbol", {match(4, 7), match(4, 3), match(4, 5), match(4, 1)}},
        {"position 0 at index 0 repeats the window's last byte", {match(5, 0)}},
    };
    for (const Case& c : cases) {
        BitWriter w2;
        put_block(w2, c.tokens);
        Bytes d1 = w1.finish(), d2 = w2.finish();
        Bytes both = d1;
        both.insert(both.end(), d2.begin(), d2.end());
        DecodeRun r(both);
        r.set_entry(uint32_t(d1.size()), uint32_t(first.size()));
        ASSERT_TRUE(r.decode() == first) << c.what;
        Bytes history = first;
        history.resize(WINDOW_SIZE, 0);
        Bytes expected = expand(c.tokens, history);
        r.set_entry(uint32_t(d2.size()), uint32_t(expected.size()));
        EXPECT_TRUE(r.decode() == expected) << c.what << r.printed;
    }
    EXPECT_EQ(expand({match(8, 7)}, [&] { Bytes h = first; h.resize(WINDOW_SIZE, 0); return h; }()),
              bytes_of("history!"));
}

TEST(Decoder, LastMatchIsWrittenWhole) {
    std::vector<Token> t = {lit('a'), lit('b'), match(10, 1)};
    BitWriter w;
    put_block(w, t);
    Bytes data = w.finish();
    DecodeRun r(data);
    r.set_entry(uint32_t(data.size()), 5);
    EXPECT_TRUE(r.decode() == expand(t));  // 12 bytes for an original size of 5
}

// The stream is left where byte-wise input would have left it: after the
// two look-ahead bytes and the bytes whose bits were used, never past the
// entry's data; compressed_size holds the bytes not taken.
TEST(Decoder, InputStopsAfterTheBytesItNeeds) {
    struct Case {
        const char* what;
        std::string text;
        uint32_t extra;       // bytes after the stream inside the entry's data
        uint32_t cut;         // compressed_size smaller than the stream by this much
    };
    const Case cases[] = {
        {"exact", "abcabcabcab", 0, 0},
        {"slack inside the entry", "abcabcabcab", 20, 0},
        {"long text with slack", std::string(3000, 'q') + "tail" + std::string(2000, 'r'), 9, 0},
        // 'a' has the code 00: the zero bits that stand in for the cut bytes
        // decode to what they replace, and the bytes are not read.
        {"data cut short", "abcab" + std::string(60, 'a'), 0, 4},
    };
    // Every case with every read size of the decoder's input, so the data
    // also ends inside the bytes one refill loads and inside a read.
    for (uint32_t chunk : input_chunks()) {
        for (const Case& c : cases) {
            BitWriter w;
            Bytes expected = literal_tokens_block(c.text, w);
            uint64_t used = w.bits;
            Bytes data = w.finish();
            data.resize(data.size() + c.extra, 0x5A);
            uint32_t size = uint32_t(data.size()) - c.cut;
            Bytes file = data;
            for (size_t k = size; k < file.size(); k++) file[k] = 0xFF;  // would show if read
            file.push_back(0xEE);  // what the next header read would see
            DecodeRun r(file);
            decoder.input_chunk = chunk;
            r.set_entry(size, uint32_t(expected.size()));
            EXPECT_TRUE(r.decode() == expected) << c.what << ", read size " << chunk;
            uint32_t taken = std::min<uint32_t>(size, uint32_t(2 + (used + 7) / 8));
            EXPECT_EQ(ftell(r.archive), long(taken)) << c.what << ", read size " << chunk;
            EXPECT_EQ(entry.compressed_size, size - taken) << c.what << ", read size " << chunk;
        }
    }
    // A match with a 16-bit code, a 15-bit position code and 14 extra bits
    // uses 45 bits: after the last one fewer bits may stand read ahead than
    // the two look-ahead bytes hold, and the stream still ends up where the
    // byte-wise input would stand. Endings of 1 to 8 such matches meet every
    // bit alignment.
    std::vector<Token> history;
    for (int i = 0; i < 22000; i++) history.push_back(lit('a' + i % 7));
    std::vector<Token> tail = {lit('x')};
    for (int j = 0; j < 16; j++) tail.push_back(match(3 + j, j == 0 ? 0 : (1u << (j - 1)) + (1u << (j - 1)) / 3));
    for (uint32_t chunk : {INPUT_CHUNK, 5u})
    for (int ending = 1; ending <= 8; ending++) {
        std::vector<Token> last = tail;
        for (int k = 0; k < ending; k++) last.push_back(match(18, 21000 + uint32_t(k)));
        BitWriter w;
        put_block(w, history);
        put_block(w, last, Shape::Chain);
        uint64_t used = w.bits;
        Bytes data = w.finish();
        data.resize(data.size() + 5, 0x5A);
        Bytes file = data;
        file.push_back(0xEE);
        std::vector<Token> all = history;
        all.insert(all.end(), last.begin(), last.end());
        Bytes expected = expand(all);
        DecodeRun r(file);
        decoder.input_chunk = chunk;
        r.set_entry(uint32_t(data.size()), uint32_t(expected.size()));
        EXPECT_TRUE(r.decode() == expected) << ending;
        uint32_t taken = uint32_t(2 + (used + 7) / 8);
        EXPECT_EQ(ftell(r.archive), long(taken)) << ending;
        EXPECT_EQ(entry.compressed_size, uint32_t(data.size()) - taken) << ending;
    }
    // No output at all: only the two start bytes, fewer when there are fewer.
    for (uint32_t size : {0u, 1u, 2u, 5u}) {
        DecodeRun r(Bytes(8, 0));
        r.set_entry(size, 0);
        EXPECT_TRUE(r.decode().empty());
        EXPECT_EQ(ftell(r.archive), long(std::min(size, 2u))) << size;
        EXPECT_EQ(entry.compressed_size, size - std::min(size, 2u));
    }
}

TEST(Decoder, PastTheFileEndBytesReadAsFF) {
    // 256 literals of 8 bits each: code = byte, so stream bytes show through.
    std::vector<int> all(256);
    for (int i = 0; i < 256; i++) all[size_t(i)] = i;
    BitWriter w;
    w.put(10, 16);
    put_literal_lengths(w, balanced_lengths(all, LITERAL_SYMBOLS));
    // A position set of k lengths of 3 bits brings the literals onto a byte
    // boundary.
    int k = 2;
    while ((w.bits + 5 + 3 * uint64_t(k)) % 8 != 0) k++;
    std::vector<int> classes;
    for (int j = 0; j < k; j++) classes.push_back(j);
    put_small_set(w, balanced_lengths(classes, k), false);
    for (int c : {'d', 'a', 't', 'a'}) w.put(uint32_t(c), 8);
    Bytes data = w.finish();
    ASSERT_EQ(w.n, 0);
    // The entry claims 3 bytes more than the file holds, then 3 beyond it.
    for (uint32_t chunk : input_chunks()) {
        DecodeRun r(data);
        decoder.input_chunk = chunk;
        r.set_entry(uint32_t(data.size() + 3), 10);
        Bytes got = r.decode();
        Bytes expected = {'d', 'a', 't', 'a', 0xFF, 0xFF, 0xFF, 0, 0, 0};
        EXPECT_TRUE(got == expected) << chunk;
    }
}

// Streams the decoder cannot make sense of end with the table error; a
// garbled entry gets the password hint after its wait.
TEST(Decoder, InconsistentStreamsAreRefused) {
    struct Case {
        const char* what;
        void (*build)(BitWriter&);
    };
    const Case cases[] = {
        {"incomplete length-code set",
         [](BitWriter& w) {
             w.put(1, 16);
             put_small_set(w, {1, 2, 0}, true);
         }},
        {"over-subscribed set summing to twice the code space",
         [](BitWriter& w) {
             // Two 1-bit codes fill the space, a second complete set wraps
             // over them; the rest would decode if the set were taken.
             std::vector<int> l = {1, 1, 2, 2};
             for (int L = 3; L <= 16; L++) l.push_back(L);
             l.push_back(16);
             w.put(1, 16);
             put_small_set(w, l, true);
             w.put(0, 9);
             w.put('a', 9);
             w.put(0, 5);
             w.put(0, 5);
         }},
        {"length-code length above 16",
         [](BitWriter& w) {
             w.put(1, 16);
             put_small_set(w, {17, 1, 2, 2}, true);
         }},
        {"length-code single value beyond the alphabet",
         [](BitWriter& w) {
             w.put(1, 16);
             w.put(0, 5);
             w.put(25, 5);
         }},
        {"literal single value beyond the alphabet",
         [](BitWriter& w) {
             w.put(1, 16);
             put_small_set(w, length_code_lengths(), true);
             w.put(0, 9);
             w.put(511, 9);
         }},
        {"literal count above 510",
         [](BitWriter& w) {
             w.put(1, 16);
             put_small_set(w, length_code_lengths(), true);
             w.put(511, 9);
         }},
        {"zero run past the last symbol",
         [](BitWriter& w) {
             std::vector<int> lc = length_code_lengths();
             std::vector<uint32_t> codes = canonical_codes(lc);
             w.put(1, 16);
             put_small_set(w, lc, true);
             w.put(510, 9);
             for (int k = 0; k < 500; k++) w.put(codes[3], lc[3]);  // length 1 each
             w.put(codes[2], lc[2]);                                 // a run of 20 or more
             w.put(0, 9);
         }},
        {"position single value beyond the alphabet",
         [](BitWriter& w) {
             w.put(1, 16);
             put_small_set(w, length_code_lengths(), true);
             w.put(0, 9);
             w.put('a', 9);
             w.put(0, 5);
             w.put(20, 5);
         }},
        {"position length above 16",
         [](BitWriter& w) {
             w.put(1, 16);
             put_small_set(w, length_code_lengths(), true);
             w.put(0, 9);
             w.put('a', 9);
             put_small_set(w, {1, 20}, false);
         }},
        {"position beyond the window",
         [](BitWriter& w) {
             // Every symbol a match of length 3 at class 16: position 32,768.
             w.put(1, 16);
             put_small_set(w, length_code_lengths(), true);
             w.put(0, 9);
             w.put(256, 9);
             w.put(0, 5);
             w.put(16, 5);
             w.put(0, 15);
         }},
    };
    for (const Case& c : cases) {
        for (bool garbled : {false, true}) {
            BitWriter w;
            c.build(w);
            Bytes data = w.finish();
            data.resize(data.size() + 64, 0);
            DecodeRun r(data);
            r.set_entry(uint32_t(data.size()), 100);
            entry.garbled = garbled;
            r.decode();
            EXPECT_EQ(r.exit_status, 1) << c.what;
            EXPECT_EQ(r.printed, garbled ? "\nBad file data or bad password\n" : "\nBad file data\n") << c.what;
        }
    }
    entry.garbled = false;
}

TEST(Decoder, ArbitraryBytesEndCleanly) {
    // Random data must end in the table error or in some output, never in a
    // crash or an endless walk (the sanitizer build checks the accesses).
    std::mt19937 rng(99);
    for (int round = 0; round < 300; round++) {
        Bytes data(size_t(16 + rng() % 400));
        for (uint8_t& b : data) b = uint8_t(rng());
        if (round % 3 == 0) data[0] = data[1] = 0;  // small block counts
        DecodeRun r(data);
        r.set_entry(uint32_t(data.size()), uint32_t(1 + rng() % 70000));
        r.decode();
        EXPECT_TRUE(r.exit_status == -1 || r.printed == "\nBad file data\n") << round << ": " << r.printed;
    }
}

TEST(Decoder, RoundTripsThroughTheCompressor) {
    std::mt19937 rng(5);
    auto text = [&](size_t n) {
        static const char* words[] = {"archive ", "window ", "the ", "of ", "data ", "entry\n", "table ", "a "};
        std::string s;
        while (s.size() < n) s += words[rng() % 8];
        s.resize(n);
        return bytes_of(s);
    };
    struct Case {
        const char* what;
        Bytes data;
    };
    Bytes binary(70000), random(50000), mega;
    for (size_t i = 0; i < binary.size(); i++) binary[i] = uint8_t((i * i) >> 7 ^ (i % 251 == 0 ? 0xFF : 0));
    for (uint8_t& b : random) b = uint8_t(rng());
    Bytes big_text = text(600000);
    mega = big_text;
    for (size_t i = 0; mega.size() < (1u << 20); i++) mega.push_back(uint8_t(rng() % 7 == 0 ? rng() : i));
    std::vector<Case> cases = {
        {"empty", {}},
        {"one byte", {0x42}},
        {"text", text(40000)},
        {"binary", binary},
        {"all zero", Bytes(WINDOW_SIZE * 3, 0)},
        {"random", random},
        {"1 MB mixed", mega},
    };
    for (const Case& c : cases) {
        Bytes packed = compress_data(c.data);
        DecodeRun r(packed);
        r.set_entry(uint32_t(packed.size()), uint32_t(c.data.size()));
        Bytes got = r.decode();
        EXPECT_EQ(r.exit_status, -1) << c.what << r.printed;
        EXPECT_EQ(got.size(), c.data.size()) << c.what;
        EXPECT_TRUE(got == c.data) << c.what;
        // A well-formed stream needs no bytes beyond its two-byte look-ahead.
        EXPECT_EQ(entry.compressed_size, 0u) << c.what;
    }
}

TEST(Decoder, ProgressAtEachFullWindow) {
    struct Case {
        uint32_t size;
        const char* progress;
    };
    const Case cases[] = {
        {WINDOW_SIZE * 5 / 2, "   0%\b\b\b\b\b  40%\b\b\b\b\b  80%\b\b\b\b\b 100%\b\b\b\b\b"},
        {WINDOW_SIZE * 2, "   0%\b\b\b\b\b  50%\b\b\b\b\b 100%\b\b\b\b\b 100%\b\b\b\b\b"},
    };
    for (const Case& c : cases) {
        Bytes content(c.size);
        for (uint32_t i = 0; i < c.size; i++) content[i] = uint8_t(i % 253 * (i / 1000));
        Bytes packed = compress_data(content);
        DecodeRun r(packed);
        r.set_entry(uint32_t(packed.size()), c.size);
        entry.file_crc = pack_crc32(content);
        entry.file_type = TYPE_BINARY;
        options.i = false;
        r.out = tmpfile();
        output_file = r.out;
        r.capture([] { process_entry_data(); });
        EXPECT_EQ(r.printed, std::string(c.progress) + "OK   \n") << c.size;
        EXPECT_TRUE(r.written() == content) << c.size;
    }
}

namespace {

// Tokens for one entry of at least `target` bytes whose matches reach
// anywhere in the window, so that early ones read what the entries before
// left there: overlapping copies, the window's far end (the old byte just
// ahead of the output), short and long ones.
std::vector<Token> window_tokens(std::mt19937& rng, size_t target) {
    std::vector<Token> t;
    size_t produced = 0;
    while (produced < target) {
        uint32_t r = rng() % 8;
        if (r < 3) {
            t.push_back(lit(int(rng() % 256)));
            produced++;
            continue;
        }
        int length = r == 3 ? int(3 + rng() % 254) : int(3 + rng() % 14);
        uint32_t position;
        switch (rng() % 5) {
        case 0: position = rng() % 8; break;
        case 1: position = WINDOW_SIZE - 1 - rng() % 16; break;
        case 2: position = uint32_t(8 + rng() % 24); break;
        default: position = uint32_t(rng() % WINDOW_SIZE); break;
        }
        t.push_back(match(length, position));
        produced += size_t(length);
    }
    return t;
}

// The tokens as blocks of a few hundred to a few thousand symbols.
Bytes stream_of(std::mt19937& rng, const std::vector<Token>& tokens) {
    BitWriter w;
    for (size_t k = 0, b = 0; k < tokens.size(); b++) {
        size_t n = std::min(tokens.size() - k, size_t(1 + rng() % 4000));
        put_block(w, std::vector<Token>(tokens.begin() + long(k), tokens.begin() + long(k + n)),
                  b % 3 == 1 ? Shape::Chain : Shape::Balanced);
        k += n;
    }
    return w.finish();
}

}  // namespace

// Entries one after another in one archive stream, each decoded against a
// plain expansion over the window that the entries before it left: matches
// that reach back before an entry's start, copies near the window's end and
// past it, entries of less than, exactly and more than a window; read in
// every read size and scrambled, and the stream left at the next entry.
// Entries of more windows than the output holds before the history moves
// to its front are followed by ones that reach back into them.
TEST(Decoder, EntriesInARowMatchPlainExpansion) {
    std::mt19937 rng(2024);
    const size_t sizes[] = {WINDOW_SIZE + 3000, 40, 3000, WINDOW_SIZE - 5, WINDOW_SIZE, 2 * WINDOW_SIZE + 17, 1, 700,
                            vaveza::detail::OUTPUT_WINDOWS * WINDOW_SIZE + 4321, 300, vaveza::detail::OUTPUT_WINDOWS * WINDOW_SIZE, 5000,
                            (2 * vaveza::detail::OUTPUT_WINDOWS + 1) * WINDOW_SIZE - 1, 90};
    std::vector<std::vector<Token>> tokens;
    std::vector<Bytes> streams;
    for (size_t size : sizes) {
        tokens.push_back(window_tokens(rng, size));
        streams.push_back(stream_of(rng, tokens.back()));
    }
    Bytes ring(decoder.window, decoder.window + WINDOW_SIZE);
    for (uint32_t chunk : input_chunks()) {
        for (bool garbled : {false, true}) {
            Bytes all;
            for (size_t e = 0; e < streams.size(); e++) {
                Bytes data = streams[e];
                if (garbled) garble_bytes(data, "Pw9", uint8_t(e * 37));
                all.insert(all.end(), data.begin(), data.end());
            }
            DecodeRun r(all);
            decoder.input_chunk = chunk;
            options.password = "Pw9";
            long position = 0;
            for (size_t e = 0; e < streams.size(); e++) {
                Bytes expected = expand(tokens[e], ring);
                r.set_entry(uint32_t(streams[e].size()), uint32_t(expected.size()));
                entry.garbled = garbled;
                start_decryption(uint8_t(e * 37));
                Bytes got = r.decode();
                ASSERT_EQ(r.exit_status, -1) << r.printed;
                EXPECT_TRUE(got == expected) << "entry " << e << ", read size " << chunk << ", garbled " << garbled;
                position += long(streams[e].size());
                EXPECT_EQ(ftell(r.archive), position) << "entry " << e << ", read size " << chunk;
                EXPECT_EQ(entry.compressed_size, 0u);
                ring = ring_after(ring, got);
            }
            entry.garbled = false;
        }
    }
}

// A stored entry goes through the window as it is kept between entries, so
// a compressed entry after it reaches back into the stored bytes: after
// less than a window and after more (whose second part lies over the
// first), from an entry that stays in its first window and from one that
// runs on past it.
TEST(Decoder, EntryAfterAStoredOneReachesIntoIt) {
    std::mt19937 rng(77);
    for (size_t stored_size : {size_t(300), size_t(WINDOW_SIZE - 3), size_t(WINDOW_SIZE + 999)}) {
        for (size_t size : {size_t(2000), size_t(2 * WINDOW_SIZE + 100)}) {
            Bytes stored(stored_size);
            for (uint8_t& b : stored) b = uint8_t(rng());
            const std::vector<Token> tokens = window_tokens(rng, size);
            const Bytes data = stream_of(rng, tokens);
            Bytes file = stored;
            file.insert(file.end(), data.begin(), data.end());
            const Bytes ring(decoder.window, decoder.window + WINDOW_SIZE);
            DecodeRun r(file);
            r.set_entry(uint32_t(stored.size()), uint32_t(stored.size()), 0);
            entry.file_type = TYPE_BINARY;
            entry.host_os = HOST_MSDOS;
            entry.garbled = false;
            entry.file_crc = pack_crc32(stored);
            r.out = tmpfile();
            output_file = r.out;
            r.capture([] { process_entry_data(); });
            ASSERT_TRUE(r.written() == stored) << r.printed;
            const Bytes expected = expand(tokens, ring_after(ring, stored));
            r.set_entry(uint32_t(data.size()), uint32_t(expected.size()));
            EXPECT_TRUE(r.decode() == expected) << stored_size << " stored, then " << size << r.printed;
        }
    }
}

// A position set with a count but no lengths keeps the small table as the
// length-code set left it: its codes then take no bits and give the position
// classes of the length-code symbols, so the extra bits come straight after
// the literal/length code.
TEST(Decoder, EmptyPositionSetKeepsTheLengthCodeTable) {
    BitWriter w;
    w.put(10, 16);
    // Length codes: 0 ("0", a zero length), 3 ("10", length 1), 4 ("11", length 2).
    put_small_set(w, {1, 0, 0, 2, 2}, true);
    // Literal lengths: 'a' and 'b' 2, the match symbol 258 (length 5) 1.
    w.put(259, 9);
    for (int k = 0; k < 97; k++) w.put(0, 1);
    w.put(3, 2);
    w.put(3, 2);
    for (int k = 99; k < 258; k++) w.put(0, 1);
    w.put(2, 2);
    // The position set: count 1, length 0.
    w.put(1, 5);
    w.put(0, 3);
    // 'a' is 10, 'b' 11, the match 0. After the match the position lookup sees
    // 10, class 3, and its two extra bits are those same bits: position 6.
    for (int k = 0; k < 4; k++) {
        w.put(2, 2);
        w.put(3, 2);
    }
    w.put(0, 1);
    w.put(2, 2);
    w.put(3, 2);
    Bytes data = w.finish();
    for (uint32_t chunk : {INPUT_CHUNK, 1u}) {
        DecodeRun r(data);
        decoder.input_chunk = chunk;
        r.set_entry(uint32_t(data.size()), 14);
        EXPECT_TRUE(r.decode() == bytes_of("abababab" "babab" "b")) << r.printed;
    }
}

#if defined(__GLIBC__)
namespace {

struct SeenWrites {
    std::vector<size_t> counts;
    std::vector<uint32_t> compressed_left;  // entry.compressed_size at each write
};

ssize_t note_write(void* cookie, const char*, size_t n) {
    auto* seen = static_cast<SeenWrites*>(cookie);
    seen->counts.push_back(n);
    seen->compressed_left.push_back(entry.compressed_size);
    return ssize_t(n);
}

}  // namespace

// At each full window the entry's compressed_size shows what the byte-wise
// input would have taken by then (the display program reads it), whatever
// the decoder has read ahead.
TEST(Decoder, CompressedSizeAtEachWindowCountsTheBytesTaken) {
    std::vector<std::vector<Token>> blocks = random_blocks(11, 3 * WINDOW_SIZE + 5000);
    BitWriter w;
    std::vector<uint64_t> marks;
    std::vector<Token> all;
    for (const std::vector<Token>& b : blocks) {
        put_block(w, b, Shape::Balanced, -1, &marks);
        all.insert(all.end(), b.begin(), b.end());
    }
    Bytes expected = expand(all);
    Bytes data = w.finish();
    data.resize(data.size() + 40, 0);  // more than the stream needs: not all of it is taken
    uint32_t size = uint32_t(data.size());
    // The bits used when each window fills: those up to the end of the token
    // that fills it.
    std::vector<uint32_t> left_at_flush;
    size_t produced = 0;
    for (size_t k = 0; k < all.size(); k++) {
        size_t before = produced;
        produced += all[k].symbol < 256 ? 1 : size_t(all[k].symbol - 253);
        if (produced / WINDOW_SIZE > before / WINDOW_SIZE)
            left_at_flush.push_back(size - std::min<uint32_t>(size, uint32_t(2 + (marks[k] + 7) / 8)));
    }
    ASSERT_EQ(left_at_flush.size(), 3u);
    uint32_t left_at_end = size - uint32_t(2 + (w.bits + 7) / 8);
    for (uint32_t chunk : input_chunks()) {
        SeenWrites seen;
        cookie_io_functions_t io = {nullptr, note_write, nullptr, nullptr};
        FILE* f = fopencookie(&seen, "w", io);
        ASSERT_NE(f, nullptr);
        setvbuf(f, nullptr, _IONBF, 0);
        DecodeRun r(data);
        decoder.input_chunk = chunk;
        r.set_entry(size, uint32_t(expected.size()));
        output_file = f;
        crc_register = 0xFFFFFFFF;
        r.capture([] { decode_data(); });
        fclose(f);
        output_file = nullptr;
        EXPECT_EQ(~crc_register, pack_crc32(expected));
        ASSERT_EQ(seen.counts, (std::vector<size_t>{WINDOW_SIZE, WINDOW_SIZE, WINDOW_SIZE, expected.size() - 3 * WINDOW_SIZE}))
            << chunk;
        std::vector<uint32_t> want = left_at_flush;
        want.push_back(left_at_end);
        EXPECT_EQ(seen.compressed_left, want) << "read size " << chunk;
        EXPECT_EQ(ftell(r.archive), long(size - left_at_end)) << chunk;
    }
}
#endif
