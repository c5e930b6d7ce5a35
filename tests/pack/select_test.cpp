/*
 * Tests how files are selected: single patterns, then exclude sets built from patterns, then name
 * lists split into entries. The cases are tables of input and expected answer, and a failing row
 * prints its input. Matching is pure text work, so no file needs to exist.
 */
#include <gtest/gtest.h>

#include "pack/select.h"

using namespace vaveza::pack;

namespace {

// One star stops at a slash and two cross it. A bracket right after the opening one is a member of
// the set, and a set never closed is plain text.
TEST(Patterns, ShellStyleAsTarMatchesThem) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    } cases[] = {
        {"*.o", "a.o", true},          {"*.o", "a.c", false},          {"*.o", "src/a.o", false},
        {"**.o", "src/a.o", true},     {"src/**", "src/a/b/c", true},  {"src/*", "src/a/b", false},
        {"a?c", "abc", true},          {"a?c", "a/c", false},          {"a?c", "ac", false},
        {"[ab]x", "bx", true},         {"[!ab]x", "bx", false},        {"[^ab]x", "cx", true},
        {"[a-c]1", "b1", true},        {"[a-c]1", "d1", false},        {"[]]", "]", true},
        {"\\*", "*", true},            {"\\*", "a", false},            {"[x", "[x", true},
        {"*", "", true},               {"", "", true},                 {"a*b*c", "aXXbYYc", true},
        {"a*b*c", "aXXbYY", false},    {"*.tar.gz", "x.tar.gz", true}, {"**/x", "a/b/x", true},
    };
    for (const Case& c : cases) EXPECT_EQ(pattern_matches(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

TEST(Patterns, ExcludedByTheWholePathOrAnyRunOfItsComponents) {
    // Patterns match whole components, hence not "builder"; a leading slash ties them to the
    // start. A match also excludes what lies below it.
    ExcludeSet set;
    set.patterns = {"*.o", "build", "docs/*.tmp", "/top", "/lib/*.a"};
    struct Case {
        const char* path;
        bool excluded;
    } cases[] = {
        {"a.o", true},          {"src/deep/a.o", true}, {"src/a.c", false},  {"build", true},
        {"x/build/y.c", true},  {"builder", false},     {"docs/a.tmp", true}, {"p/docs/a.tmp", true},
        {"docs/x/a.tmp", false}, {"", false},         {"top/x", true},      {"src/top", false},
        {"lib/x.a", true},      {"src/lib/x.a", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_excluded(set, c.path), c.excluded) << c.path;

    ExcludeSet vcs;
    vcs.vcs = true;
    for (const char* p : {".git", "proj/.git", "proj/.git/config", "a/CVS/Entries", ".svn", "x/.hg", "_darcs", "y/.gitignore"})
        EXPECT_TRUE(is_excluded(vcs, p)) << p;
    for (const char* p : {"git", "proj/.github/x", "cvs", "a/.gitx"}) EXPECT_FALSE(is_excluded(vcs, p)) << p;
}

TEST(Lists, LinesOrNulSeparated) {
    using V = std::vector<std::string>;
    EXPECT_EQ(split_list("a\nb c\r\n\n d\n", false), (V{"a", "b c", " d"}));
    EXPECT_EQ(split_list("no end", false), (V{"no end"}));
    // The length is given because the text would otherwise end at its first NUL. Here line ends
    // belong to the names, and empty names are dropped.
    EXPECT_EQ(split_list(std::string("a\nb\0c\r\0\0", 9), true), (V{"a\nb", "c\r"}));
    EXPECT_EQ(split_list("", true), V{});
}

}  // namespace
