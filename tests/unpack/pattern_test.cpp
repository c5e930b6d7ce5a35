/*
 * Checks the patterns that choose entries, in three layers. pattern_matches compares one pattern
 * with one whole path, pattern_selects also accepts a path whose leading folder matches, and a
 * Selection holds several patterns and notes which of them found something. The paths use '/', as
 * shown to the user, not the stored backslash.
 */
#include <gtest/gtest.h>

#include "unpack/pattern.h"

using unpack::pattern_matches;
using unpack::pattern_selects;

// The path is UTF-8, so "?" has to step over whole characters: the two bytes C3 A9 satisfy one "?"
// and not two.
struct MatchCase {
    const char* pattern;
    const char* path;
    bool fold_case;
    bool matches;
};

TEST(UnpackPattern, MatchesInTheUnixManner) {
    const MatchCase cases[] = {
        {"*", "readme", false, true},
        {"*", ".profile", false, true},            // leading dots too
        {"*.txt", "a.b.txt", false, true},         // '*' runs over dots
        {"*", "docs/a.txt", false, false},         // never over '/'
        {"*/*", "docs/a.txt", false, true},
        {"docs/*.txt", "docs/sub/a.txt", false, false},
        {"?", "a", false, true},
        {"?", "/", false, false},
        {"a?c", "a\xC3\xA9" "c", false, true},     // one accented letter is one character
        {"a??c", "a\xC3\xA9" "c", false, false},
        {"[abc].txt", "b.txt", false, true},
        {"[!abc].txt", "b.txt", false, false},
        {"[^abc].txt", "d.txt", false, true},
        {"[a-c]x", "bx", false, true},
        {"[a-c]x", "dx", false, false},
        {"[]]", "]", false, true},
        {"[", "[", false, true},                   // no closing bracket: a plain '['
        {"\\*", "*", false, true},
        {"\\*", "a", false, false},
        {"*.TXT", "a.txt", false, false},          // case counts ...
        {"*.TXT", "a.txt", true, true},            // ... unless folded
        {"[A-C]", "b", true, true},
        {"a*b*c", "axxbyyc", false, true},
        {"a*b*c", "axxbyy", false, false},
        {"", "", false, true},
        {"", "a", false, false},
    };
    for (const MatchCase& c : cases)
        EXPECT_EQ(pattern_matches(c.pattern, c.path, c.fold_case), c.matches)
            << "'" << c.pattern << "' against '" << c.path << "'";
}

// Although '*' stops at '/', "d*" selects docs/sub/b.txt, because it matches the leading folder
// docs and everything below follows.
TEST(UnpackPattern, AFolderPatternSelectsWhatLiesInIt) {
    EXPECT_TRUE(pattern_selects("docs", "docs/a.txt", false));
    EXPECT_TRUE(pattern_selects("docs/", "docs/sub/b.txt", false));
    EXPECT_TRUE(pattern_selects("d*", "docs/sub/b.txt", false));
    EXPECT_TRUE(pattern_selects("docs", "docs", false));
    EXPECT_FALSE(pattern_selects("doc", "docs/a.txt", false));
    EXPECT_FALSE(pattern_selects("sub", "docs/sub/b.txt", false));  // matched from the top only
    EXPECT_TRUE(pattern_selects("*/sub", "docs/sub/b.txt", false));
}

// The flags in used stand in the order of the patterns: a.txt sets the first, docs/b.bin the
// third, and c.bin changes none.
TEST(UnpackPattern, SelectionRemembersWhichPatternsFoundSomething) {
    unpack::Selection s;
    unpack::selection_init(s, {"*.txt", "missing", "docs"}, false);
    EXPECT_TRUE(unpack::selection_take(s, "a.txt"));
    EXPECT_TRUE(unpack::selection_take(s, "docs/b.bin"));
    EXPECT_FALSE(unpack::selection_take(s, "c.bin"));
    EXPECT_EQ(s.used, (std::vector<bool>{true, false, true}));

    // With no patterns at all every path is taken, rather than none.
    unpack::Selection all;
    unpack::selection_init(all, {}, false);
    EXPECT_TRUE(unpack::selection_take(all, "anything/at/all"));
}
