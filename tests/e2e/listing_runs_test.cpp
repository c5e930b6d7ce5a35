// The l and v commands of a packed self-extractor, byte for byte, and the
// choice of entries by file arguments.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "listing/expected_headers.h"
#include "support/test_support.h"

namespace {

// Packs the same three-entry archive for each test, runs the resulting self-extractor with a
// listing command and compares its whole standard output with text put together from fixed pieces.
// pack_three returns the file's path with the lines expected before the table, run_with starts it,
// and the row constants are shared by the short, verbose and selection tests. A change to an entry
// in pack_three therefore has to be matched in its row and in the totals.
constexpr uint32_t DOS_1998 = 0x246F645C;   // 1998-03-15 12:34:56
constexpr uint32_t UNIX_1998 = 889965296;   // the same instant in UTC


struct Packed {
    std::string path;
    std::string lead;  // banner, archive line, date and comment
};

// README.TXT (MS-DOS), DOCS\LONGFILENAME.TXT (MS-DOS, with a comment) and
// src/main.c (UNIX, slashes, garbled).
Packed pack_three(const std::string& dir) {
    std::vector<PackEntry> entries;

    PackEntry readme = make_stored_entry("README.TXT", bytes_of("hello\n"));
    readme.header.stamp = DOS_1998;
    readme.header.attributes = 0x20;
    entries.push_back(readme);

    PackEntry docs = make_stored_entry("DOCS\\LONGFILENAME.TXT", bytes_of("012345678901234567890123456789"));
    docs.header.stamp = DOS_1998;
    docs.header.attributes = 0x21;
    docs.header.comment = "First line\nsecond";
    entries.push_back(docs);

    PackEntry source = make_stored_entry("src/main.c", bytes_of("int main(){}\n"));
    source.header.host_os = 2;
    source.header.flags = 0x10 | 0x01;
    // The name proper starts after the four characters of src/, which is why the short listing
    // shows main.c while the verbose one shows the whole path.
    source.header.entry_name_position = 4;
    source.header.stamp = UNIX_1998;
    source.header.archiver_version = 6;
    source.header.file_type = 1;
    // Garbling comes after make_stored_entry has built the header and touches the data bytes
    // alone. The listing runs pass no password and still expect status 0.
    garble_bytes(source.data, "pw", 0);
    entries.push_back(source);

    Packed p;
    // The lead is built from the final path because the scratch directory is part of the archive
    // line.
    p.path = make_sfx(dir + "/three.exe", write_archive(main_header("Listing test\n"), entries));
    p.lead = banner_text("three.exe") + "Processing archive: " + dos_form(p.path) + "\n" +
             "Archive date      : 2025-03-11 07:33:26\n" + "Listing test\n";
    return p;
}

ChildResult run_with(const Packed& p, std::vector<std::string> args) {
    ChildOptions o;
    o.args = std::move(args);
    return run_sfx(p.path, o);
}

// These hold the part of a row after the name, so both listings can use them. Attribute 0x20 shows
// as A--W and 0x21 as A--R, while the UNIX entry leaves that column blank. The garbled entry ends
// in a second 0 where the others have a blank.
const char README_ROW[] = "         6          6 1.000 98-03-15 12:34:56 363A3020 A--W B 0 \n";
const char DOCS_ROW[] = "        30         30 1.000 98-03-15 12:34:56 2D5C0794 A--R B+0 \n";
const char SOURCE_ROW[] = "        13         13 1.000 98-03-15 12:34:56 D501472C      T+00\n";

// A name is padded to 13 columns; LONGFILENAME.TXT has 16 characters, so it takes a line of its
// own and 13 blanks stand before its figures. The totals are 6 + 30 + 13 = 49.
TEST(E2eListing, ShortListingOfPackedArchive) {
    Packed p = pack_three(scratch_dir("list"));
    ChildResult r = run_with(p, {"-l"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, p.lead + SHORT_HEADER +
                         "README.TXT   " + README_ROW +
                         "LONGFILENAME.TXT\n             " + DOCS_ROW +
                         "main.c       " + SOURCE_ROW +
                         "------------ ---------- ---------- -----\n"
                         "     3 files         49         49 1.000\n");
    EXPECT_EQ(r.err, "");
}

// The entry comment has no final newline, so the figures for DOCS continue on the line of its last
// word.
TEST(E2eListing, VerboseListingOfPackedArchive) {
    Packed p = pack_three(scratch_dir("verbose"));
    ChildResult r = run_with(p, {"-v"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, p.lead + VERBOSE_HEADER +
                         "README.TXT  \n" + " 11 MS-DOS   " + README_ROW +
                         "DOCS\\LONGFILENAME.TXT\n" + "First line\nsecond" + " 11 MS-DOS   " + DOCS_ROW +
                         "src\\main.c  \n" + "  6 UNIX     " + SOURCE_ROW +
                         "------------ ---------- ---------- -----\n"
                         "     3 files         49         49 1.000\n");
}

// A bare *.TXT matches in every directory, but with -p it no longer reaches into DOCS. Case is
// ignored, a backslash pattern finds the entry stored with slashes, and rows keep archive order
// whatever the order of the arguments.
TEST(E2eListing, FileArgumentsSelectEntries) {
    Packed p = pack_three(scratch_dir("select"));
    struct Case {
        std::vector<std::string> args;
        std::string rows;
        std::string totals;
    } cases[] = {
        {{"-l", "*.TXT"},
         std::string("README.TXT   ") + README_ROW + "LONGFILENAME.TXT\n             " + DOCS_ROW,
         "     2 files         36         36 1.000\n"},
        {{"-l", "-p", "*.txt"}, std::string("README.TXT   ") + README_ROW,
         "     1 files          6          6 1.000\n"},
        {{"-l", "docs\\*.*"}, std::string("LONGFILENAME.TXT\n             ") + DOCS_ROW,
         "     1 files         30         30 1.000\n"},
        {{"-l", "SRC\\MAIN.C", "README.TXT"},
         std::string("README.TXT   ") + README_ROW + "main.c       " + SOURCE_ROW,
         "     2 files         19         19 1.000\n"},
    };
    for (const Case& c : cases) {
        ChildResult r = run_with(p, c.args);
        EXPECT_EQ(r.status, 0) << c.args[1];
        EXPECT_EQ(r.out, p.lead + SHORT_HEADER + c.rows + "------------ ---------- ---------- -----\n" + c.totals)
            << c.args[1];
    }
}

TEST(E2eListing, EmptySelectionPrintsOnlyTheCount) {
    Packed p = pack_three(scratch_dir("empty"));
    for (const char* command : {"-l", "-v"}) {
        // Written with a slash, the DOCS pattern selects nothing, unlike its backslash form; the
        // table header and rule are then left out too.
        ChildResult r = run_with(p, {command, "NOSUCH.*", "DOCS/*.*"});
        EXPECT_EQ(r.status, 0) << command;
        EXPECT_EQ(r.out, p.lead + "     0 file(s)\n") << command;
    }
}

}  // namespace
