/*
 * Checks how unpack::parse_command_line turns words into Options, and which message it gives for a
 * wrong command line. Both tests go through parse(), which clears the results first, so one
 * Options can serve many cases.
 */
#include <gtest/gtest.h>

#include "unpack/cli.h"

using unpack::Mode;
using unpack::Options;
using unpack::Overwrite;

// Without the reset, the test mode set by one case would still be there when the next expects
// extract.
static bool parse(std::vector<std::string> args, Options& o, std::string& error) {
    o = Options();
    error.clear();
    return unpack::parse_command_line(args, o, error);
}

TEST(UnpackCommandLine, OptionsAndOperandsMayMix) {
    Options o;
    std::string error;
    // The first operand is the archive and later ones are patterns, even with options between
    // them.
    ASSERT_TRUE(parse({"-t", "kit.exe", "-i", "*.txt", "docs"}, o, error)) << error;
    EXPECT_EQ(o.mode, Mode::test);
    EXPECT_TRUE(o.ignore_case);
    EXPECT_EQ(o.file, "kit.exe");
    EXPECT_EQ(o.patterns, (std::vector<std::string>{"*.txt", "docs"}));

    ASSERT_TRUE(parse({"kit.exe"}, o, error));
    EXPECT_EQ(o.mode, Mode::extract);
    EXPECT_EQ(o.overwrite, Overwrite::ask);

    // Letters may share a word; C takes the rest of its word, "out", as its value.
    ASSERT_TRUE(parse({"-xoqCout", "-gsecret", "kit.exe"}, o, error)) << error;
    EXPECT_EQ(o.overwrite, Overwrite::always);
    EXPECT_TRUE(o.quiet);
    EXPECT_EQ(o.directory, "out");
    EXPECT_TRUE(o.have_password);
    EXPECT_EQ(o.password, "secret");

    // After "--" a word with a leading dash is a pattern.
    ASSERT_TRUE(parse({"-C", "out dir", "-g", "pw", "-n", "--", "kit.exe", "-odd-name"}, o, error)) << error;
    EXPECT_EQ(o.directory, "out dir");
    EXPECT_EQ(o.password, "pw");
    EXPECT_EQ(o.overwrite, Overwrite::never);
    EXPECT_EQ(o.patterns, (std::vector<std::string>{"-odd-name"}));

    // A lone "-" is an operand, not an option.
    ASSERT_TRUE(parse({"--list", "--json", "--directory=x", "--password-file", "pw.txt", "-"}, o, error)) << error;
    EXPECT_EQ(o.mode, Mode::list);
    EXPECT_TRUE(o.json);
    EXPECT_EQ(o.password_file, "pw.txt");
    EXPECT_EQ(o.file, "-");
}

TEST(UnpackCommandLine, UsageErrorsAreNamed) {
    // error is a fragment looked for in the message, so the wording around it may change.
    struct {
        std::vector<std::string> args;
        const char* error;
    } cases[] = {
        {{}, "no archive"},
        {{"-l", "-t", "kit"}, "only one of"},
        {{"-z", "kit"}, "unknown option -z"},
        {{"--frobnicate", "kit"}, "unknown option --frobnicate"},
        {{"kit", "-C"}, "needs a value"},
        {{"--json", "kit"}, "--json goes with -l or -t"},
        {{"-p", "--json", "kit"}, "--json goes with"},
        {{"-gx", "--password-file", "f", "kit"}, "exclude each other"},
        {{"--quiet=yes", "kit"}, "takes no value"},
    };
    for (const auto& c : cases) {
        Options o;
        std::string error;
        EXPECT_FALSE(parse(c.args, o, error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    Options o;
    std::string error;
    // Help and version need no archive, unlike the empty command line above.
    EXPECT_TRUE(parse({"--help"}, o, error));
    EXPECT_TRUE(o.help);
    EXPECT_TRUE(parse({"--version"}, o, error));
}
