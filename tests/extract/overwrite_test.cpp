// The overwrite decision: existence, the n, f, u, c, y and o switches, the
// stamps of the existing file against the entry's, and the answers given.
#include <gtest/gtest.h>

#include <sys/time.h>

#include <cstring>
#include <string>

#include "archive/headers.h"
#include "extract/extract.h"
#include "extract_helpers.h"

namespace {

// Drives overwrite_check through a table that pairs the state of the target and the switches with
// a relative entry time and a typed answer. Each row builds the target on disk, gives it this
// fixed time, and fills the global entry with a stamp some hours away from it. The captured call
// then yields a decision, a message or an exit. The order matters: the scratch folder comes first,
// and the target must exist before its time is set. A second test covers the folders made for a
// missing target.
constexpr int64_t EXISTING_TIME = 1700000000;  // even: exact in a DOS stamp
// T.TXT has 5 characters, so 7 spaces pad it to 12. The messages add their own leading space after
// the column.
const std::string COLUMN = "T.TXT       ";      // "%-12s" of the target

enum class Target { Absent, File, Folder };
enum class Outcome { Write, Skip, Quit };

struct Case {
    const char* label;
    Target target;
    const char* switches;
    // 1 makes the entry newer, 0 equal and -1 older. Whole hours keep the seconds even, so the
    // two-second steps of a DOS stamp cannot blur the comparison.
    int entry_offset;         // entry's time minus the existing file's, in hours
    std::string input;
    Outcome outcome;
    // Compared exactly, except in a Quit row, where just the exit status is checked.
    std::string out;
};

// utimes takes the access time first and the modification time second; both get the same value. A
// failed ASSERT here leaves just this helper, and the calling test goes on.
void set_mtime(const std::string& path, int64_t t) {
    struct timeval tv[2] = {{time_t(t), 0}, {time_t(t), 0}};
    ASSERT_EQ(utimes(path.c_str(), tv), 0);
}

// The rows fix the precedence. An absent target is skipped under f even with y, and n beats y. The
// stamps decide only when u and f are given together without c; after that y or o writes without
// asking. Otherwise the user is asked, and the stamps merely choose between "exists" and "is same
// or newer".
TEST(OverwriteCheck, DecisionTable) {
    const std::string ask = " Overwrite? \r";
    const Case cases[] = {
        {"absent: write", Target::Absent, "", 0, "", Outcome::Write, ""},
        {"absent with f: skip", Target::Absent, "f", 0, "", Outcome::Skip, COLUMN + " does not exist, "},
        {"absent with f and y: skip", Target::Absent, "fy", 0, "", Outcome::Skip, COLUMN + " does not exist, "},
        {"n wins over y", Target::File, "ny", 1, "", Outcome::Skip, COLUMN + " exists, "},
        {"n on an existing folder", Target::Folder, "n", 1, "", Outcome::Skip, COLUMN + " exists, "},
        {"u f: same stamp skipped", Target::File, "uf", 0, "", Outcome::Skip, COLUMN + " is same or newer, "},
        {"u f y: older entry skipped", Target::File, "ufy", -1, "", Outcome::Skip, COLUMN + " is same or newer, "},
        {"u f y: newer entry written", Target::File, "ufy", 1, "", Outcome::Write, ""},
        {"u f c o: no time test", Target::File, "ufco", 0, "", Outcome::Write, ""},
        {"u alone with y: written", Target::File, "uy", -1, "", Outcome::Write, ""},
        {"f alone with o: written", Target::File, "fo", -1, "", Outcome::Write, ""},
        {"newer entry asked, Yes", Target::File, "", 1, "y\n", Outcome::Write, COLUMN + " exists," + ask},
        {"same stamp asked, No", Target::File, "", 0, "n\n", Outcome::Skip, COLUMN + " is same or newer," + ask},
        {"older entry asked, Yes", Target::File, "", -1, "yes\n", Outcome::Write, COLUMN + " is same or newer," + ask},
        {"u alone asked, No", Target::File, "u", 1, "no\n", Outcome::Skip, COLUMN + " exists," + ask},
        {"u f c asked whatever the stamps", Target::File, "ufc", -1, "Y\n", Outcome::Write, COLUMN + " is same or newer," + ask},
        {"a bad reply is asked again", Target::File, "", 1, "ok\nn\n", Outcome::Skip,
         COLUMN + " exists, Overwrite? \rYes, No, or Quit? \r"},
        {"Quit ends the program", Target::File, "", 1, "q\n", Outcome::Quit, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string dir = enter_scratch("ow");
        std::string path = dir + "/T.TXT";
        if (c.target == Target::File) write_file(path, "old contents");
        if (c.target == Target::Folder) {
            ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        }
        // Has to follow the creation above, which leaves the current time on the target; the
        // entry's offset counts from EXISTING_TIME.
        if (c.target != Target::Absent) set_mtime(path, EXISTING_TIME);
        feed_stdin(c.input);
        set_switches(c.switches);
        entry = EntryHeader{};
        entry.file_type = c.target == Target::Folder ? TYPE_DIRECTORY : TYPE_BINARY;
        entry.stamps.dos_stamp = pack_dos_stamp(EXISTING_TIME + int64_t(c.entry_offset) * 3600);
        std::strcpy(entry.name, "T.TXT");

        // capture carries an int, so the decision is reduced to 1 for skip and 0 for anything
        // else.
        Captured got = capture([] { return overwrite_check("T.TXT") == TargetDecision::skip; });
        if (c.outcome == Outcome::Quit) {
            EXPECT_EQ(got.exit_status, 1);
        } else {
            EXPECT_EQ(got.exit_status, -1);
            EXPECT_EQ(got.result, c.outcome == Outcome::Skip);
            EXPECT_EQ(got.out, c.out);
        }
        // The decision never touches an existing file; an absent one is not made.
        if (c.target == Target::File) {
            EXPECT_EQ(read_text(path), "old contents");
        }
        if (c.target == Target::Absent) {
            EXPECT_FALSE(file_exists(path));
        }
    }
}

// The f half runs first because it needs NEW to be absent: the skip must come before any question
// or folder. The second half clears f, answers yes and finds the folder made. NEW\T.TXT has 9
// characters, so its column gets 3 spaces of padding.
TEST(OverwriteCheck, AbsentTargetGetsItsDirectoriesUnlessFreshening) {
    std::string dir = enter_scratch("owdir");
    entry = EntryHeader{};
    std::strcpy(entry.name, "NEW\\T.TXT");

    set_switches("f");
    Captured skipped = capture([] { return overwrite_check("NEW\\T.TXT") == TargetDecision::skip; });
    EXPECT_TRUE(skipped.result);
    EXPECT_EQ(skipped.out, "NEW\\T.TXT    does not exist, ");
    EXPECT_FALSE(file_exists(dir + "/NEW"));

    set_switches("");
    feed_stdin("y\n");
    Captured written = capture([] { return overwrite_check("NEW\\T.TXT") == TargetDecision::skip; });
    EXPECT_FALSE(written.result);
    EXPECT_EQ(written.out, "NEW\\T.TXT, Create this directory? \r");
    EXPECT_TRUE(is_directory(dir + "/NEW"));
}

}  // namespace
