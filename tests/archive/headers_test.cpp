/*
 * Checks read_basic_header and the small readers beside it through what they leave in the shared
 * entry and archive_info. Headers are described as a PackHeader, or as raw bytes where the writer
 * could not produce them, turned into bytes and read back through a Stream. Building a Stream
 * resets the shared state, so a test that wants another long_names value must set it afterwards.
 * Two reads in a row on one Stream play the main header followed by a local one. Bad input is
 * expected to end fatally, and fatal_output returns the printed text for comparison.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "archive/headers.h"
#include "archive_test_util.h"
#include "common/filesys.h"
#include "run/run.h"

namespace {

// The archive stream of the run, over bytes in memory.
struct Stream {
    // Must outlive f: where open_bytes uses fmemopen, the stream reads straight from this buffer.
    // That is why the constructor opens the member and not its argument.
    Bytes bytes;
    FILE* f = nullptr;
    explicit Stream(Bytes b) : bytes(std::move(b)) {
        crc32_make_table();
        machine.trap_exit = true;
        // Dual names are swapped only when this is nonzero, so the default keeps names as stored.
        long_names = 0;
        // Flags taken from a main header last beyond it; without this reset a dual_name set by one
        // test would swap names in the next.
        archive_info = {};
        f = open_bytes(bytes);
        run.archive = f;
    }
    ~Stream() { fclose(f); }
    long position() const { return ftell(f); }
};

// A header that differs from the PackHeader defaults only in name and host, so a test states just
// the fields it is about.
PackHeader local(const std::string& name, uint8_t host = HOST_MSDOS) {
    PackHeader h;
    h.host_os = host;
    h.name = name;
    return h;
}

// Bytes of a header followed by a marker byte, so the stream position after
// the read can be checked.
Bytes with_marker(const Bytes& header) {
    Bytes b = header;
    b.push_back(0xA5);
    return b;
}

// The values differ from field to field, so two fields read in the wrong order or width would
// show. min_version 99 is far above archiver_version 6 and still must not stop the read.
TEST(Headers, FixedFieldsAreTakenInOrder) {
    PackHeader h;
    // The name starts at the offset given by this field, here four bytes later than with the usual
    // 30, so the reader has to follow the field and not a fixed offset.
    h.first_header_size = 34;
    h.archiver_version = 6;
    h.min_version = 99;
    h.host_os = HOST_WIN32;
    h.flags = FLAG_GARBLED | 0x0E;
    h.method = 3;
    h.file_type = TYPE_TEXT;
    h.garble_modifier = 0x5C;
    h.stamp = 0x2A8F6B21;
    h.compressed_size = 0x01020304;
    h.original_size = 0x7FFFFFFF;
    h.file_crc = 0xDEADBEEF;
    h.attributes = 0x0021;
    h.extra_fixed = {1, 2, 3, 4, 5, 6};
    h.name = "SUB\\READ.ME";
    h.comment = "entry note";
    Stream s(with_marker(write_basic_header(h)));
    ASSERT_EQ(read_basic_header(false), 1);
    EXPECT_EQ(entry.first_header_size, 34);
    EXPECT_EQ(entry.archiver_version, 6);
    EXPECT_EQ(entry.host_os, HOST_WIN32);
    EXPECT_EQ(entry.flags, FLAG_GARBLED | 0x0E);
    EXPECT_EQ(entry.method, 3);
    EXPECT_EQ(entry.file_type, TYPE_TEXT);
    EXPECT_EQ(entry.garble_modifier, 0x5C);
    EXPECT_EQ(entry.stamps.dos_stamp, 0x2A8F6B21u);
    EXPECT_EQ(entry.compressed_size, 0x01020304u);
    EXPECT_EQ(entry.original_size, 0x7FFFFFFFu);
    EXPECT_EQ(entry.file_crc, 0xDEADBEEFu);
    EXPECT_EQ(entry.attributes, 0x0021);
    EXPECT_STREQ(entry.name, "SUB\\READ.ME");
    EXPECT_STREQ(entry.comment, "entry note");
    // Worked out from the name, since the host is DOS-like: "SUB\" is 4 characters, which puts
    // base_name at "READ.ME".
    EXPECT_EQ(entry.entry_name_position, 4);
    EXPECT_STREQ(entry.base_name, "READ.ME");
    EXPECT_TRUE(entry.garbled);
    EXPECT_EQ(read_archive_byte(s.f), 0xA5);  // the data follows the header
}

TEST(Headers, UnixHostStoresUnixTime) {
    // The DOS stamp is expressed in local time, so the zone is pinned to make the expected value
    // hold on any machine.
    setenv("TZ", "UTC", 1);
    tzset();
    PackHeader h = local("f", HOST_UNIX);
    h.stamp = 315532800;
    Stream s(write_basic_header(h));
    ASSERT_EQ(read_basic_header(false), 1);
    EXPECT_EQ(entry.stamps.unix_time, 315532800);
    // 315532800 is 1980-01-01 00:00:00 UTC. In DOS form the year counts from 1980, so the date
    // word is 0 << 9 | 1 << 5 | 1 = 0x0021 and the time word is 0.
    EXPECT_EQ(entry.stamps.dos_stamp, 0x00210000u);
}

// A size word of zero ends the archive: no CRC or extended-header word follows it, so the stream
// must stop at 4, after two id bytes and two size bytes, with 0xA5 unread.
TEST(Headers, EndMarkerStopsJustPastItsSizeWord) {
    Stream s({0x60, 0xEA, 0x00, 0x00, 0xA5});
    EXPECT_EQ(read_basic_header(false), 0);
    EXPECT_EQ(s.position(), 4);
}

// The limit applies to the size word, not to the texts. At 2588 the comment has 2588 - 30 - 2 - 1
// = 2555 characters; the header is accepted and the comment is cut to 2047. At 2589 the header is
// refused.
TEST(Headers, LargestHeaderIsAcceptedOneMoreIsNot) {
    // 30 fixed bytes, "A" and its NUL, the comment and its NUL.
    for (size_t total : {size_t(2588), size_t(2589)}) {
        PackHeader h = local("A");
        h.comment = std::string(total - 30 - 2 - 1, 'c');
        Bytes b = write_basic_header(h);
        // Confirms the sum above against the size word really written; otherwise a change in the
        // writer could move both cases to the same side of the limit unnoticed.
        ASSERT_EQ(b[2] | b[3] << 8, int(total));
        Stream s(b);
        if (total == 2588) {
            EXPECT_EQ(read_basic_header(false), 1);
            EXPECT_EQ(std::strlen(entry.comment), 2047u);
        } else {
            EXPECT_TRUE(ends_with_message(fatal_output([] { read_basic_header(false); }), "Bad archive header"));
        }
    }
}

TEST(Headers, FatalConditions) {
    // The complete header is 50 bytes: 4 for id and size, 30 fixed, 9 for the name with its NUL, 1
    // for the empty comment, 4 of CRC and a 2-byte extended-header word. Cutting 2 bytes loses
    // just that word, and cutting 4 also loses half the CRC.
    Bytes good = write_basic_header(local("FILE.TXT"));
    PackHeader big_packed = local("F"), big_original = local("F");
    // The smallest value with bit 31 set, while the original size below uses the largest, so both
    // ends of the refused range are covered.
    big_packed.compressed_size = 0x80000000;
    big_original.original_size = 0xFFFFFFFF;
    Bytes bad_id = good;
    bad_id[1] = 0xEB;
    struct Case {
        const char* what;
        Bytes bytes;
        const char* message;
    } cases[] = {
        {"wrong id", bad_id, "Bad archive header"},
        {"compressed size bit 31", write_basic_header(big_packed), "Bad archive header"},
        {"original size bit 31", write_basic_header(big_original), "Bad archive header"},
        {"one byte only", Bytes{0x60}, "Can't read file!  Damaged file?"},
        {"ends inside the header", Bytes(good.begin(), good.begin() + 20), "Can't read file!  Damaged file?"},
        {"ends inside the CRC", Bytes(good.begin(), good.end() - 4), "Can't read file!  Damaged file?"},
        {"no extended-header word", Bytes(good.begin(), good.end() - 2), "Can't read file!  Damaged file?"},
    };
    for (Case& c : cases) {
        Stream s(c.bytes);
        std::string out = fatal_output([] { read_basic_header(false); });
        EXPECT_TRUE(ends_with_message(out, c.message)) << c.what << ": " << out;
    }
}

// The size word is left alone here, because changing it would move the end of the header and fail
// in another way than by the CRC.
TEST(Headers, AnyFlippedBitInHeaderOrCrcIsHeaderDataError) {
    PackHeader h = local("DIR\\NAME.EXT");
    h.comment = "hi";
    Bytes good = write_basic_header(h);
    // 30 fixed bytes, 13 for the name and 3 for the comment make 46, so the comment's NUL is at
    // offset 49 and the CRC at 50 to 53. Both ends of the CRC are tried.
    size_t n = size_t(good[2] | good[3] << 8);
    // First fixed byte, the stamp, inside the name, the comment's NUL, the CRC.
    for (size_t at : {size_t(4), size_t(13), size_t(4 + 30 + 3), size_t(4 + n - 1), size_t(4 + n), size_t(4 + n + 3)}) {
        // The lowest and the highest bit of the byte; the high one also shows that the CRC is
        // taken over the bytes before any 7-bit cut.
        for (uint8_t bit : {uint8_t(0x01), uint8_t(0x80)}) {
            Bytes b = good;
            b[at] ^= bit;
            Stream s(b);
            std::string out = fatal_output([] { read_basic_header(false); });
            EXPECT_TRUE(ends_with_message(out, "Header data error")) << "offset " << at;
        }
    }
}

// The limit on sizes holds for local headers only; the same 0x80000000 that is fatal there must
// pass when the main header is read.
TEST(Headers, SizeBit31IsAcceptedInTheMainHeader) {
    PackHeader h = local("ARC");
    h.file_type = TYPE_MAIN;
    h.compressed_size = 0x80000000;
    h.original_size = 0x80000000;
    Stream s(write_basic_header(h));
    EXPECT_EQ(read_basic_header(true), 1);
}

// Each row goes through the separator change, the 7-bit cut and the choice of name position. The
// cut clears bit 7, so 0xE9 becomes 0x69, "i", and 0xC1 becomes "A".
TEST(Headers, NameRulesByHostAndFlag) {
    struct Case {
        uint8_t host;
        uint8_t flags;
        std::string name;
        std::string comment;
        // Used as it stands for hosts that are not DOS-like, even when it disagrees with the name:
        // "dir/file" with 0 keeps 0. A position equal to the name's length, 5 for "plain", is
        // still valid and leaves an empty base name; 6 is not.
        uint16_t stored_position;
        std::string want_name;
        std::string want_comment;
        uint16_t want_position;
    } cases[] = {
        // Not DOS-like: separators changed, stored position kept.
        {HOST_UNIX, FLAG_PATH_SLASH, "dir/sub/file.txt", "", 4, "dir\\sub\\file.txt", "", 4},
        // DOS-like: the position is worked out from the name after the change.
        {HOST_MSDOS, FLAG_PATH_SLASH, "dir/sub/file.txt", "", 0, "dir\\sub\\file.txt", "", 8},
        {HOST_MSDOS, 0, "a:b\\c/d", "", 3, "a:b\\c/d", "", 6},
        {HOST_WIN95, 0, "x:name", "", 0, "x:name", "", 2},
        {HOST_UNIX, 0, "dir/file", "", 0, "dir/file", "", 0},
        // Bit 7 is cut for hosts that are not DOS-like, in name and comment.
        {HOST_UNIX, 0, "caf\xE9", "\xC1\xE2z", 0, "cafi", "Abz", 0},
        {12, 0, "\xC1\xFF", "", 0, "A\x7F", "", 0},
        {HOST_WIN32, 0, "caf\xE9", "\xC1", 0, "caf\xE9", "\xC1", 0},
        // A stored position past the name's end is worked out instead.
        {HOST_UNIX, FLAG_PATH_SLASH, "dir/file", "", 50, "dir\\file", "", 4},
        {HOST_UNIX, 0, "plain", "", 6, "plain", "", 0},
        {HOST_UNIX, 0, "plain", "", 5, "plain", "", 5},
    };
    for (const Case& c : cases) {
        PackHeader h = local(c.name, c.host);
        h.flags = c.flags;
        h.comment = c.comment;
        h.entry_name_position = c.stored_position;
        Stream s(write_basic_header(h));
        ASSERT_EQ(read_basic_header(false), 1);
        EXPECT_EQ(std::string(entry.name), c.want_name) << c.name;
        EXPECT_EQ(std::string(entry.comment), c.want_comment) << c.name;
        EXPECT_EQ(entry.entry_name_position, c.want_position) << c.name;
        // Compares pointers, not texts: base_name has to point into entry.name itself, not to a
        // copy.
        EXPECT_EQ(entry.base_name, entry.name + c.want_position) << c.name;
    }
}

// The comment must be looked for after the full 600-character name, not after the 499 characters
// kept; otherwise it would read as a run of "n".
TEST(Headers, LongTextsAreCut) {
    PackHeader h = local(std::string(600, 'n'));
    h.comment = "short";
    Stream s(write_basic_header(h));
    ASSERT_EQ(read_basic_header(false), 1);
    EXPECT_EQ(std::string(entry.name), std::string(499, 'n'));
    EXPECT_STREQ(entry.comment, "short");
}

// After the swap each text is cut to the limit of the field it lands in.
TEST(Headers, DualNameTextsAreCutToTheirNewFields) {
    // The dual-name flag is read from the main header, so one has to come before the entry for the
    // swap to happen.
    PackHeader main = local("ARC");
    main.flags = FLAG_DUAL_NAME;
    PackHeader h = local(std::string(600, 's'));
    h.comment = std::string(700, 'l');
    Bytes b = write_basic_header(main);
    append(b, write_basic_header(h));
    Stream s(b);
    // Set after the Stream is built, because its constructor puts long_names back to 0.
    long_names = 1;
    ASSERT_EQ(read_basic_header(true), 1);
    ASSERT_EQ(read_basic_header(false), 1);
    EXPECT_EQ(std::string(entry.name), std::string(499, 'l'));
    // All 600 characters survive, as the comment field has the larger limit of 2047, while the
    // 700-character long name is cut to the 499 of the name field.
    EXPECT_EQ(std::string(entry.comment), std::string(600, 's'));
}

// The swap comes first, so the long name gets the separator change and the
// 7-bit cut, and the short name lands in the comment.
TEST(Headers, DualNameSwapsOnlyWithLongNames) {
    PackHeader main = local("ARC");
    main.flags = FLAG_DUAL_NAME;
    PackHeader h = local("LONGNA~1.TXT", HOST_UNIX);
    h.flags = FLAG_PATH_SLASH;
    h.comment = "long dir/Long name\xE9.txt";
    // Fits the long name: "long dir/" is 9 characters, so after the swap base_name starts at "Long
    // namei.txt".
    h.entry_name_position = 9;
    for (uint16_t lfn : {uint16_t(0), uint16_t(1)}) {
        Bytes b = write_basic_header(main);
        append(b, write_basic_header(h));
        Stream s(b);
        long_names = lfn;
        ASSERT_EQ(read_basic_header(true), 1);
        EXPECT_TRUE(archive_info.dual_name);
        EXPECT_STREQ(entry.name, "ARC");  // never swapped in the main header
        ASSERT_EQ(read_basic_header(false), 1);
        if (lfn) {
            EXPECT_STREQ(entry.name, "long dir\\Long namei.txt");
            EXPECT_STREQ(entry.comment, "LONGNA~1.TXT");
            EXPECT_STREQ(entry.base_name, "Long namei.txt");
        } else {
            EXPECT_STREQ(entry.name, "LONGNA~1.TXT");
            // Without the swap the long name stays a comment: it gets the 7-bit cut but keeps its
            // slash, since the separator change applies to the name alone.
            EXPECT_STREQ(entry.comment, "long dir/Long namei.txt");
        }
    }
}

// Turning long_names on is not enough by itself; the archive must also declare dual names in its
// main header.
TEST(Headers, NoSwapWithoutDualNameFlag) {
    PackHeader h = local("SHORT.TXT");
    h.comment = "Long.txt";
    Bytes b = write_basic_header(local("ARC"));
    append(b, write_basic_header(h));
    Stream s(b);
    long_names = 1;
    ASSERT_EQ(read_basic_header(true), 1);
    ASSERT_EQ(read_basic_header(false), 1);
    EXPECT_STREQ(entry.name, "SHORT.TXT");
}

// Headers the writer would never make: texts without their NUL, a name
// position beyond the header, headers shorter than the fixed part. Nothing
// outside the header may show, not even what an earlier header left.
TEST(Headers, MalformedTextsStayInsideTheHeader) {
    // Long texts are read first so that any byte the next header fails to overwrite or terminate
    // would show up in the checks.
    PackHeader leftover = local(std::string(400, 'L'));
    leftover.comment = std::string(1500, 'C');
    Bytes first = write_basic_header(leftover);

    PackHeader no_name_nul = local("NONUL");
    no_name_nul.omit_name_nul = true;
    PackHeader no_comment_nul = local("N");
    no_comment_nul.comment = "runs on";
    no_comment_nul.omit_comment_nul = true;

    // All zero, so the texts can only come out empty; the first byte is then changed to point the
    // name outside the header.
    Bytes fixed30(30, 0);
    Bytes past_end = fixed30;
    past_end[0] = 200;  // name position beyond the 30 header bytes
    Bytes past_end_far = fixed30;
    past_end_far[0] = 255;  // the farthest name position there is
    // The bytes "A" and "B" sit where fixed fields would normally be, and with no NUL the name has
    // to end where the header does.
    Bytes short_header = {5, 1, 1, 0, 0, 'A', 'B'};  // fixed fields cut at 7 bytes, name "AB" at 5

    struct Case {
        const char* what;
        Bytes header;
        const char* name;
        const char* comment;
    } cases[] = {
        {"name without NUL", write_basic_header(no_name_nul), "NONUL", ""},
        {"comment without NUL", write_basic_header(no_comment_nul), "N", "runs on"},
        {"name position past the header", framed_header(past_end), "", ""},
        {"farthest name position past the header", framed_header(past_end_far), "", ""},
        {"header shorter than the fixed part", framed_header(short_header), "AB", ""},
    };
    // The short header must stay last in the table: the checks after the loop look at what its
    // read left in entry.
    for (const Case& c : cases) {
        Bytes b = first;
        append(b, c.header);
        b.push_back(0xA5);
        Stream s(b);
        ASSERT_EQ(read_basic_header(false), 1);
        ASSERT_EQ(read_basic_header(false), 1) << c.what;
        EXPECT_STREQ(entry.name, c.name) << c.what;
        EXPECT_STREQ(entry.comment, c.comment) << c.what;
        // Guards the pointer as well as the texts: callers may follow base_name, so it has to lie
        // between the name's start and its NUL, both included.
        EXPECT_GE(entry.base_name, entry.name) << c.what;
        EXPECT_LE(entry.base_name, entry.name + std::strlen(entry.name)) << c.what;
        EXPECT_EQ(read_archive_byte(s.f), 0xA5) << c.what;
    }
    // Fixed fields beyond a short header read as zero, not as the last header's.
    EXPECT_EQ(entry.stamps.dos_stamp, 0u);
    EXPECT_EQ(entry.compressed_size, 0u);
}

TEST(Headers, ExtendedHeadersAreSkippedUnread) {
    PackHeader h = local("X");
    h.extended_headers = {Bytes(5, 0x11), Bytes(0x1000, 0x60)};
    Bytes b = write_basic_header(h);
    // Everything up to here is headers, so this is the offset where the entry's data begins and
    // where the reader must stop.
    size_t data_at = b.size();
    b.push_back(0xA5);
    // A change inside an extended header or its CRC goes unnoticed.
    b[data_at - 2 - 4 - 10] ^= 0xFF;
    // Counted back from the data: 2 bytes of closing size word, then 4 of CRC. The line above
    // changes a content byte of the last extended header, this one the last byte of its CRC.
    b[data_at - 2 - 1] ^= 0xFF;
    Stream s(b);
    ASSERT_EQ(read_basic_header(false), 1);
    EXPECT_EQ(s.position(), long(data_at));
    EXPECT_EQ(read_archive_byte(s.f), 0xA5);
}

TEST(Headers, MainHeaderFlagsFillArchiveInfo) {
    PackHeader main = local("ARC");
    main.flags = FLAG_ENVELOPE;
    // For the main header the CRC field carries the envelope's position, which is why it is
    // compared with envelope_position below.
    main.file_crc = 0x00012345;
    PackHeader h = local("F");
    // Both flags are set on the local header, with a different CRC value, to prove that neither
    // they nor the value reach archive_info.
    h.flags = FLAG_ENVELOPE | FLAG_DUAL_NAME;
    h.file_crc = 0x99;
    Bytes b = write_basic_header(main);
    append(b, write_basic_header(h));
    Stream s(b);
    ASSERT_EQ(read_basic_header(true), 1);
    EXPECT_TRUE(archive_info.envelope_present);
    EXPECT_EQ(archive_info.envelope_position, 0x00012345u);
    EXPECT_FALSE(archive_info.dual_name);
    ASSERT_EQ(read_basic_header(false), 1);  // local flags leave it alone
    EXPECT_EQ(archive_info.envelope_position, 0x00012345u);
    EXPECT_FALSE(archive_info.dual_name);
    EXPECT_EQ(entry.file_crc, 0x99u);
}

// Words and double words are stored low byte first, so 34 12 reads as 0x1234. The reads share one
// stream and depend on their order.
TEST(Headers, Readers) {
    Stream s({0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 'a', 'b', 'c'});
    EXPECT_EQ(read_archive_word(s.f), 0x1234);
    EXPECT_EQ(read_archive_dword(s.f), 0x12345678u);
    // The usual CRC-32 start value; together with the complement below it makes the register
    // comparable with pack_crc32.
    crc_register = 0xFFFFFFFF;
    uint8_t buffer[8];
    EXPECT_EQ(read_archive_block(buffer, 8, s.f), 3u);  // a short block is no error
    // Only the 3 bytes really read may enter the CRC, not the 8 asked for.
    EXPECT_EQ(~crc_register, pack_crc32(bytes_of("abc")));
    EXPECT_EQ(read_archive_block(buffer, 8, s.f), 0u);
    // The stream is at its end by now: a block read reports that as 0, whereas a single byte that
    // cannot be read is fatal.
    EXPECT_TRUE(ends_with_message(fatal_output([&] { read_archive_byte(s.f); }), "Can't read file!  Damaged file?"));
}

TEST(Headers, HostsAndPathParts) {
    for (int h = 0; h < 256; h++)
        EXPECT_EQ(is_dos_like_host(uint8_t(h)), h == 0 || h == 10 || h == 11) << h;
    struct Case {
        const char* name;
        int length;
    } cases[] = {{"", 0}, {"file", 0}, {"\\", 1}, {"a\\b", 2}, {"c:x", 2}, {"a:b\\c/d", 6}, {"a/b\\c:d", 6}, {"dir\\", 4}};
    // The length runs through the last separator of any of the three kinds, whichever comes
    // latest: in "a:b\c/d" that is the slash, the sixth character, and in "a/b\c:d" the colon.
    for (const Case& c : cases) EXPECT_EQ(path_part_length(c.name), c.length) << c.name;
}

}  // namespace
