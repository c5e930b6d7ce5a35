// The bash completion against the packer: every option of --help is
// offered, and the options that take a file or a folder complete to one.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "support/completion_offers.h"
#include "support/test_support.h"

#ifndef _WIN32
namespace {

std::set<std::string> offers(const std::vector<std::string>& words, const std::string& cwd) {
    return completion_offers(std::string(VAVEZA_SOURCE_DIR) + "/completion/vaveza-pack", "_vaveza_pack", words, cwd);
}

TEST(E2eCompletion, OffersEveryOptionOfHelpAndFilesWhereTheyGo) {
    if (!file_exists("/bin/bash")) GTEST_SKIP() << "bash is not installed";
    ChildOptions h;
    h.args = {"--help"};
    ChildResult help = run_child(VAVEZA_PACK_PATH, h);
    ASSERT_EQ(help.status, 0);
    // The option column of each option line, before its first two blanks.
    std::set<std::string> options;
    for (const std::string& w : help_option_words(help.out))
        if (isalnum(static_cast<unsigned char>(w[1])) || w[1] == '-') options.insert(w);
    ASSERT_GE(options.size(), 20u) << help.out;
    std::set<std::string> offered = offers({"vaveza-pack", "-"}, "");
    std::string missing;
    for (const std::string& o : options)
        if (!offered.count(o)) missing += " " + o;
    EXPECT_EQ(missing, "") << "options of --help the completion does not offer";

    std::string dir = scratch_dir("complete");
    write_file(dir + "/list.txt", "x");
    ASSERT_EQ(system(("mkdir -p '" + dir + "/lib'").c_str()), 0);
    EXPECT_EQ(offers({"vaveza-pack", "-T", "li"}, dir), (std::set<std::string>{"list.txt", "lib"}));
    EXPECT_EQ(offers({"vaveza-pack", "--files-from", "=", "li"}, dir), (std::set<std::string>{"list.txt", "lib"}));
    EXPECT_EQ(offers({"vaveza-pack", "-C", "li"}, dir), (std::set<std::string>{"lib"}));
    EXPECT_EQ(offers({"vaveza-pack", "--exclude", "li"}, dir), (std::set<std::string>{}));
    EXPECT_EQ(offers({"vaveza-pack", "--exclude-v"}, dir), (std::set<std::string>{"--exclude-vcs"}));
}

}  // namespace
#endif
