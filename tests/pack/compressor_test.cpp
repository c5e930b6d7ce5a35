#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "archive/crc32.h"
#include "archive/headers.h"
#include "decode/decoder.h"
#include "extract/extract.h"
#include "pack/compressor.h"
#include "pack/writer.h"
#include "pack/reference_decoder.h"
#include "platform/platform.h"
#include "run/run.h"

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

struct Corpus {
    const char* name;
    Bytes data;
};

std::vector<Corpus> corpora() {
    std::vector<Corpus> c;
    c.push_back({"one byte", {0x41}});
    c.push_back({"two bytes", {0x00, 0xFF}});
    c.push_back({"one byte repeated", Bytes(100000, 'z')});  // single-symbol sets
    Bytes ramp(70000);
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = uint8_t(i);
    c.push_back({"ramp", ramp});
    c.push_back({"text", words_text(300000)});
    c.push_back({"random", lcg_bytes(200000, 99)});            // > 65,535 literals: several blocks
    c.push_back({"small alphabet", lcg_bytes(50000, 5, 4)});
    // Repeats exactly at the window's reach and one byte beyond it.
    Bytes far = lcg_bytes(26624, 3);
    Bytes tail(far.begin(), far.begin() + 3000);
    far.insert(far.end(), tail.begin(), tail.end());
    far.push_back(0x55);
    far.insert(far.end(), far.begin() + 1, far.begin() + 600);
    c.push_back({"window reach", far});
    // A second block made of one match symbol at one position class: both
    // sets go in the single-symbol form and the block reads no bits at all.
    c.push_back({"long run", Bytes(1 + 256 * 65535 + 256 * 100, 'r')});
    return c;
}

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
    fflush(stdout);
    testing::internal::CaptureStdout();
    decode_data();
    testing::internal::GetCapturedStdout();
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

TEST(PackCompressor, RoundTripsThroughTheReferenceReader) {
    for (const Corpus& c : corpora()) {
        Bytes packed = compress_data(c.data);
        RefStats st;
        Bytes back;
        try {
            back = ref_decode(packed, c.data.size(), &st);
        } catch (const std::exception& e) {
            ADD_FAILURE() << c.name << ": " << e.what();
            continue;
        }
        EXPECT_TRUE(back == c.data) << c.name;
        // The decoder reads 2 bytes ahead; anything longer would leave it
        // inside the data when the next header is read.
        EXPECT_LE(packed.size(), 2 + (st.bits_used + 7) / 8) << c.name;
        EXPECT_EQ(compress_data(c.data), packed) << c.name << ": not deterministic";
        for (size_t n : st.block_symbols) EXPECT_LE(n, 65535u) << c.name;
    }
}

TEST(PackCompressor, BlocksSplitAt65535Symbols) {
    Bytes data = lcg_bytes(200000, 99);
    Bytes packed = compress_data(data);
    RefStats st;
    ref_decode(packed, data.size(), &st);
    ASSERT_GE(st.blocks, 3u);
    for (size_t i = 0; i + 1 < st.blocks; ++i) EXPECT_EQ(st.block_symbols[i], 65535u);
}

TEST(PackCompressor, EmptyInputGivesNoBytes) { EXPECT_TRUE(compress_data(Bytes()).empty()); }

TEST(PackCompressor, TextCompressesWell) {
    Bytes data = words_text(300000);
    EXPECT_LT(compress_data(data).size(), data.size() / 3);
}

TEST(PackCompressor, RoundTripsThroughTheModuleDecoder) {
    for (const Corpus& c : corpora()) {
        Bytes packed = compress_data(c.data);
        size_t left = 0;
        Bytes back = module_decode(packed, c.data.size(), &left);
        EXPECT_TRUE(back == c.data) << c.name << ": " << back.size() << " of " << c.data.size() << " bytes";
        EXPECT_EQ(~crc_register, pack_crc32(c.data)) << c.name;
        // Whatever the decoder did not need stays unread, and the stream
        // stands at most at the end of the entry's data.
        EXPECT_GE(left, 4u) << c.name;
    }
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

TEST(PackSegments, WholeEntryIsItsSegmentsJoined) {
    Bytes data = words_text(SEGMENT_SIZE + SEGMENT_SIZE / 2);
    Bytes packed = compress_data(data);
    EXPECT_EQ(packed, compress_in_pieces(data, {SEGMENT_SIZE}, DEFAULT_LEVEL));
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

TEST(PackHuffman, LengthsLimitedTo16ForASkewedDistribution) {
    // Fibonacci frequencies make an unlimited code 29 bits deep.
    std::vector<uint32_t> freq(510, 0);
    uint32_t a = 1, b = 1;
    for (int s = 0; s < 30; ++s) {
        freq[size_t(s * 7)] = a;
        uint32_t t = a + b;
        a = b;
        b = t;
    }
    std::vector<uint8_t> len = huffman_code_lengths(freq, 16);
    uint64_t space = 0;
    int longest = 0;
    for (size_t s = 0; s < len.size(); ++s) {
        EXPECT_EQ(len[s] != 0, freq[s] != 0) << s;
        if (len[s]) space += uint64_t(1) << (16 - len[s]);
        longest = std::max(longest, int(len[s]));
    }
    EXPECT_EQ(longest, 16);
    EXPECT_EQ(space, 65536u);
    // More frequent symbols never get longer codes.
    for (int s = 1; s < 30; ++s) EXPECT_LE(len[size_t(s * 7)], len[size_t((s - 1) * 7)]);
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
