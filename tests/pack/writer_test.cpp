/*
 * Checks the bytes of headers, archives and self-extracting files against layouts worked out by
 * hand. The tests build a header record, pass it to the writer and read numbers back from the
 * resulting bytes at computed offsets, so a wrong size or byte order shows up directly. The CRC
 * tests compare pack_crc32 with a known value and a bitwise computation, which lets the layout
 * tests use it as their yardstick. The remaining tests cover the image end, password garbling and
 * DOS time stamps.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <functional>

#include "pack/writer.h"

namespace {

// Reads low byte first and does not check bounds: at + 3 must lie inside b. The casts come before
// the shifts so that a top byte of 0x80 or more is not shifted into the sign bit of an int.
uint32_t le32(const Bytes& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
uint16_t le16(const Bytes& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The numeric fields differ in every byte, so two swapped fields or a reversed byte order cannot
// pass unnoticed.
PackHeader sample_header() {
    PackHeader h;
    h.first_header_size = 32;
    h.archiver_version = 0x11;
    h.min_version = 0x22;
    h.host_os = 0x33;
    h.flags = 0x44;
    h.method = 0x55;
    h.file_type = 0x66;
    h.garble_modifier = 0x77;
    h.stamp = 0x01020304;
    h.compressed_size = 0x05060708;
    h.original_size = 0x090A0B0C;
    h.file_crc = 0x0D0E0F10;
    h.entry_name_position = 0x1112;
    h.attributes = 0x1314;
    h.extra_fixed = {0xAA};  // one byte short of first_header_size: a zero follows
    h.name = "DIR\\NAME.TXT";
    h.comment = "note";
    return h;
}

TEST(PackCrc, PublishedCheckValue) {
    EXPECT_EQ(pack_crc32(text("123456789")), 0xCBF43926u);
    EXPECT_EQ(pack_crc32(Bytes()), 0u);
}

// The eight-byte steps against a bit-at-a-time CRC, over runs cut at every
// alignment, continued piece by piece.
TEST(PackCrc, ContinuedInPiecesEqualsBitwise) {
    Bytes data(4099);
    uint32_t x = 7;
    // A fixed seed gives the same data on every run; the top byte is taken because the low bits of
    // such a generator repeat after short periods.
    for (auto& b : data) b = uint8_t((x = x * 1103515245u + 12345u) >> 24);
    uint32_t reg = 0xFFFFFFFFu;
    for (uint8_t b : data) {
        reg ^= b;
        for (int k = 0; k < 8; ++k) reg = (reg & 1) ? (reg >> 1) ^ 0xEDB88320u : reg >> 1;
    }
    const uint32_t expected = ~reg;
    // Sizes 7 and 9 move the start of successive pieces through the alignments, while 8 keeps it
    // steady. 1000 leaves a last piece of 99 bytes, and 4099 takes the data in one call.
    for (size_t piece : {1, 3, 7, 8, 9, 15, 1000, 4099}) {
        uint32_t crc = 0;
        for (size_t at = 0; at < data.size(); at += piece)
            crc = pack_crc32_update(crc, data.data() + at, std::min(piece, data.size() - at));
        EXPECT_EQ(crc, expected) << piece;
    }
}

TEST(PackHeaderLayout, EveryFieldAtItsOffset) {
    PackHeader h = sample_header();
    h.extended_headers = {Bytes{1, 2, 3, 4, 5}, Bytes(0x1000, 7)};
    Bytes b = write_basic_header(h);

    // With a 12-character name and a 4-character comment, n is 32 + 13 + 5 = 50.
    const size_t n = 32 + h.name.size() + 1 + h.comment.size() + 1;
    // Marker and size word take 4 bytes, then come the n bytes and their CRC. An extended header
    // adds a size word, its data and a CRC; a zero size word ends the list. A failed size stops
    // the test here, before the reads below could run past the buffer.
    ASSERT_EQ(b.size(), 4 + n + 4 + (2 + 5 + 4) + (2 + 0x1000 + 4) + 2);
    EXPECT_EQ(b[0], 0x60);
    EXPECT_EQ(b[1], 0xEA);
    EXPECT_EQ(le16(b, 2), n);
    const Bytes fixed = {32, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 4, 3, 2, 1, 8, 7, 6, 5,
                         0x0C, 0x0B, 0x0A, 0x09, 0x10, 0x0F, 0x0E, 0x0D, 0x12, 0x11, 0x14, 0x13, 0xAA, 0x00};
    EXPECT_EQ(Bytes(b.begin() + 4, b.begin() + 34), fixed);
    // The name starts at 4 + 32 = 36. The explicit length 18 keeps the embedded NULs, at which a
    // plain C string would end.
    EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 36 + long(n) - 32), std::string("DIR\\NAME.TXT\0note\0", 18));
    EXPECT_EQ(le32(b, 4 + n), pack_crc32(b.data() + 4, n));

    size_t x = 8 + n;
    EXPECT_EQ(le16(b, x), 5);
    EXPECT_EQ(Bytes(b.begin() + long(x) + 2, b.begin() + long(x) + 7), (Bytes{1, 2, 3, 4, 5}));
    EXPECT_EQ(le32(b, x + 7), pack_crc32(Bytes{1, 2, 3, 4, 5}));
    EXPECT_EQ(le16(b, x + 11), 0x1000);
    EXPECT_EQ(le32(b, x + 13 + 0x1000), pack_crc32(Bytes(0x1000, 7)));
    EXPECT_EQ(le16(b, b.size() - 2), 0);
}

TEST(PackHeaderLayout, TestControls) {
    const PackHeader base = sample_header();
    const Bytes plain = write_basic_header(base);
    const size_t n = le16(plain, 2);

    // One row per deliberate distortion. Leaving out the name's NUL also drops the comment, so the
    // body ends at 32 + 12 = 44 bytes. The size adjustment changes just the stored word: 50
    // becomes 53 or 0, while body and CRC still span 50 bytes.
    struct Case {
        const char* what;
        std::function<void(PackHeader&)> change;
        size_t body;         // header bytes covered by the CRC
        uint16_t size_word;
        bool crc_right;
    };
    const Case cases[] = {
        {"corrupt CRC", [](PackHeader& h) { h.corrupt_header_crc = true; }, n, uint16_t(n), false},
        {"no name NUL", [](PackHeader& h) { h.omit_name_nul = true; }, 32 + 12, uint16_t(32 + 12), true},
        {"no comment NUL", [](PackHeader& h) { h.omit_comment_nul = true; }, n - 1, uint16_t(n - 1), true},
        {"size word raised", [](PackHeader& h) { h.size_adjust = 3; }, n, uint16_t(n + 3), true},
        {"size word lowered", [n](PackHeader& h) { h.size_adjust = -int(n); }, n, 0, true},
    };
    for (const Case& c : cases) {
        PackHeader h = base;
        c.change(h);
        Bytes b = write_basic_header(h);
        EXPECT_EQ(le16(b, 2), c.size_word) << c.what;
        ASSERT_EQ(b.size(), 4 + c.body + 4 + 2) << c.what;
        // Compares two truth values, so a CRC that matches when it was meant to be corrupted fails
        // too.
        EXPECT_EQ(le32(b, 4 + c.body) == pack_crc32(b.data() + 4, c.body), c.crc_right) << c.what;
        EXPECT_EQ(b[4 + c.body - 1] == 0, !h.omit_name_nul && !h.omit_comment_nul) << c.what;
    }
}

TEST(PackArchive, EntriesDataAndEndMarker) {
    PackHeader main;
    main.file_type = 2;
    main.name = "A.QOV";
    PackEntry e = make_stored_entry("SUB\\X.BIN", text("hello"));
    EXPECT_EQ(e.header.method, 0);
    EXPECT_EQ(e.header.compressed_size, 5u);
    EXPECT_EQ(e.header.original_size, 5u);
    EXPECT_EQ(e.header.file_crc, pack_crc32(text("hello")));
    // Index of the file name proper: "SUB\" takes positions 0 to 3.
    EXPECT_EQ(e.header.entry_name_position, 4);

    Bytes h0 = write_basic_header(main), h1 = write_basic_header(e.header);
    Bytes a = write_archive(main, {e});
    ASSERT_EQ(a.size(), h0.size() + h1.size() + 5 + 4);
    // The end marker is a header marker with size word zero. Passing false below leaves out these
    // 4 bytes.
    EXPECT_EQ(Bytes(a.begin() + long(h0.size() + h1.size()), a.end()), (Bytes{'h', 'e', 'l', 'l', 'o', 0x60, 0xEA, 0, 0}));
    EXPECT_EQ(write_archive(main, {e}, false).size(), a.size() - 4);
}

TEST(PackImageEnd, FromTheMzWords) {
    // The end is (pages - 1) * 512 + last: 63 * 512 + 389 = 32645 = 0x7F85.
    struct Case {
        uint16_t last, pages;
        uint32_t end;
    } cases[] = {{389, 64, 0x7F85}, {0, 64, 0x7E00}, {1, 1, 1}};
    for (const Case& c : cases) {
        Bytes m(64, 0);
        m[2] = uint8_t(c.last);
        m[3] = uint8_t(c.last >> 8);
        m[4] = uint8_t(c.pages);
        m[5] = uint8_t(c.pages >> 8);
        EXPECT_EQ(pack_image_end(m), c.end) << c.last << "/" << c.pages;
    }
}

// The 0x90 filling lets zero padding be told from module bytes. The size is independent of the
// length the header words claim, and must be at least 6.
Bytes fake_module(size_t size, uint16_t last, uint16_t pages) {
    Bytes m(size, 0x90);
    m[0] = 'M';
    m[1] = 'Z';
    m[2] = uint8_t(last);
    m[3] = uint8_t(last >> 8);
    m[4] = uint8_t(pages);
    m[5] = uint8_t(pages >> 8);
    return m;
}

TEST(PackSfx, PaddingTrailerAndArchive) {
    const Bytes archive = {0x60, 0xEA, 0, 0};
    struct Case {
        const char* what;
        size_t module_size;
        SfxOptions o;
        // The trailer follows the longer of module and image end, plus the gap: a 100-byte module
        // is padded to 1000, and a 3-byte gap moves the trailer to 1003.
        size_t trailer_at;
    };
    SfxOptions gap;
    gap.gap = {1, 2, 3};
    SfxOptions marked;
    marked.trailer_word = 0x1234;
    marked.marker = 2;
    SfxOptions bad;
    bad.corrupt_trailer_crc = true;
    const Case cases[] = {
        {"padded to image end", 100, {}, 1000},
        {"longer than image end", 1200, {}, 1200},
        {"gap", 100, gap, 1003},
        {"words", 100, marked, 1000},
        {"corrupt CRC", 100, bad, 1000},
    };
    for (const Case& c : cases) {
        Bytes m = fake_module(c.module_size, 1000 - 512, 2);  // image end 1000
        Bytes s = write_sfx(m, archive, c.o);
        // The 8 trailer bytes are two words and a 32-bit CRC.
        ASSERT_EQ(s.size(), c.trailer_at + 8 + archive.size()) << c.what;
        EXPECT_EQ(Bytes(s.begin(), s.begin() + long(m.size())), m) << c.what;
        // Runs no rounds for the 1200-byte module, which needs no padding.
        for (size_t i = m.size(); i < std::max<size_t>(m.size(), 1000); ++i) ASSERT_EQ(s[i], 0) << c.what << " at " << i;
        EXPECT_EQ(Bytes(s.begin() + long(c.trailer_at - c.o.gap.size()), s.begin() + long(c.trailer_at)), c.o.gap);
        EXPECT_EQ(le16(s, c.trailer_at), c.o.trailer_word) << c.what;
        EXPECT_EQ(le16(s, c.trailer_at + 2), c.o.marker) << c.what;
        // The CRC covers everything before the trailer, padding and gap included.
        EXPECT_EQ(le32(s, c.trailer_at + 4) == pack_crc32(s.data(), c.trailer_at), !c.o.corrupt_trailer_crc) << c.what;
        EXPECT_EQ(Bytes(s.end() - 4, s.end()), archive) << c.what;
    }
}

TEST(PackGarble, XorWithRaisedPasswordIsItsOwnInverse) {
    // XOR with zero bytes leaves the key itself visible.
    Bytes data = {0x00, 0x00, 0x00, 0x00, 0xFF};
    garble_bytes(data, "abc", 200);
    // 'a' + 200 = 0x129 wraps to 0x29; the key repeats from the fourth byte.
    EXPECT_EQ(data, (Bytes{0x29, 0x2A, 0x2B, 0x29, uint8_t(0xFF ^ 0x2A)}));
    // The key starts again at its first character on a new call; otherwise this would not restore
    // the data.
    garble_bytes(data, "abc", 200);
    EXPECT_EQ(data, (Bytes{0, 0, 0, 0, 0xFF}));
}

TEST(PackStamp, LocalTimeToDosFields) {
    setenv("TZ", "UTC", 1);
    // Makes the C library take up the changed TZ before the next conversion.
    tzset();
    // The date is in the high word: year since 1980 << 9, month << 5, day. January 1st gives 1 <<
    // 5 | 1 = 0x21.
    EXPECT_EQ(pack_dos_stamp(315532800), 0x00210000u);           // 1980-01-01 00:00:00
    EXPECT_EQ(pack_dos_stamp(1078099200 + 3661), 0x30610820u);  // 2004-03-01 01:01:01, seconds halved
    setenv("TZ", "XXX-1", 1);                                   // one hour east
    tzset();
    // The hour sits at bit 11 of the low word, so 01:00 is 0x0800.
    EXPECT_EQ(pack_dos_stamp(315532800), 0x00210800u);
}

}  // namespace
