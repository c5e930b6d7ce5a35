// The bash completion of vaveza-unpack: every option of --help is offered,
// -C completes to folders, and after the archive its entries are offered.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "support/completion_offers.h"
#include "tests/unpack/unpack_test_util.h"

#ifndef _WIN32
namespace {

// Binds completion_offers to the script and function under test; the last of words is the one
// being completed.
std::set<std::string> offers(const std::vector<std::string>& words, const std::string& cwd) {
    return completion_offers(std::string(VAVEZA_SOURCE_DIR) + "/completion/vaveza-unpack", "_vaveza_unpack", words,
                             cwd);
}

}  // namespace

TEST(E2eUnpackCompletion, OffersOptionsFoldersAndTheArchivesEntries) {
    if (!file_exists("/bin/bash")) GTEST_SKIP() << "bash is not installed";
    // The expected options come from the program's own help, so an option added there but not to
    // the completion fails here.
    ChildResult help = ut::unpack({"--help"});
    std::set<std::string> offered = offers({VAVEZA_UNPACK_PATH, "-"}, "");
    for (const std::string& w : help_option_words(help.out)) EXPECT_TRUE(offered.count(w)) << w << " is not offered";
    std::string dir = scratch_dir("complete");
    // The blank in "A B.TXT" shows that a name is offered whole, not split into words. Names
    // stored with backslashes are expected with slashes.
    write_file(dir + "/docs.exe", write_sfx(module_bytes(), ut::archive_of({ut::stored("DOCS\\A B.TXT", "a"),
                                                                              ut::stored("DOCS\\C.TXT", "c"),
                                                                              ut::stored("README", "r")})));
    ASSERT_EQ(system(("mkdir -p '" + dir + "/dest'").c_str()), 0);
    // docs.exe lies in the same folder.
    EXPECT_EQ(offers({VAVEZA_UNPACK_PATH, "-C", "de"}, dir), (std::set<std::string>{"dest"}));
    EXPECT_EQ(offers({VAVEZA_UNPACK_PATH, "-t", "do"}, dir), (std::set<std::string>{"docs.exe"}));
    // "dest" is the value of -C, so docs.exe is the archive; README lacks the typed prefix.
    EXPECT_EQ(offers({VAVEZA_UNPACK_PATH, "-C", "dest", "docs.exe", "DOCS/"}, dir),
              (std::set<std::string>{"DOCS/A B.TXT", "DOCS/C.TXT"}));
    // An empty last word matches all three entries.
    EXPECT_EQ(offers({VAVEZA_UNPACK_PATH, "docs.exe", ""}, dir),
              (std::set<std::string>{"DOCS/A B.TXT", "DOCS/C.TXT", "README"}));
}
#endif
