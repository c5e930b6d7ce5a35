#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>
#include <thread>

#include "archive/crc32.h"
#include "archive/headers.h"
#include "decode/decoder.h"
#include "extract/extract.h"
#include "pack/block_coder.h"
#include "pack/block_split.h"
#include "pack/compressor.h"
#include "pack/huffman.h"
#include "pack/match_finder.h"
#include "pack/parsers.h"
#include "pack/writer.h"
#include "pack/reference_decoder.h"
#include "platform/platform.h"
#include "run/run.h"
#include "support/test_support.h"

namespace {

Bytes lcg_bytes(size_t n, uint32_t seed, int mod = 256) {
    Bytes b(n);
    for (auto& x : b) {
        seed = seed * 1103515245u + 12345u;
        x = uint8_t((seed >> 16) % uint32_t(mod));
    }
    return b;
}

Bytes words_text(size_t n) {
    static const char* const words[] = {"the ", "archive ", "module ", "entry ", "window ", "of ", "and ",
                                        "header ", "data ", "a ", "compressed ", "stored ", "\n", "name, "};
    std::string s;
    uint32_t x = 7;
    while (s.size() < n) {
        x = x * 1103515245u + 12345u;
        s += words[(x >> 16) % 14];
    }
    s.resize(n);
    return Bytes(s.begin(), s.end());
}

// The corpora the level tests run over, each built only when its case runs.
// Each corpus is a test of its own, and a slow one a test per level, so that
// they run in parallel.
struct Corpus {
    const char* name;  // also the test's name: letters and digits only
    Bytes (*make)();
    bool slow = false;
};

Bytes ramp_bytes() {
    Bytes ramp(70000);
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = uint8_t(i);
    return ramp;
}

// Repeats exactly at the window's reach and one byte beyond it.
Bytes window_reach() {
    Bytes far = lcg_bytes(26624, 3);
    Bytes tail(far.begin(), far.begin() + 3000);
    far.insert(far.end(), tail.begin(), tail.end());
    far.push_back(0x55);
    far.insert(far.end(), far.begin() + 1, far.begin() + 600);
    return far;
}

// Matches of every length up to the longest, near and far.
Bytes match_lengths() {
    Bytes lengths = lcg_bytes(2000, 11);
    for (size_t len = 3; len <= 300; len += 7) {
        size_t from = lengths.size() - std::min(lengths.size(), 40 * len + 1);
        lengths.insert(lengths.end(), lengths.begin() + ptrdiff_t(from), lengths.begin() + ptrdiff_t(from + len));
        lengths.push_back(uint8_t(len));
    }
    return lengths;
}

// Prefixes of one string, longest farthest back, then the whole string:
// its start finds a longer match at every step back along the chain.
Bytes growing_matches() {
    Bytes prefix = lcg_bytes(80, 21);
    Bytes growing;
    for (size_t k = 70; k >= 3; --k) {
        growing.insert(growing.end(), prefix.begin(), prefix.begin() + ptrdiff_t(k));
        Bytes gap = lcg_bytes(5, uint32_t(k) + 1000);
        growing.insert(growing.end(), gap.begin(), gap.end());
    }
    growing.insert(growing.end(), prefix.begin(), prefix.end());
    return growing;
}

// Text and noise in turns of a few hundred bytes: many short blocks.
Bytes turns() {
    Bytes turns;
    for (uint32_t k = 0; k < 200; ++k) {
        Bytes piece = k % 2 ? lcg_bytes(300, k) : words_text(700);
        turns.insert(turns.end(), piece.begin(), piece.end());
    }
    return turns;
}

// Across a segment border, with repeats that reach back over it.
Bytes segment_border() {
    Bytes border = words_text(SEGMENT_SIZE - 5000);
    Bytes after = lcg_bytes(20000, 8);
    border.insert(border.end(), after.begin(), after.end());
    border.insert(border.end(), after.begin(), after.end());
    return border;
}

const Corpus corpora[] = {
    {"OneByte", [] { return Bytes{0x41}; }},
    {"TwoBytes", [] { return Bytes{0x00, 0xFF}; }},
    {"OneByteRepeated", [] { return Bytes(100000, 'z'); }},  // single-symbol sets
    {"Ramp", ramp_bytes},
    {"Text", [] { return words_text(300000); }},
    {"Random", [] { return lcg_bytes(200000, 99); }},  // > 65,535 literals: several blocks
    {"SmallAlphabet", [] { return lcg_bytes(50000, 5, 4); }},
    {"WindowReach", window_reach},
    // A second block made of one match symbol at one position class: both
    // sets go in the single-symbol form and the block reads no bits at all.
    {"LongRun", [] { return Bytes(1 + 256 * 65535 + 256 * 100, 'r'); }, true},
    {"MatchLengths", match_lengths},
    {"GrowingMatches", growing_matches},
    {"Turns", turns},
    {"SegmentBorder", segment_border, true},
};

// The module's decoder, run on compressed bytes in a scratch stream.
Bytes module_decode(const Bytes& packed, size_t original_size, size_t* left_in_stream) {
    crc32_make_table();
    FILE* in = tmpfile();
    FILE* out = tmpfile();
    fwrite(packed.data(), 1, packed.size(), in);
    fputs("TAIL", in);
    rewind(in);
    run.archive = in;
    memset(&entry, 0, sizeof entry);
    entry.method = 1;
    entry.file_type = 0;
    entry.compressed_size = uint32_t(packed.size());
    entry.original_size = uint32_t(original_size);
    output_file = out;
    crc_register = 0xFFFFFFFF;
    {
        StdoutCapture quiet;  // the progress field
        decode_data();
    }
    fflush(out);
    long end = ftell(in);
    *left_in_stream = size_t(long(packed.size()) + 4 - end);
    output_file = nullptr;
    Bytes got(size_t(ftell(out)));
    rewind(out);
    if (!got.empty() && fread(got.data(), 1, got.size(), out) != got.size()) got.clear();
    fclose(in);
    fclose(out);
    return got;
}

struct LevelCase {
    size_t corpus;
    int first_level, last_level;
};

void PrintTo(const LevelCase& c, std::ostream* os) {
    *os << corpora[c.corpus].name << " levels " << c.first_level << " to " << c.last_level;
}

std::vector<LevelCase> level_cases() {
    std::vector<LevelCase> cases;
    for (size_t c = 0; c < std::size(corpora); ++c) {
        if (!corpora[c].slow) {
            cases.push_back({c, 1, 9});
            continue;
        }
        for (int level = 1; level <= 9; ++level) cases.push_back({c, level, level});
    }
    return cases;
}

// Every corpus at every level, read back by the reference reader and by the
// module's decoder from one compression.
class PackCompressorLevel : public testing::TestWithParam<LevelCase> {};

TEST_P(PackCompressorLevel, RoundTripsThroughTheReferenceReaderAndTheModuleDecoder) {
    const LevelCase& lc = GetParam();
    const Bytes data = corpora[lc.corpus].make();
    for (int level = lc.first_level; level <= lc.last_level; ++level) {
        SCOPED_TRACE("level " + std::to_string(level));
        Bytes packed = compress_data(data, level);
        RefStats st;
        Bytes back;
        try {
            back = ref_decode(packed, data.size(), &st);
            EXPECT_TRUE(back == data) << "reference reader";
            // The decoder reads 2 bytes ahead; anything longer would leave it
            // inside the data when the next header is read.
            EXPECT_LE(packed.size(), 2 + (st.bits_used + 7) / 8);
            for (size_t n : st.block_symbols) EXPECT_LE(n, 65535u);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "reference reader: " << e.what();
        }
        EXPECT_EQ(compress_data(data, level), packed) << "not deterministic";

        size_t left = 0;
        back = module_decode(packed, data.size(), &left);
        EXPECT_TRUE(back == data) << "module decoder: " << back.size() << " of " << data.size() << " bytes";
        EXPECT_EQ(~crc_register, pack_crc32(data));
        // Whatever the decoder did not need stays unread, and the stream
        // stands at most at the end of the entry's data.
        EXPECT_GE(left, 4u);
    }
}

INSTANTIATE_TEST_SUITE_P(Corpora, PackCompressorLevel, testing::ValuesIn(level_cases()),
                         [](const testing::TestParamInfo<LevelCase>& case_info) {
                             const LevelCase& lc = case_info.param;
                             std::string name = corpora[lc.corpus].name;
                             if (lc.first_level == lc.last_level) return name + "Level" + std::to_string(lc.first_level);
                             return name + "Levels" + std::to_string(lc.first_level) + "To" +
                                    std::to_string(lc.last_level);
                         });

// The chain finder against a search of the whole window: with chains long
// enough to hold every link, it must find the longest match that pays for
// its position, at the nearest distance among equals, never one past the
// window or the end. A match of
// three comes only from the 3-byte table, whose buckets other prefixes may
// take, so there it may find nothing (but never a wrong one).
TEST(PackMatchFinder, FindsTheLongestPayingNearestMatchInTheWindow) {
    using namespace vaveza::pack;
    // Noise with a copy at the window's full reach and one a byte past it.
    Bytes edge = lcg_bytes(window_size + 300, 77);
    std::copy_n(edge.begin(), 64, edge.begin() + ptrdiff_t(window_size));
    std::copy_n(edge.begin() + 99, 64, edge.begin() + ptrdiff_t(window_size) + 100);
    const struct {
        const char* name;
        Bytes data;
        size_t every_from;  // each position from here on is looked at, before it every 31st
    } cases[] = {
        {"SmallAlphabet", lcg_bytes(60000, 5, 4), 60000},
        {"Text", words_text(60000), 60000},
        {"WindowEdge", edge, window_size - 8},
        {"Runs", [] {
             Bytes r = lcg_bytes(60000, 9, 3);
             for (size_t k = 0; k < r.size(); k += 700) std::fill_n(r.begin() + ptrdiff_t(k), std::min<size_t>(300, r.size() - k), uint8_t('z'));
             return r;
         }(), 60000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint8_t* d = c.data.data();
        MatchFinder f;
        finder_init(f, d, c.data.size());
        for (size_t i = 0; i < c.data.size(); ++i) {
            const Links links = insert_position(f, i);
            // Also each of the last few, where matches are cut short.
            if (i % 31 != 0 && i < c.every_from && i + 8 < c.data.size()) continue;
            for (int best : {0, 5}) {
                int dist = 0;
                const int len = longest_match(f, i, links, best, 1 << 20, int(max_match), &dist);
                const size_t max_len = std::min<size_t>(max_match, c.data.size() - i);
                // Nearest first, the first longer than `best`, then each
                // longer one whose length pays for its farther position
                // class (any, over one of three).
                size_t want = 0, want_dist = 0;
                for (size_t back = 1; back <= std::min<size_t>(i, window_size); ++back) {
                    size_t n = 0;
                    while (n < max_len && d[i - back + n] == d[i + n]) ++n;
                    if (n <= size_t(std::max(best, 2)) || n <= want) continue;
                    if (want > size_t(min_match) &&
                        4 * int(n - want) <= position_class(uint32_t(back - 1)) - position_class(uint32_t(want_dist - 1)))
                        continue;
                    want = n, want_dist = back;
                }
                if (want <= size_t(std::max(best, 2))) want = 0;
                if (want == min_match && len == 0) continue;
                ASSERT_EQ(size_t(len), want) << "at " << i << ", best " << best;
                if (len) {
                    ASSERT_EQ(size_t(dist), want_dist) << "at " << i << ", best " << best;
                }
            }
        }
    }
}

TEST(PackCompressor, BlocksEndWhereTheDataChanges) {
    // Text, noise, text: the noise goes in blocks of its own, and blocks
    // never hold more than 65,535 symbols.
    Bytes data = words_text(100000);
    Bytes noise = lcg_bytes(150000, 99);
    data.insert(data.end(), noise.begin(), noise.end());
    Bytes more = words_text(100000);
    data.insert(data.end(), more.begin(), more.end());
    for (int level : {1, 6, 9}) {
        Bytes packed = compress_data(data, level);
        RefStats st;
        ASSERT_TRUE(ref_decode(packed, data.size(), &st) == data) << level;
        EXPECT_GE(st.blocks, 4u) << level;
        for (size_t n : st.block_symbols) EXPECT_LE(n, 65535u) << level;
        // Within half a percent of the three parts compressed on their own.
        size_t parts = compress_data(noise, level).size() + 2 * compress_data(more, level).size();
        EXPECT_LE(packed.size(), parts + parts / 200) << level;
    }
}

TEST(PackCompressor, IncompressibleDataCostsAFewBytesPerBlock) {
    Bytes noise = lcg_bytes(400000, 7);
    for (int level = 1; level <= 9; ++level) {
        Bytes packed = compress_data(noise, level);
        EXPECT_LE(packed.size(), noise.size() + 8 * (noise.size() / 60000 + 1)) << level;
        size_t left = 0;
        EXPECT_TRUE(module_decode(packed, noise.size(), &left) == noise) << level;
    }
}

// Noise repeated: every copy after the first is matches, also where the
// first was one long run of literals and the repeat's period is odd.
TEST(PackCompressor, RepeatsAfterLongLiteralRunsAreFound) {
    for (size_t period : {1001u, 5000u, 20001u}) {
        const Bytes block = lcg_bytes(period, 11);
        Bytes data;
        for (int k = 0; k < 6; ++k) data.insert(data.end(), block.begin(), block.end());
        for (int level : {1, 2, 3, 4, 6}) {
            const Bytes packed = compress_data(data, level);
            EXPECT_LT(packed.size(), period + period / 8) << "period " << period << ", level " << level;
            size_t left = 0;
            EXPECT_TRUE(module_decode(packed, data.size(), &left) == data) << "period " << period << ", level " << level;
        }
    }
}

TEST(PackCompressor, EmptyInputGivesNoBytes) { EXPECT_TRUE(compress_data(Bytes()).empty()); }

TEST(PackCompressor, TextCompressesWell) {
    Bytes data = words_text(300000);
    EXPECT_LT(compress_data(data).size(), data.size() / 3);
}

TEST(PackCompressor, HigherLevelsAreNoLarger) {
    Bytes data = words_text(300000);
    Bytes bin = lcg_bytes(100000, 3, 16);
    data.insert(data.end(), bin.begin(), bin.end());
    EXPECT_LE(compress_data(data, 9).size(), compress_data(data, 6).size());
    EXPECT_LE(compress_data(data, 6).size(), compress_data(data, 1).size());
}

// An entry cut at the given offsets, each piece compressed with the bytes
// before it as history and the bits joined in order.
Bytes compress_in_pieces(const Bytes& data, const std::vector<size_t>& cuts, int level) {
    Bytes stream;
    uint64_t bits = 0;
    size_t from = 0;
    for (size_t k = 0; k <= cuts.size(); ++k) {
        size_t to = k < cuts.size() ? cuts[k] : data.size();
        CompressedSegment s = compress_segment(data.data() + from, to - from, from, level);
        EXPECT_EQ(s.bytes.size(), (s.bit_count + 7) / 8);
        append_segment(stream, bits, s);
        EXPECT_EQ(stream.size(), (bits + 7) / 8);
        from = to;
    }
    return stream;
}

TEST(PackSegments, PiecesWithHistoryDecodeAsOneEntry) {
    // The second half repeats the first, so matches reach back across every cut.
    Bytes text = words_text(40000);
    Bytes data = text;
    data.insert(data.end(), text.begin(), text.end());
    Bytes noise = lcg_bytes(5000, 17);
    data.insert(data.end(), noise.begin(), noise.end());
    data.insert(data.end(), noise.begin(), noise.end());
    const std::vector<std::vector<size_t>> cut_sets = {
        {}, {1}, {40000}, {3, 4, 5, 26627, 40001}, {1000, 60000, 85000}, {data.size() - 1}};
    for (const auto& cuts : cut_sets) {
        Bytes packed = compress_in_pieces(data, cuts, DEFAULT_LEVEL);
        std::string what = "cuts:";
        for (size_t c : cuts) {
            what += ' ';
            what += std::to_string(c);
        }
        try {
            EXPECT_TRUE(ref_decode(packed, data.size()) == data) << what;
        } catch (const std::exception& e) {
            ADD_FAILURE() << what << ": " << e.what();
        }
        size_t left = 0;
        EXPECT_TRUE(module_decode(packed, data.size(), &left) == data) << what;
        // History is used: the repeated halves cost little even across the cuts.
        EXPECT_LT(packed.size(), data.size() / 3) << what;
    }
}

TEST(PackSegments, AppendJoinsTheBitsAtEveryOffset) {
    // Segments of every bit count from 1 to 80 (so every offset in a byte,
    // short and long runs) joined one after another: the stream must hold
    // exactly their bits in order, high bits first, and zeros after.
    std::vector<uint8_t> stream;
    uint64_t bits = 0;
    std::vector<bool> want;
    uint32_t seed = 99;
    for (uint64_t count = 1; count <= 80; ++count) {
        CompressedSegment s;
        s.bit_count = count;
        s.bytes.assign(size_t((count + 7) / 8), 0);
        for (uint64_t i = 0; i < count; ++i) {
            seed = seed * 1103515245u + 12345u;
            const bool bit = (seed >> 16) & 1;
            if (bit) s.bytes[size_t(i / 8)] = uint8_t(s.bytes[size_t(i / 8)] | (0x80 >> (i % 8)));
            want.push_back(bit);
        }
        append_segment(stream, bits, s);
        ASSERT_EQ(bits, want.size());
        ASSERT_EQ(stream.size(), (bits + 7) / 8);
    }
    for (size_t i = 0; i < stream.size() * 8; ++i)
        EXPECT_EQ(bool((stream[i / 8] >> (7 - i % 8)) & 1), i < want.size() && want[i]) << "bit " << i;
}

TEST(PackSegments, WholeEntryIsItsSegmentsJoined) {
    Bytes data = words_text(SEGMENT_SIZE + SEGMENT_SIZE / 2);
    Bytes packed = compress_data(data);
    EXPECT_EQ(packed, compress_in_pieces(data, {SEGMENT_SIZE}, DEFAULT_LEVEL));
    // One call over more than a segment cuts it the same way.
    CompressedSegment whole = compress_segment(data.data(), data.size(), 0, DEFAULT_LEVEL);
    EXPECT_EQ(whole.bytes, packed);
    size_t left = 0;
    EXPECT_TRUE(module_decode(packed, data.size(), &left) == data);
}

TEST(PackSegments, SameBytesFromManyThreadsAtOnce) {
    Bytes data = words_text(200000);
    Bytes noise = lcg_bytes(30000, 4);
    data.insert(data.end(), noise.begin(), noise.end());
    const size_t history = 26624;
    const CompressedSegment alone = compress_segment(data.data() + history, data.size() - history, history, DEFAULT_LEVEL);
    std::vector<CompressedSegment> got(6);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < got.size(); ++t)
        threads.emplace_back([&, t] { got[t] = compress_segment(data.data() + history, data.size() - history, history, DEFAULT_LEVEL); });
    for (std::thread& t : threads) t.join();
    for (const CompressedSegment& g : got) {
        EXPECT_EQ(g.bit_count, alone.bit_count);
        EXPECT_TRUE(g.bytes == alone.bytes);
    }
}

TEST(PackHuffman, LengthsLimitedForASkewedDistribution) {
    // Fibonacci frequencies make an unlimited code 29 bits deep.
    std::vector<uint32_t> freq(510, 0);
    uint32_t a = 1, b = 1;
    for (int s = 0; s < 30; ++s) {
        freq[size_t(s * 7)] = a;
        uint32_t t = a + b;
        a = b;
        b = t;
    }
    // One shape folded to each limit in turn, deepest first and back again:
    // every fold starts from the unlimited tree, whatever was folded before.
    const vaveza::pack::CodeShape shape(freq);
    EXPECT_EQ(shape.deepest(), 29);
    for (int limit : {16, 12, 5, 9, 16}) {
        std::vector<uint8_t> len = shape.lengths(limit);
        EXPECT_EQ(len, huffman_code_lengths(freq, limit)) << limit;
        EXPECT_EQ(shape.bits(freq, limit), vaveza::pack::data_bits(freq, len)) << limit;
        uint64_t space = 0;
        int longest = 0;
        for (size_t s = 0; s < len.size(); ++s) {
            EXPECT_EQ(len[s] != 0, freq[s] != 0) << s;
            if (len[s]) space += uint64_t(1) << (16 - len[s]);
            longest = std::max(longest, int(len[s]));
        }
        EXPECT_EQ(longest, limit);
        EXPECT_EQ(space, 65536u) << limit;
        // More frequent symbols never get longer codes.
        for (int s = 1; s < 30; ++s) EXPECT_LE(len[size_t(s * 7)], len[size_t((s - 1) * 7)]);
    }
}

TEST(PackHuffman, SmallCases) {
    EXPECT_EQ(huffman_code_lengths({0, 5, 0}), (std::vector<uint8_t>{0, 1, 0}));
    EXPECT_EQ(huffman_code_lengths({3, 3}), (std::vector<uint8_t>{1, 1}));
    EXPECT_EQ(huffman_code_lengths({1, 1, 2, 4}), (std::vector<uint8_t>{3, 3, 2, 1}));
    // 19 symbols with a limit of 4 cannot fit in 16 codes; the limit gives way.
    std::vector<uint32_t> many(19, 1);
    std::vector<uint8_t> len = huffman_code_lengths(many, 4);
    uint64_t space = 0;
    for (uint8_t l : len) space += uint64_t(1) << (16 - l);
    EXPECT_EQ(space, 65536u);
}

TEST(PackBlockSplit, CountsGivenWithTheSplitAreTheBlocksOwn) {
    // Text, noise, text: boundaries move while they are refined, and each
    // block's counts must move with them. A plan from the counts is the plan
    // from the symbols.
    Bytes data = words_text(120000);
    Bytes noise = lcg_bytes(90000, 5, 64);
    data.insert(data.end(), noise.begin(), noise.end());
    Bytes more = words_text(150000);
    data.insert(data.end(), more.begin(), more.end());
    vaveza::pack::ParseSpace space;
    for (int level = 1; level <= 9; ++level) {
        const vaveza::pack::LevelParams& lp = vaveza::pack::level_params[level];
        if (lp.parser == 2) continue;   // blocks chosen by exact size there: no counts
        const std::span<const vaveza::pack::Symbol> syms = vaveza::pack::parse_segment(space, data.data(), 0, data.size(), lp);
        std::vector<vaveza::pack::BlockCounts> counts;
        std::vector<vaveza::pack::BlockCode> codes;
        const std::vector<size_t> sizes = vaveza::pack::choose_blocks(syms, lp, codes, &counts);
        ASSERT_TRUE(codes.empty()) << level;
        ASSERT_EQ(counts.size(), sizes.size()) << level;
        ASSERT_GE(sizes.size(), 3u) << level;
        size_t at = 0;
        for (size_t k = 0; k < sizes.size(); ++k) {
            std::vector<uint32_t> own(vaveza::pack::literal_symbols + vaveza::pack::position_symbols, 0);
            for (size_t i = at; i < at + sizes[k]; ++i) {
                ++own[syms[i].code];
                if (syms[i].code >= 256) ++own[size_t(vaveza::pack::literal_symbols + vaveza::pack::position_class(syms[i].position))];
            }
            EXPECT_EQ(counts[k], own) << level << " block " << k;
            const vaveza::pack::BlockCode from_counts = vaveza::pack::plan_counted_block(counts[k].data(), lp.limits);
            const vaveza::pack::BlockCode from_symbols = vaveza::pack::plan_block(syms.data() + at, sizes[k], lp.limits);
            EXPECT_EQ(from_counts.bits, from_symbols.bits) << level << " block " << k;
            EXPECT_EQ(from_counts.covered, from_symbols.covered) << level << " block " << k;
            EXPECT_EQ(from_counts.lit_len, from_symbols.lit_len) << level << " block " << k;
            at += sizes[k];
        }
        EXPECT_EQ(at, syms.size()) << level;
    }
}

TEST(PackBlockSplit, NearlyLiteralsBelowOneMatchIn16) {
    // The count stops early once the matches are too many: where they
    // stand must not change the answer, nor where the threshold falls.
    struct Case {
        size_t symbols, matches;
        bool expect;
    };
    const Case cases[] = {
        {0, 0, false}, {1, 0, true}, {15, 0, true}, {16, 1, false}, {17, 1, true},
        {32, 1, true}, {32, 2, false}, {1000, 62, true}, {1000, 63, false}, {5000, 312, true}, {5000, 313, false},
    };
    for (const Case& c : cases)
        for (bool first : {true, false}) {
            std::vector<vaveza::pack::Symbol> syms(c.symbols, vaveza::pack::literal_symbol('a'));
            for (size_t k = 0; k < c.matches; ++k) syms[first ? k : c.symbols - 1 - k] = vaveza::pack::match_symbol(3, 1);
            EXPECT_EQ(vaveza::pack::nearly_literals(syms), c.expect) << c.symbols << " " << c.matches << " " << first;
        }
}

TEST(PackBlockSplit, FewestBlockBitsIsBelowEveryPlan) {
    // The bound lets joins go untried: above a plan, a join that pays would
    // be missed. Blocks of every kind, and each pair of neighbours joined.
    struct Case {
        const char* name;
        Bytes data;
    };
    Bytes mixed = words_text(60000);
    const Bytes noise = lcg_bytes(50000, 5, 64);
    mixed.insert(mixed.end(), noise.begin(), noise.end());
    const Case cases[] = {
        {"text and noise", mixed},
        {"random", lcg_bytes(70000, 99)},
        {"two symbols", lcg_bytes(30000, 3, 2)},
        {"one byte repeated", Bytes(40000, 'z')},   // one literal, one length, one position class
        {"one byte", Bytes{0x41}},
    };
    vaveza::pack::ParseSpace space;
    const vaveza::pack::LevelParams& lp = vaveza::pack::level_params[9];
    for (const Case& c : cases) {
        const std::span<const vaveza::pack::Symbol> syms = vaveza::pack::parse_segment(space, c.data.data(), 0, c.data.size(), lp);
        std::vector<vaveza::pack::BlockCounts> counts;
        const std::vector<size_t> sizes = vaveza::pack::split_blocks(syms, 1024, 64, &counts);
        std::vector<vaveza::pack::BlockCounts> blocks = counts;
        for (size_t k = 0; k + 1 < counts.size(); ++k) {
            if (sizes[k] + sizes[k + 1] > vaveza::pack::max_block_symbols) continue;
            vaveza::pack::BlockCounts both = counts[k];
            for (size_t s = 0; s < both.size(); ++s) both[s] += counts[k + 1][s];
            blocks.push_back(both);
        }
        for (const vaveza::pack::BlockCounts& h : blocks) {
            const vaveza::pack::BlockCode plan = vaveza::pack::plan_counted_block(h.data(), lp.limits);
            const uint64_t bits = std::min(plan.bits, vaveza::pack::literal_block_bits(plan.covered));
            EXPECT_LT(vaveza::pack::fewest_block_bits(h), double(bits)) << c.name;
        }
    }
}

TEST(PackEntries, RandomDataIsStoredWhenCompressionDoesNotHelp) {
    Bytes noise = lcg_bytes(5000, 1);
    PackEntry e = make_best_entry("NOISE.BIN", noise);
    EXPECT_EQ(e.header.method, 0);
    EXPECT_EQ(e.data, noise);
    Bytes text = words_text(5000);
    PackEntry t = make_best_entry("TEXT.TXT", text);
    EXPECT_EQ(t.header.method, 1);
    EXPECT_LT(t.data.size(), text.size());
    EXPECT_EQ(t.header.compressed_size, t.data.size());
    EXPECT_EQ(t.header.original_size, text.size());
    EXPECT_EQ(t.header.file_crc, pack_crc32(text));
}

}  // namespace

TEST(PackBlockCoder, RunsOfTheLongestLiteralCodesRoundTrip) {
    // Literals share a flush four at a time where no literal code is longer
    // than 14 bits, three where one is: Fibonacci counts make the deepest
    // code one bit shorter than the literals used, and the rarest, whose
    // codes are the longest, stand together at both ends of the block.
    using namespace vaveza::pack;
    for (int deepest : {13, 14, 15, 16}) {
        std::vector<uint32_t> count(size_t(deepest + 1));
        count[0] = count[1] = 1;
        for (size_t c = 2; c < count.size(); ++c) count[c] = count[c - 1] + count[c - 2];
        Bytes expect;
        for (size_t c = 0; c < count.size(); ++c) expect.insert(expect.end(), count[c], uint8_t('a' + c));
        const Bytes rising = expect;
        expect.insert(expect.end(), rising.rbegin(), rising.rend());
        std::vector<Symbol> syms;
        for (uint8_t b : expect) syms.push_back(literal_symbol(b));
        BlockCode plan = plan_block(syms.data(), syms.size(), 0);
        ASSERT_EQ(*std::max_element(plan.lit_len.begin(), plan.lit_len.end()), deepest);
        BitSink s;
        put_block(s, syms.data(), syms.size(), plan);
        finish_bits(s);
        const Bytes out(s.out.begin(), s.out.begin() + ptrdiff_t(s.used));
        EXPECT_EQ(ref_decode(out, expect.size()), expect) << deepest;
    }
}

TEST(PackBlockCoder, DeepPositionCodeWithManyExtraBitsRoundTrips) {
    // Position classes counted as Fibonacci numbers, the farthest the rarest,
    // give that class a code 14 bits or more deep; with its 14 extra bits
    // (all ones, the class's last position) a match needs 30 bits or more.
    using namespace vaveza::pack;
    Bytes expect = lcg_bytes(window_size, 3);
    std::vector<Symbol> syms;
    for (uint8_t b : expect) syms.push_back(literal_symbol(b));
    uint32_t count[16];
    count[15] = 1;
    count[14] = 1;
    for (int c = 13; c >= 0; --c) count[c] = count[c + 1] + count[c + 2];
    for (int c = 0; c < 16; ++c) {
        const uint32_t position = c == 15 ? uint32_t(window_size - 1) : (1u << c) - 1;
        for (uint32_t k = 0; k < count[c]; ++k) {
            syms.push_back(match_symbol(4, int(position + 1)));
            for (int j = 0; j < 4; ++j) expect.push_back(expect[expect.size() - position - 1]);
        }
    }
    BlockCode plan = plan_block(syms.data(), syms.size(), 0);
    ASSERT_GE(plan.pos_len[15], 14);
    BitSink s;
    put_block(s, syms.data(), syms.size(), plan);
    finish_bits(s);
    const Bytes out(s.out.begin(), s.out.begin() + ptrdiff_t(s.used));
    EXPECT_EQ(ref_decode(out, expect.size()), expect);
}
