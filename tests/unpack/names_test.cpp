/*
 * Pins down how the names kept in an archive turn into paths. A table of names goes through
 * target_components, which gives either the components to make below the target folder or none of
 * them and a reason, depending on the rules of the host. The other tests cover display_path, which
 * only rewrites a name for showing, and common_folders, which counts the leading components two
 * paths share. The disk is not touched.
 */
#include <gtest/gtest.h>

#include "unpack/names.h"

using unpack::NameRules;

// Each row sets just one of the last two fields: an accepted name has components and no reason, a
// refused one has a reason and no components.
struct NameCase {
    const char* stored;
    NameRules rules;
    const char* components;  // joined with '|', empty when refused
    const char* reason;      // part of the reason, or empty
};

TEST(UnpackNames, StoredNamesBecomeComponentsBelowTheTarget) {
    const NameCase cases[] = {
        {"DOCS\\README.TXT", NameRules::posix, "DOCS|README.TXT", ""},
        {"docs/sub/a.txt", NameRules::posix, "docs|sub|a.txt", ""},
        {"a\\\\b\\.\\c", NameRules::posix, "a|b|c", ""},  // empty and "." components go
        {"./a.txt", NameRules::posix, "a.txt", ""},
        {"\\ETC\\PASSWD", NameRules::posix, "", "leaves the target"},
        {"/etc/passwd", NameRules::posix, "", "leaves the target"},
        {"C:\\AUTOEXEC.BAT", NameRules::posix, "", "leaves the target"},
        {"C:AUTOEXEC.BAT", NameRules::posix, "", "leaves the target"},
        {"a\\..\\..\\b", NameRules::posix, "", "leaves the target"},
        {"..", NameRules::posix, "", "leaves the target"},
        {"..a\\b..", NameRules::posix, "..a|b..", ""},    // only a whole ".." component leaves
        {"DIR\\CON", NameRules::posix, "", "device"},
        {"nul.txt", NameRules::posix, "", "device"},
        {"Com1.log", NameRules::posix, "", "device"},
        {"LPT9", NameRules::posix, "", "device"},
        {"CLOCK$", NameRules::posix, "", "device"},
        {"COM0", NameRules::posix, "COM0", ""},
        {"COM0", NameRules::windows, "", "device"},
        {"CONOUT$", NameRules::windows, "", "device"},
        {"CON .txt", NameRules::windows, "", "device"},
        {"CONSOLE.TXT", NameRules::posix, "CONSOLE.TXT", ""},
        {"a\x1b[2Jb", NameRules::posix, "", "characters"},
        {"what?.txt", NameRules::posix, "", "characters"},
        {"a|b", NameRules::posix, "", "characters"},
        {"dir\\stream:x", NameRules::posix, "", "characters"},
        {"trailing.", NameRules::posix, "trailing.", ""},
        {"trailing.", NameRules::windows, "", "characters"},
        {"space \\x", NameRules::windows, "", "characters"},
        {"", NameRules::posix, "", "empty"},
        {"\\", NameRules::posix, "", "leaves the target"},
        {".\\.", NameRules::posix, "", "empty"},
    };
    for (const NameCase& c : cases) {
        // Fresh for each case, since an accepted name must leave it empty; text left from a
        // refused row would fail the next accepted one.
        std::string reason;
        std::vector<std::string> parts = unpack::target_components(c.stored, c.rules, reason);
        std::string joined;
        // The '|' cannot blur two components into one, because a name holding it is refused.
        // "a\\b\.\c" as stored gives a, b and c, so "a|b|c".
        for (const std::string& p : parts) joined += (joined.empty() ? "" : "|") + p;
        EXPECT_EQ(joined, c.components) << c.stored;
        if (*c.reason)
            EXPECT_NE(reason.find(c.reason), std::string::npos) << c.stored << ": " << reason;
        else
            EXPECT_EQ(reason, "") << c.stored;
    }
}

// Showing a name refuses nothing: a leading "..", a root or a drive stays visible, so that a
// reader can see what the archive asked for.
TEST(UnpackNames, DisplayPathsUseSlashes) {
    EXPECT_EQ(unpack::display_path("DOCS\\SUB\\A.TXT"), "DOCS/SUB/A.TXT");
    EXPECT_EQ(unpack::display_path(".\\a\\\\b"), "a/b");
    EXPECT_EQ(unpack::display_path("..\\evil"), "../evil");
    EXPECT_EQ(unpack::display_path("\\abs\\x"), "/abs/x");  // visibly absolute
    EXPECT_EQ(unpack::display_path("C:\\x"), "C:/x");
}

// The folders the next entry shares with the last one's: whole names only,
// compared as stored (the case of a name is its own).
TEST(UnpackNames, CommonFoldersAreTheSharedLeadingNames) {
    using V = std::vector<std::string>;
    struct Case {
        V a, b;
        size_t shared;
    } cases[] = {
        {{}, {}, 0},
        {{"A"}, {}, 0},
        {{"A", "B"}, {"A", "B"}, 2},
        {{"A", "B", "C"}, {"A", "B"}, 2},
        {{"A", "B"}, {"A", "X", "B"}, 1},
        {{"A"}, {"a"}, 0},
        {{"AB"}, {"A"}, 0},
    };
    // Both argument orders must give the same count, as neither path is the leading one.
    for (const Case& c : cases) {
        EXPECT_EQ(unpack::common_folders(c.a, c.b), c.shared);
        EXPECT_EQ(unpack::common_folders(c.b, c.a), c.shared);
    }
}
