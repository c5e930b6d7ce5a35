/*
 * Runs the packer's command line parser on argument lists and checks what it returns, without
 * packing anything. One test fixes the exact text of the refusals, one the values and defaults of
 * accepted lines, and the last reads the help text and tries each option it shows. All of them go
 * through parse, which puts the program name in front and builds the argument array that main
 * would get.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "pack/options.h"

using namespace vaveza::pack;

namespace {

// The command line "vaveza-pack ARGS..." parsed.
ParsedArguments parse(std::vector<std::string> args) {
    args.insert(args.begin(), "vaveza-pack");
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so they are collected only after the insert,
    // which may move those strings. args must live until the parser returns.
    for (std::string& a : args) argv.push_back(a.data());
    // As for main, a null pointer ends the array and is not part of the count.
    argv.push_back(nullptr);
    return parse_arguments(int(args.size()), argv.data());
}

// The texts are compared whole. Rows about one option fill in the rest where needed, such as -o x
// and the path d, so that no other refusal answers first. The row --bogus has no output file
// either, and shows that the unknown option is reported ahead of it.
TEST(PackOptions, RefusalsNameTheOptionAndTheProblem) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--bogus"}, "unknown option '--bogus' (see --help)"},
        {{"--bogus=1"}, "unknown option '--bogus' (see --help)"},
        {{"-o"}, "-o needs a value (see --help)"},
        {{"-o", "x", "--files-from"}, "--files-from needs a value (see --help)"},
        {{"-o", "x", "--rename=yes", "d"}, "--rename takes no value"},
        {{"-o", "x", "--=x", "d"}, "-- takes no value"},
        // A repeated comment is refused as such even without its value.
        {{"-o", "x", "-c", "a", "--comment-file"}, "give the comment only once (-c or --comment-file)"},
        {{"-o", "x", "--archive", "a", "--archive"}, "give --archive only once"},
        {{"-o", "x", "--threads", "0", "d"}, "--threads takes a number from 1 to 256, not '0'"},
        {{"-o", "x", "--threads=4x", "d"}, "--threads takes a number from 1 to 256, not '4x'"},
        {{"-o", "x", "--garble-modifier", "256", "-p", "k", "d"}, "--garble-modifier takes a number from 0 to 255, not '256'"},
        {{"-o", "x", "--garble-modifier", "1", "d"}, "--garble-modifier has no effect without -p PASSWORD"},
        {{"-o", "x", "-m0", "-9", "d"}, "-m0 stores entries, so a compression level has no effect"},
        {{"-o", "x", "--null", "d"}, "--null has no effect without -T or --files-from"},
        {{"-o", "x", "--archive", "a", "-C", "d"}, "-C cannot go with --archive, which copies the archive unchanged"},
        {{"-o", "x", "--archive", "a", "d"}, "file or folder paths cannot go with --archive, which copies the archive unchanged"},
        {{"-o", "x"}, "nothing to pack: give at least one file or folder (see --help)"},
        {{"d"}, "no output file given (-o FILE; see --help)"},
        {{"-o", "", "d"}, "-o needs a file name"},
        {{"-o", "x", "--exclude=", "d"}, "--exclude needs a pattern"},
    };
    for (const Case& c : cases) {
        ParsedArguments r = parse(c.args);
        EXPECT_EQ(r.action, ParsedArguments::error) << c.message;
        EXPECT_EQ(r.message, c.message);
    }
}

TEST(PackOptions, ValuesFoldersAndDefaults) {
    // A -C holds for the paths after it until the next one, so a, b and c each get another base.
    // The -q after -- becomes the fourth path.
    ParsedArguments r = parse({"-o", "x.exe", "--threads=3", "-9", "-C", "top", "a", "-C", "sub", "b", "-C", "/abs", "c",
                               "--exclude", "./build/", "-c", "hello", "--", "-q"});
    ASSERT_EQ(r.action, ParsedArguments::pack) << r.message;
    const PackOptions& o = r.options;
    EXPECT_EQ(o.output, "x.exe");
    EXPECT_EQ(o.threads, 3);
    EXPECT_EQ(o.level, 9);
    ASSERT_EQ(o.paths.size(), 4u);
    // As with tar, a relative -C lies inside the one before it.
    EXPECT_EQ(o.paths[0].base, "top");
    EXPECT_EQ(o.paths[1].base, "top/sub");
    EXPECT_EQ(o.paths[2].base, "/abs");
    // After --, what looks like an option is a path.
    EXPECT_EQ(o.paths[3].path, "-q");
    EXPECT_FALSE(o.quiet);
    // The leading ./ and the final slash are dropped from the pattern.
    EXPECT_EQ(o.exclude.patterns, std::vector<std::string>{"build"});
    EXPECT_EQ(o.comment, "hello\n");  // the module shows what follows on a line of its own
    EXPECT_FALSE(o.module.empty());

    r = parse({"-o", "x.exe", "d"});
    ASSERT_EQ(r.action, ParsedArguments::pack);
    // With no --threads given only the lower limit is checked, not a fixed number.
    EXPECT_GE(r.options.threads, 1);
    EXPECT_EQ(r.options.level, DEFAULT_LEVEL);

    // Help wins over the missing path, which would otherwise be an error. The next line shows that
    // --version is accepted even with a value.
    EXPECT_EQ(parse({"-o", "x", "-h"}).action, ParsedArguments::help);
    EXPECT_EQ(parse({"--version=1"}).action, ParsedArguments::version);
}

// --help is built from the option table: every option it shows is one the
// parser knows, and the column layout holds.
TEST(PackOptions, EveryOptionInTheHelpIsKnownToTheParser) {
    std::istringstream help(usage_text());
    std::string line;
    int options = 0;
    while (std::getline(help, line)) {
        if (line.rfind("  -", 0) != 0) continue;
        // Takes the first name on the line, up to a space or comma: "  -o FILE" gives -o. If
        // neither follows, the length is huge and substr stops at the end of the line.
        std::string name = line.substr(2, line.find_first_of(" ,", 2) - 2);
        if (name == "-1") name = "-5";  // "-1 .. -9"
        ++options;
        ParsedArguments r = parse({name});
        // The option is given alone, so other refusals, such as a missing value or output file,
        // are expected and do not count. Only a message that begins with these words fails.
        EXPECT_NE(r.message.rfind("unknown option", 0), 0u) << name;
        // The help of an option short enough starts in the column.
        if (const size_t gap = line.find("  ", 2); gap != std::string::npos) {
            // The first double space after the name marks the gap, and the description must start
            // at index 24. Lines without such a gap are not checked.
            EXPECT_EQ(line.find_first_not_of(' ', gap), 24u) << line;
        }
    }
    // Without this, a help text whose option lines are no longer recognised would pass with
    // nothing checked.
    EXPECT_GT(options, 0);
}

}  // namespace
