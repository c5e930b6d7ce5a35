// Listing rows, column headers and the closing totals line, byte for byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "archive/headers.h"
#include "common/options.h"
#include "listing/expected_headers.h"
#include "listing/listing.h"
#include "run/run.h"
#include "support/test_support.h"

namespace {

constexpr int32_t STAMP_1998 = 889965296;  // 1998-03-15 12:34:56 UTC

// A default row is a 100-byte binary DOS file packed to 50 bytes, so each case names just the
// fields it is about. Designated initializers must follow the declaration order, so a new field's
// place decides where cases may name it.
struct Row {
    const char* name = "FILE.DAT";
    uint8_t host_os = HOST_MSDOS;
    uint16_t attributes = 0;
    uint16_t file_type = 0;
    uint16_t method = 1;
    bool garbled = false;
    uint32_t original_size = 100;
    uint32_t compressed_size = 50;
    uint32_t file_crc = 0x1234ABCD;
    uint8_t archiver_version = 11;
    const char* comment = "";
    int stored_position = -1;  // -1: computed from the name as for DOS hosts
    uint32_t dos_stamp = 0;    // 0: the 1998 stamp
};

void set_entry(const Row& r) {
    // strcpy checks no lengths: a row's name and comment must fit the entry's buffers and must not
    // be null.
    std::strcpy(entry.name, r.name);
    std::strcpy(entry.comment, r.comment);
    int position = 0;
    // The name proper starts after the last separator: DOCS\ABCDEFGH.TXT has its backslash at
    // index 4, so the position is 5. A name without separators keeps 0.
    for (int i = 0; r.name[i]; ++i)
        if (r.name[i] == '\\' || r.name[i] == '/' || r.name[i] == ':') position = i + 1;
    // Zero is a valid stored position, so a negative value is what leaves the computed one in
    // place.
    if (r.stored_position >= 0) position = r.stored_position;
    entry.entry_name_position = uint16_t(position);
    entry.base_name = entry.name + position;
    entry.host_os = r.host_os;
    entry.attributes = r.attributes;
    entry.file_type = r.file_type;
    entry.method = r.method;
    entry.garbled = r.garbled;
    entry.flags = r.garbled ? FLAG_GARBLED : 0;
    entry.original_size = r.original_size;
    entry.compressed_size = r.compressed_size;
    entry.file_crc = r.file_crc;
    entry.archiver_version = r.archiver_version;
    entry.stamps.unix_time = STAMP_1998;
    // The same moment as STAMP_1998 in DOS form: year 18 counted from 1980, month 3, day 15, then
    // 12:34 and 28 two-second units.
    entry.stamps.dos_stamp = 0x246F645C;
    // Comes last so that a row's own stamp replaces the 1998 values. 0x785D0000 holds year 60,
    // month 2, day 29 and no time, which is 2040-02-29 00:00:00.
    if (r.dos_stamp) fill_stamp_pair(entry.stamps, HOST_MSDOS, r.dos_stamp);
}

// Lists the rows as the run does: the count goes up after every row.
std::string list_rows(std::initializer_list<Row> rows) {
    StdoutCapture capture;
    for (const Row& r : rows) {
        set_entry(r);
        list_entry();
        // list_entry prints the column headers while the count is 0, so raising it here keeps them
        // to the first row of a listing.
        ++run.entry_count;
    }
    return capture.text();
}

// The listing code works on globals (run, options, entry and the totals), so every test starts
// from the same values, whatever ran before it in the process.
class ListingTest : public testing::Test {
protected:
    void SetUp() override {
        // The expected rows show the 1998 stamp in UTC. tzset makes the C library take up the
        // changed TZ; without the pair, the times would shift with the machine's zone.
        setenv("TZ", "UTC", 1);
        tzset();
        run.run_mode = RunMode::list;
        run.verbose = false;
        run.entry_count = 0;
        options.a = false;
        // Listing a row adds its sizes to these sums, so rows of an earlier test would otherwise
        // count in the totals checked here.
        total_original = total_compressed = 0;
    }
};

struct RowCase {
    Row row;
    const char* expected;  // the row without the headers
};

// The four characters before the line feed are the TPMG columns: type, path mark, method and
// garbled mark. A garbled text entry with method 0 ends in "T 00"; one that is not garbled has a
// blank last. An original size of 0 or 1 is expected to show the ratio 0.000, while larger sizes
// round to three places, as 2 of 3 bytes gives 0.667.
const RowCase row_cases[] = {
    // 12 characters stay on the line; the path mark shows the folder.
    {{.name = "DOCS\\ABCDEFGH.TXT", .method = 1, .original_size = 3, .compressed_size = 1},
     "ABCDEFGH.TXT          3          1 0.333 98-03-15 12:34:56 1234ABCD ---W B+1 \n"},
    // 13 characters push the columns to the next line; UNIX shows no attributes.
    {{.name = "ABCDEFGHI.TXT", .host_os = HOST_UNIX, .attributes = 0x27, .file_type = 1, .method = 0,
      .garbled = true, .original_size = 3, .compressed_size = 2, .file_crc = 0},
     "ABCDEFGHI.TXT\n"
     "                      3          2 0.667 98-03-15 12:34:56 00000000      T 00\n"},
    {{.name = "SUB", .host_os = HOST_WIN32, .attributes = 0x27, .file_type = 3, .method = 0,
      .original_size = 0, .compressed_size = 0, .file_crc = 0},
     "SUB                   0          0 0.000 98-03-15 12:34:56 00000000 ASHR D 0 \n"},
    {{.name = "ONE", .host_os = HOST_WIN95, .attributes = 0xFFD8, .original_size = 1, .compressed_size = 1},
     "ONE                   1          1 0.000 98-03-15 12:34:56 1234ABCD ---W B 1 \n"},
    {{.name = "BIG", .attributes = 0x01, .original_size = 500000000, .compressed_size = 500000000},
     "BIG           500000000  500000000 1.000 98-03-15 12:34:56 1234ABCD ---R B 1 \n"},
    // The ratio is kept in 16 bits: 70.000 shows as 4.464.
    {{.name = "GROWN", .attributes = 0x20, .original_size = 1000, .compressed_size = 70000},
     "GROWN              1000      70000 4.464 98-03-15 12:34:56 1234ABCD A--W B 1 \n"},
    // A stored position past the name's folder keeps the name proper in the row.
    {{.name = "src\\main.c", .host_os = HOST_UNIX, .method = 2, .stored_position = 4},
     "main.c              100         50 0.500 98-03-15 12:34:56 1234ABCD      B+2 \n"},
    // Dates past 2038 show what the stamp says (2040-02-29, 2107-12-31).
    {{.name = "LEAP.TXT", .dos_stamp = 0x785D0000},
     "LEAP.TXT            100         50 0.500 40-02-29 00:00:00 1234ABCD ---W B 1 \n"},
    {{.name = "LAST.TXT", .dos_stamp = 0xFF9FBF7D},
     "LAST.TXT            100         50 0.500 07-12-31 23:59:58 1234ABCD ---W B 1 \n"},
    // Control characters of a name show as '?': an escape sequence cannot
    // reach the terminal and a line feed cannot split the row.
    {{.name = "A\x1b[2J\rB.TXT"},
     "A?[2J?B.TXT         100         50 0.500 98-03-15 12:34:56 1234ABCD ---W B 1 \n"},
    {{.name = "DIR\\TWO\nLINES\x7f"},
     "TWO?LINES?          100         50 0.500 98-03-15 12:34:56 1234ABCD ---W B+1 \n"},
    // Text that looks like a format is printed as it stands.
    {{.name = "%s%n%d.TXT"},
     "%s%n%d.TXT          100         50 0.500 98-03-15 12:34:56 1234ABCD ---W B 1 \n"},
};

TEST_F(ListingTest, RowColumns) {
    for (const RowCase& c : row_cases) {
        // Set again for each case because list_rows raises the count.
        run.entry_count = 1;  // past the first row: no headers
        EXPECT_EQ(list_rows({c.row}), c.expected) << "entry " << c.row.name;
    }
}

TEST_F(ListingTest, TypeLetters) {
    // Indexed by file type: 0 is B, 1 is T, 3 is D, and 2 and everything from 4 up show a question
    // mark.
    const char expected[] = "BT?D????";
    for (uint16_t type = 0; type < 8; ++type) {
        run.entry_count = 1;
        Row r;
        r.file_type = type;
        std::string out = list_rows({r});
        // size() is unsigned, so on a shorter row the subtraction below would wrap to a huge
        // index; the assertion ends the test first.
        ASSERT_GE(out.size(), 5u);
        // Type, path mark, method, garbled mark and line feed end the row, which puts the type
        // letter fifth from the end.
        EXPECT_EQ(out[out.size() - 5], expected[type]) << "type " << type << ": " << out;
    }
}

TEST_F(ListingTest, ShortListingWithHeaderAndTotals) {
    std::string out = list_rows({
        {.name = "README.TXT", .method = 0, .original_size = 6, .compressed_size = 6, .file_crc = 0x363A3020},
        {.name = "DOCS\\LONGFILENAME.TXT", .attributes = 0x21, .original_size = 3, .compressed_size = 1},
    });
    // The headers come once, before the first row. The second name drops its folder, which only
    // the + still shows, and its 16 characters push the columns to the next line.
    EXPECT_EQ(out, std::string(SHORT_HEADER) +
                       "README.TXT            6          6 1.000 98-03-15 12:34:56 363A3020 ---W B 0 \n"
                       "LONGFILENAME.TXT\n"
                       "                      3          1 0.333 98-03-15 12:34:56 1234ABCD A--R B+1 \n");
    // The sums are a side effect of listing: 6 + 3 original bytes and 6 + 1 compressed ones.
    EXPECT_EQ(total_original, 9u);
    EXPECT_EQ(total_compressed, 7u);
}

TEST_F(ListingTest, VerboseRowsWithAndWithoutComments) {
    run.verbose = true;
    std::string out = list_rows({
        {.name = "DOCS\\README.TXT", .method = 0, .original_size = 6, .compressed_size = 6, .file_crc = 0x363A3020},
        // A comment without a final line break carries the version and host.
        {.name = "NOTES", .host_os = HOST_UNIX, .archiver_version = 6, .comment = "one\x1b[1m\ttwo\nlast\xE4"},
        {.name = "A-VERY-LONG-NAME.TEXT", .host_os = 12, .archiver_version = 102, .comment = "line\n"},
        {.name = "X", .host_os = 255, .file_type = 2},
    });
    // Verbose rows give the full path on its own line, padded to 12 characters, then the comment,
    // then version and host. In a comment the escape character turns into a question mark, while
    // tab, line feed and the byte 0xE4 stay. Hosts 12 and 255 have no name in the table and, like
    // UNIX, show no attributes.
    EXPECT_EQ(out, std::string(VERBOSE_HEADER) +
                       "DOCS\\README.TXT\n"
                       " 11 MS-DOS            6          6 1.000 98-03-15 12:34:56 363A3020 ---W B+0 \n"
                       "NOTES       \n"
                       "one?[1m\ttwo\nlast\xE4"
                       "  6 UNIX            100         50 0.500 98-03-15 12:34:56 1234ABCD      B 1 \n"
                       "A-VERY-LONG-NAME.TEXT\n"
                       "line\n"
                       "102 UNKNOWN         100         50 0.500 98-03-15 12:34:56 1234ABCD      B 1 \n"
                       "X           \n"
                       " 11 UNKNOWN         100         50 0.500 98-03-15 12:34:56 1234ABCD      ? 1 \n");
}

TEST_F(ListingTest, VerboseCommentAsStoredWithA) {
    run.verbose = true;
    // With this option the escape characters of a comment pass through unchanged, unlike in the
    // test above. The %s checks that the comment is not used as a format.
    options.a = true;
    std::string out = list_rows({{.name = "NOTES", .comment = "\x1b[1mbold\x1b[0m %s\n"}});
    EXPECT_EQ(out, std::string(VERBOSE_HEADER) +
                       "NOTES       \n"
                       "\x1b[1mbold\x1b[0m %s\n"
                       " 11 MS-DOS          100         50 0.500 98-03-15 12:34:56 1234ABCD ---W B 1 \n");
}

TEST_F(ListingTest, VerboseNameWithControlCharacters) {
    run.verbose = true;
    run.entry_count = 1;
    // A line feed is replaced in a name though it is kept in a comment: the escape, bell and line
    // feed here each become one question mark.
    EXPECT_EQ(list_rows({{.name = "DIR\\\x1b]0;title\x07\n.TXT"}}),
              "DIR\\?]0;title??.TXT\n"
              " 11 MS-DOS          100         50 0.500 98-03-15 12:34:56 1234ABCD ---W B+1 \n");
}

TEST_F(ListingTest, HostNamesStayInsideTable) {
    const char* names[] = {"MS-DOS", "PRIMOS", "UNIX", "AMIGA", "MAC-OS", "OS/2",
                           "APPLE GS", "ATARI ST", "NEXT", "VAX VMS", "WIN95", "WIN32"};
    for (int h = 0; h < 12; ++h) EXPECT_STREQ(sfx::host_name(uint8_t(h)), names[h]);
    // The counter is an int because a uint8_t could never reach 256 and the loop would not end.
    for (int h = 12; h < 256; ++h) EXPECT_STREQ(sfx::host_name(uint8_t(h)), "UNKNOWN");
}

TEST_F(ListingTest, TotalsAddUpPast32Bits) {
    list_rows({
        {.original_size = 2000000000, .compressed_size = 1000000000},
        {.original_size = 2000000000, .compressed_size = 0xFFFFFFFF},
        {.original_size = 2000000000, .compressed_size = 2},
    });
    // In 32 bits the sums would wrap to 1705032704 and 1000000001, and the ratio would come out
    // near 0.587. The full sums give 5294967297 / 6000000000 = 0.8825, kept as 882 thousandths.
    EXPECT_EQ(total_original, 6000000000u);
    EXPECT_EQ(total_compressed, 5294967297u);
    EXPECT_EQ(sfx::totals_ratio(), 882);
}

TEST(AttributeLetters, Bits) {
    struct Case {
        uint16_t word;
        const char* expected;
    } cases[] = {
        {0x00, "---W"}, {0x27, "ASHR"}, {0x01, "---R"}, {0x02, "--HW"},
        {0x04, "-S-W"}, {0x20, "A--W"}, {0xFFD8, "---W"}, {0xFFFF, "ASHR"},
    };
    for (const Case& c : cases) {
        // Four letters and the terminating null that EXPECT_STREQ relies on.
        char buffer[5];
        // Bits 0x20, 0x04, 0x02 and 0x01 give A, S, H and R, and W stands where 0x01 is clear.
        // Other bits are ignored: 0xFFD8 has none of the four set and reads like 0.
        attribute_letters(c.word, buffer);
        EXPECT_STREQ(buffer, c.expected) << std::hex << c.word;
    }
}

}  // namespace
