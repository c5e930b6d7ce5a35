#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "archive/crc32.h"
#include "archive_test_util.h"

namespace {

uint32_t module_crc(const uint8_t* bytes, size_t count) {
    crc_register = 0xFFFFFFFF;
    crc32_update(bytes, count);
    return ~crc_register;
}

TEST(Crc32, KnownValues) {
    crc32_make_table();
    struct Case {
        const char* text;
        uint32_t crc;
    } cases[] = {
        {"", 0x00000000},
        {"a", 0xE8B7BE43},
        {"123456789", 0xCBF43926},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339},
    };
    for (const Case& c : cases)
        EXPECT_EQ(module_crc(reinterpret_cast<const uint8_t*>(c.text), std::strlen(c.text)), c.crc) << c.text;
}

TEST(Crc32, ZeroCountLeavesRegister) {
    crc32_make_table();
    crc_register = 0x12345678;
    crc32_update(nullptr, 0);
    EXPECT_EQ(crc_register, 0x12345678u);
}

// The wide loop must give the byte-wise result for every length and
// alignment, and the register must carry across calls split anywhere.
TEST(Crc32, WideLoopMatchesBytewiseAtAnyLengthAlignmentAndSplit) {
    crc32_make_table();
    std::mt19937 rng(7);
    Bytes data(300);
    for (uint8_t& b : data) b = uint8_t(rng());
    for (size_t offset = 0; offset < 8; offset++)
        for (size_t length = 0; length + offset <= 80; length++)
            ASSERT_EQ(module_crc(data.data() + offset, length), pack_crc32(data.data() + offset, length))
                << "offset " << offset << " length " << length;
    uint32_t whole = pack_crc32(data);
    for (size_t split = 0; split <= data.size(); split += 13) {
        crc_register = 0xFFFFFFFF;
        crc32_update(data.data(), split);
        crc32_update(data.data() + split, data.size() - split);
        EXPECT_EQ(~crc_register, whole) << "split " << split;
    }
}

// Long runs go through the wide path in 64-byte steps with 16-byte and
// byte-wise tails; every combination must give the byte-wise result, with
// any register carried in. Both ways: folding where the processor has it,
// and the byte tables alone, as on processors without it.
TEST(Crc32, LongRunsMatchBytewiseAtAnyLengthAlignmentAndStartRegister) {
    crc32_make_table();
    bool detected = crc32_folding;
    for (bool folding : {detected, false}) {
        SCOPED_TRACE(folding ? "folding" : "tables only");
        crc32_folding = folding;
        std::mt19937 rng(11);
        Bytes data(200000);
        for (uint8_t& b : data) b = uint8_t(rng());
        for (size_t offset = 0; offset < 16; offset += 3)
            for (size_t length = 60; length <= 400; length++)
                ASSERT_EQ(module_crc(data.data() + offset, length), pack_crc32(data.data() + offset, length))
                    << "offset " << offset << " length " << length;
        EXPECT_EQ(module_crc(data.data(), data.size()), pack_crc32(data));
        Bytes zeros(26624, 0), ones(26624, 0xFF);
        EXPECT_EQ(module_crc(zeros.data(), zeros.size()), pack_crc32(zeros));
        EXPECT_EQ(module_crc(ones.data(), ones.size()), pack_crc32(ones));
        uint32_t whole = pack_crc32(data);
        for (size_t split : {size_t(1), size_t(63), size_t(64), size_t(26624), size_t(100001)}) {
            crc_register = 0xFFFFFFFF;
            crc32_update(data.data(), split);
            crc32_update(data.data() + split, data.size() - split);
            EXPECT_EQ(~crc_register, whole) << "split " << split;
        }
    }
}

}  // namespace
