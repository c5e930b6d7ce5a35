// Directory creation: the prefix and separator scanners, the walk over a
// target name, its one question per call, and the failures it reports.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/headers.h"
#include "extract/directories.h"
#include "extract_helpers.h"

namespace {

// Checks which folders the extractor makes for a stored target name, what it asks or prints on the
// way, and how the two scanning functions cut such a name up. The scanner tests are plain tables
// of text and expected index. The walk tests share process-wide state: the current directory,
// standard input and the global switches. So enter_scratch comes first, then the switches and any
// answers, and only then the captured call, whose result, output and effect on disk are compared.
TEST(SkipPathPrefix, PassesDriveOneDotPrefixAndRoot) {
    struct Case { const char* path; int expected; };
    const Case cases[] = {
        {"", 0}, {"A", 0}, {"DIR\\A", 0}, {".DIR\\A", 0}, {"..X\\A", 0},
        {"\\A", 1}, {"/A", 1}, {"C:A", 2}, {"C:\\DIR\\A.TXT", 3},
        {"./DIR/A.TXT", 2}, {".\\DIR", 2}, {"../DIR/A.TXT", 3}, {"..\\DIR", 3},
        {"../../A", 3},  // only one ../ is passed; the second is a component
        {"C:..\\A", 5},
    };
    for (const Case& c : cases) EXPECT_EQ(skip_path_prefix(c.path), c.expected) << c.path;
}

// The result is an index into the text, searched from the given position inclusive: in A\B,
// positions 0 and 1 both give 1. From position 2 no separator is left, so a binary entry gets -1,
// while a directory entry gets the length, 3, which makes its last component count as a folder
// too.
TEST(NextSeparator, FindsEitherSeparatorAndTheEndOnlyForDirectories) {
    struct Case { const char* text; int position; uint16_t type; int expected; };
    const Case cases[] = {
        {"A\\B", 0, TYPE_BINARY, 1}, {"A/B", 0, TYPE_BINARY, 1}, {"A\\B", 1, TYPE_BINARY, 1},
        {"A\\B", 2, TYPE_BINARY, -1}, {"A\\B", 2, TYPE_DIRECTORY, 3},
        {"A\\B", 3, TYPE_DIRECTORY, -1},  // already at the end
        {"AB", 0, TYPE_TEXT, -1}, {"", 0, TYPE_DIRECTORY, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(next_separator(c.text, c.position, c.type), c.expected) << c.text << " @" << c.position;
}

struct WalkCase {
    const char* label;
    std::string target;       // relative to the scratch folder's "work" subfolder
    uint16_t type;
    const char* switches;
    std::string input;
    // Expected return value. It is false after a No, but true also when the name needs no folder,
    // and in the drive D: row, where nothing gets made.
    bool ready;               // every directory there afterwards
    std::string out;          // "" means nothing printed
    std::vector<std::string> dirs;     // must be folders afterwards (relative to scratch)
    std::vector<std::string> absent;   // must not exist afterwards
};

// Runs from <scratch>/work, so ../ prefixes stay inside the scratch folder.
TEST(MakeDirectories, WalksTheTargetName) {
    const WalkCase cases[] = {
        {"file entry: path components only", "DIR\\SUB\\FILE.TXT", TYPE_BINARY, "m", "", true, "",
         {"work/DIR", "work/DIR/SUB"}, {"work/DIR/SUB/FILE.TXT"}},
        {"directory entry: last component too", "DIR\\SUB\\FILE.TXT", TYPE_DIRECTORY, "y", "", true, "",
         {"work/DIR/SUB/FILE.TXT"}, {}},
        {"trailing separator of a directory entry", "DIR\\", TYPE_DIRECTORY, "m", "", true, "", {"work/DIR"}, {}},
        {"no separator: nothing made, nothing asked", "FILE.TXT", TYPE_BINARY, "", "", true, "", {}, {"work/FILE.TXT"}},
        {"slashes", "./A/B/C.TXT", TYPE_BINARY, "m", "", true, "", {"work/A/B"}, {"work/A/B/C.TXT"}},
        {"parent prefix", "../UP/C.TXT", TYPE_BINARY, "m", "", true, "", {"UP"}, {"work/UP"}},
        {"one question for the whole name", "A\\B\\C\\D.TXT", TYPE_BINARY, "", "y\n", true,
         "A\\B\\C\\D.TXT, Create this directory? \r", {"work/A/B/C"}, {"work/A/B/C/D.TXT"}},
        // No drive D: here; its prefixes fail with error 2, and the walk goes on
        // without a message, leaving the failure to the open.
        {"error 2 carries on", "D:\\DIR\\SUB\\A.TXT", TYPE_BINARY, "m", "", true, "", {}, {}},
        {"answer No", "A\\B\\D.TXT", TYPE_BINARY, "", "n\n", false,
         "A\\B\\D.TXT, Create this directory? \r", {}, {"work/A"}},
    };
    for (const WalkCase& c : cases) {
        SCOPED_TRACE(c.label);
        // Each row needs its own folder: the slash row makes work/A, which the last row requires
        // to be absent, and the question row is asked only because its folders do not exist yet.
        std::string root = enter_scratch("walk");
        ASSERT_EQ(mkdir((root + "/work").c_str(), 0755), 0);
        // enter_scratch has already moved to the scratch root, so this second change must come
        // after it. From work, ../UP/C.TXT then makes UP beside work, which the row checks from
        // both sides.
        ASSERT_EQ(chdir((root + "/work").c_str()), 0);
        feed_stdin(c.input);
        set_switches(c.switches);
        Captured got = capture([&] { return make_directories(c.target.c_str(), c.type); });
        // The captured result starts at -1 and keeps that value if the call ends the program, so
        // an unexpected exit matches neither true nor false here.
        EXPECT_EQ(got.result, c.ready);
        EXPECT_EQ(got.out, c.out);
        for (const auto& d : c.dirs) EXPECT_TRUE(is_directory(root + "/" + d)) << d;
        for (const auto& a : c.absent) EXPECT_FALSE(file_exists(root + "/" + a)) << a;
    }
}

TEST(MakeDirectories, DriveQualifiedTargetChecksOnlyItsDirectories) {
    std::string root = enter_scratch("drive");
    set_switches("m");
    // An absolute target, so the walk passes the folders above the scratch folder, which exist
    // already. They must cause neither a message nor a failure; just DIR is new.
    std::string target = dos_form(root) + "\\DIR\\A.TXT";
    Captured got = capture([&] { return make_directories(target.c_str(), TYPE_BINARY); });
    EXPECT_TRUE(got.result);
    EXPECT_EQ(got.out, "");
    EXPECT_TRUE(is_directory(root + "/DIR"));
    EXPECT_FALSE(file_exists(root + "/DIR/A.TXT"));
}

// The message names the prefix that failed, DIR, and not the whole target. Even with y set, the
// file standing there is neither replaced nor changed.
TEST(MakeDirectories, FileInTheWayIsReportedByItsPrefix) {
    std::string root = enter_scratch("inway");
    write_file(root + "/DIR", "not a folder");
    set_switches("y");
    Captured got = capture([] { return make_directories("DIR\\SUB\\A.TXT", TYPE_BINARY); });
    EXPECT_FALSE(got.result);
    EXPECT_EQ(got.out, "Can't make directory DIR\n");
    EXPECT_EQ(read_text(root + "/DIR"), "not a folder");
}

TEST(MakeDirectories, ExistingFoldersAreFoundWithoutRegardToCase) {
    std::string root = enter_scratch("case");
    ASSERT_EQ(mkdir((root + "/dir").c_str(), 0755), 0);
    set_switches("");  // a question would read an empty input and end the program
    feed_stdin("");
    Captured got = capture([] { return make_directories("DIR\\A.TXT", TYPE_BINARY); });
    EXPECT_TRUE(got.result);
    // Silence is the evidence that dir was accepted as DIR: a lookup by exact case would have
    // found no folder and printed the question first.
    EXPECT_EQ(got.out, "");
}

TEST(MakeDirectories, EachCallAsksAgain) {
    std::string root = enter_scratch("again");
    feed_stdin("y\nyes\n");
    set_switches("");
    Captured got = capture([] {
        // Packs two results into the one integer that capture can return: 11 means both calls
        // succeeded, 10 or 1 that one of them failed.
        return int(make_directories("ONE\\A.TXT", TYPE_BINARY)) * 10 + int(make_directories("TWO\\B.TXT", TYPE_BINARY));
    });
    EXPECT_EQ(got.result, 11);
    EXPECT_EQ(got.out, "ONE\\A.TXT, Create this directory? \rTWO\\B.TXT, Create this directory? \r");
    EXPECT_TRUE(is_directory(root + "/ONE"));
    EXPECT_TRUE(is_directory(root + "/TWO"));
}

// Quit differs from No: the call does not return false but ends the program with status 1, and the
// question comes before the first folder is made.
TEST(MakeDirectories, QuitEndsTheProgramWithNothingMade) {
    std::string root = enter_scratch("quit");
    feed_stdin("q\n");
    set_switches("");
    Captured got = capture([] { return make_directories("NEW\\A.TXT", TYPE_BINARY); });
    EXPECT_EQ(got.exit_status, 1);
    EXPECT_FALSE(file_exists(root + "/NEW"));
}

}  // namespace
