// Command line: prefix rule, end of switches, target directory, texts after
// g and !, limits, bad switches with the usage text, the comment's options
// line and the file-argument list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/console.h"
#include "common/options.h"
#include "platform/platform.h"
#include "run/expected_usage.h"
#include "run/run.h"
#include "support/test_support.h"

namespace {

// Arguments and comment lines go through the parser, which gathers its result in the global
// options; expect_state then compares that with the switches, file arguments, target directory,
// password and command a test expects. Results build up from call to call, so reset_options has to
// run before each new sequence of arguments. The list filled by add_file_argument is kept in
// globals of its own, which the reset does not touch.
void reset_options() {
    options = Options{};
    options.password = "";
    options.command = "";
}

// Only the first raw_file_count entries are in use, so the copy stops there; a count of 0 gives an
// empty list.
std::vector<std::string> raw_arguments() {
    return std::vector<std::string>(options.raw_file_arguments, options.raw_file_arguments + options.raw_file_count);
}

// Flags as letters, in the order of the letter string.
std::string set_flags() {
    std::string s;
    // The flags and the letter string below run in parallel: a new switch needs an entry at the
    // same place in both and a higher loop bound. The order is fixed here, not by the command
    // line, which is why "-yo" is expected as "OY".
    const bool flags[] = {options.e, options.l, options.t, options.v, options.x, options.a, options.b,
                          options.c, options.d, options.f, options.g, options.i, options.j, options.k,
                          options.m, options.n, options.o, options.p, options.s, options.u, options.w,
                          options.y, options.star, options.help, options.bang};
    const char* letters = "ELTVXABCDFGIJKMNOPSUWY*?!";
    for (int i = 0; i < 25; ++i)
        if (flags[i]) s += letters[i];
    return s;
}

// Fields left out of a table row stay empty and are still compared, so a row also demands that
// nothing else was set. Flags must be written in the order set_flags gives.
struct Expected {
    std::string flags;
    std::vector<std::string> raw;
    std::string target = "";
    std::string password = "";
    std::string command = "";
};

void expect_state(const Expected& e, const std::string& label) {
    EXPECT_EQ(set_flags(), e.flags) << label;
    EXPECT_EQ(raw_arguments(), e.raw) << label;
    EXPECT_EQ(std::string(options.target_directory), e.target) << label;
    EXPECT_EQ(std::string(options.password), e.password) << label;
    EXPECT_EQ(std::string(options.command), e.command) << label;
}

// The first switch settles the prefix, so "/y" after "-x" is a file name; "--" makes everything
// after it a file argument. A name ending in a backslash, slash or colon becomes the target only
// as the first file argument: after "A:" is taken, "B/" is an ordinary name.
TEST(ClassifyArgument, Table) {
    struct Case {
        std::vector<std::string> args;
        Expected expected;
    } cases[] = {
        {{"-x", "/y"}, {"X", {"/y"}}},
        {{"/y", "-x"}, {"Y", {"-x"}}},
        {{"--", "-y"}, {"", {"-y"}}},
        {{"-y", "--", "-o"}, {"Y", {"-o"}}},
        {{"x"}, {"", {"x"}}},
        {{"-yo", "/?"}, {"OY", {"/?"}}},
        {{"-h"}, {"?", {}}},
        {{"/?"}, {"?", {}}},
        {{"-GPaSs"}, {"G", {}, "", "PaSs"}},
        {{"-gpy"}, {"G", {}, "", "py"}},              // y after g belongs to the password
        {{"-gfirst", "-g"}, {"G", {}, "", "first"}},  // a bare g keeps the text
        {{"-yg"}, {"GY", {}, "", ""}},
        {{"-!"}, {"!", {}, "", "", ""}},
        {{"-y!echo hi there"}, {"Y!", {}, "", "", "echo hi there"}},
        {{"C:\\DEST\\", "*.TXT"}, {"", {"*.TXT"}, "C:\\DEST\\"}},
        {{"*.TXT", "C:\\DEST\\"}, {"", {"*.TXT", "C:\\DEST\\"}}},
        {{"A:", "B/", "c.txt"}, {"", {"B/", "c.txt"}, "A:"}},
        {{""}, {"", {""}}},
        {{"-"}, {"", {}}},
    };
    for (const Case& c : cases) {
        // The reset comes once per row and not per argument, since the prefix and the end of
        // switches must carry over within a row but not into the next.
        reset_options();
        std::string label;
        for (const auto& a : c.args) {
            classify_argument(a.c_str());
            label += a + " ";
        }
        expect_state(c.expected, label);
    }
}

TEST(ClassifyArgument, SixtyFifthFileArgumentIsTooMany) {
    machine.trap_exit = true;
    run.banner_shown = true;
    reset_options();
    std::vector<std::string> names;
    for (int i = 0; i < 65; ++i) names.push_back(std::to_string(i) + ".TXT");
    // Indices 0 to 63 fill the list; the name at index 64 is the 65th and has to end the run.
    for (int i = 0; i < 64; ++i) classify_argument(names[size_t(i)].c_str());
    EXPECT_EQ(options.raw_file_count, 64);
    Trapped t = trapped([&] { classify_argument(names[64].c_str()); });
    EXPECT_EQ(t.out, "\nToo many arguments\n");
    EXPECT_EQ(t.status, 1);
}

TEST(ClassifyArgument, OverlongTargetDirectoryIsRefusedNotCut) {
    run.banner_shown = true;
    reset_options();
    // The letters and the backslash make TARGET_DIRECTORY_SIZE - 1 characters, which with the
    // terminating zero fill the field exactly.
    std::string longest = std::string(TARGET_DIRECTORY_SIZE - 2, 'D') + "\\";
    classify_argument(longest.c_str());
    EXPECT_EQ(std::string(options.target_directory), longest);

    reset_options();
    std::string too_long = std::string(TARGET_DIRECTORY_SIZE + 100, 'D') + "\\";
    Trapped t = trapped([&] { classify_argument(too_long.c_str()); });
    EXPECT_EQ(t.status, 1);
    EXPECT_EQ(t.out, "\nDirectory name too long\n");
    // A refused name must leave the field empty, with no cut-off part of it behind.
    EXPECT_EQ(options.target_directory[0], 0);
}

TEST(ClassifyArgument, BadSwitchShowsBannerLetterAndUsage) {
    machine.trap_exit = true;
    run.program_name = "SETUP.EXE";
    for (const char* arg : {"-q", "-yq", "/1", "-z"}) {
        reset_options();
        // The offending character is the last one in each row: in "-yq" the y is accepted and Q is
        // reported. The cast keeps the argument of toupper within its valid range.
        char shown = char(toupper(static_cast<unsigned char>(arg[strlen(arg) - 1])));
        Trapped t = trapped([&] { classify_argument(arg); });
        EXPECT_EQ(t.out, banner_text("SETUP.EXE") + "Bad switch or command: " + shown + "\n\n" + EXPECTED_USAGE)
            << arg;
        EXPECT_EQ(t.status, 1) << arg;
    }
}

// An options line needs "))" at the very start and ends at an unescaped line feed; otherwise the
// whole comment is text to show. Quotes hold blanks together, and a backslash is dropped only
// before a quote or another backslash, so g\h stays whole. Empty quoted arguments vanish, and a
// tab is an argument, not a separator.
TEST(CommentOptions, OptionsLineTable) {
    struct Case {
        std::string comment;
        Expected expected;
        std::string rest;  // the comment text shown after the options line
    } cases[] = {
        {"))-y -o\nHello\n", {"OY", {}}, "Hello\n"},
        {"Hello\n", {"", {}}, "Hello\n"},
        {") -y\n", {"", {}}, ") -y\n"},
        {")) -y \"a b\" c\\\"d e\\\\f g\\h\nX", {"Y", {"a b", "c\"d", "e\\f", "g\\h"}}, "X"},
        {")) -y a\\ b", {"Y", {"b"}, "a\\"}, ""},                // an escaped blank still separates
        {")) -y \"a\\ b\"", {"Y", {"a\\ b"}}, ""},
        {")) -y a\\\nb\nshown", {"Y", {"a\\\nb"}}, "shown"},     // an escaped line feed is kept
        {")) -y a\\", {"Y", {}, "a\\"}, ""},
        {")) -y \"\" z  \t w\n", {"Y", {"z", "\t", "w"}}, ""},
        {"))-y C:\\APP\\ f.txt\n", {"Y", {"f.txt"}, "C:\\APP\\"}, ""},
        {"))-y \"-!echo hi there\"\nrest", {"Y!", {}, "", "", "echo hi there"}, "rest"},
    };
    for (const Case& c : cases) {
        reset_options();
        const char* rest = apply_comment_options(c.comment.c_str());
        expect_state(c.expected, c.comment);
        EXPECT_EQ(std::string(rest), c.rest) << c.comment;
    }
}

// Steps are counted after the "))". The "-y " takes 3 of the 126, so 123 x's form the argument,
// and the remaining 77 stay in the comment as text to show.
TEST(CommentOptions, LineIsReadForAtMost126Steps) {
    reset_options();
    std::string comment = "))-y " + std::string(200, 'x');
    const char* rest = apply_comment_options(comment.c_str());
    ASSERT_EQ(options.raw_file_count, 1);
    EXPECT_EQ(std::string(options.raw_file_arguments[0]), std::string(123, 'x'));
    EXPECT_EQ(rest, comment.c_str() + 2 + 126);

    // Escaped characters count one step for the pair.
    reset_options();
    std::string escaped = "))-y " + std::string(400, '\\');
    rest = apply_comment_options(escaped.c_str());
    // The 400 backslashes are 200 pairs, of which 123 are read, using 246 characters and giving
    // 123 backslashes. Ending in a backslash, the argument becomes the target directory and not a
    // file name.
    EXPECT_EQ(std::string(options.target_directory), std::string(123, '\\'));
    EXPECT_EQ(rest, escaped.c_str() + 5 + 2 * 123);
}

TEST(FileArgumentList, NoCaseDuplicates) {
    // Six additions leave three entries: the first spelling stays, in order of arrival, and later
    // ones differing only in case are dropped. The count holds only if the list is empty at the
    // start.
    for (const char* t : {"A.TXT", "a.txt", "B\\*.*", "b\\*.*", "A.TXT", "c"}) add_file_argument(t);
    ASSERT_EQ(file_argument_count, 3);
    EXPECT_STREQ(file_arguments[0], "A.TXT");
    EXPECT_STREQ(file_arguments[1], "B\\*.*");
    EXPECT_STREQ(file_arguments[2], "c");
}

}  // namespace
