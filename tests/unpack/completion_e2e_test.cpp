// The bash completion of vaveza-unpack: every option of --help is offered,
// -C completes to folders, and after the archive its entries are offered.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "tests/unpack/unpack_test_util.h"

#ifndef _WIN32
namespace {

std::set<std::string> offers(const std::vector<std::string>& words, const std::string& cwd) {
    std::string script = "source '" + std::string(VAVEZA_SOURCE_DIR) + "/completion/vaveza-unpack'; COMP_WORDS=(";
    for (const std::string& w : words) script += "'" + w + "' ";
    script += "); COMP_CWORD=" + std::to_string(words.size() - 1) + "; _vaveza_unpack; printf '%s\\n' \"${COMPREPLY[@]}\"";
    ChildOptions o;
    o.args = {"--norc", "--noprofile", "-c", script};
    o.cwd = cwd;
    ChildResult r = run_child("/bin/bash", o);
    EXPECT_EQ(r.status, 0) << r.err;
    std::set<std::string> out;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.insert(line);
    return out;
}

}  // namespace

TEST(E2eUnpackCompletion, OffersOptionsFoldersAndTheArchivesEntries) {
    if (!file_exists("/bin/bash")) GTEST_SKIP() << "bash is not installed";
    ChildResult help = ut::unpack({"--help"});
    std::set<std::string> offered = offers({VAVEZA_UNPACK_PATH, "-"}, "");
    std::istringstream in(help.out);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("  -", 0) != 0) continue;
        std::istringstream column(line.substr(2, line.find("  ", 2) - 2));
        for (std::string w; column >> w;) {
            if (!w.empty() && w.back() == ',') w.pop_back();
            if (w.size() > 1 && w[0] == '-') {
                EXPECT_TRUE(offered.count(w)) << w << " is not offered";
            }
        }
    }
    std::string dir = scratch_dir("complete");
    write_file(dir + "/docs.exe", write_sfx(module_bytes(), ut::archive_of({ut::stored("DOCS\\A B.TXT", "a"),
                                                                              ut::stored("DOCS\\C.TXT", "c"),
                                                                              ut::stored("README", "r")})));
    ASSERT_EQ(system(("mkdir -p '" + dir + "/dest'").c_str()), 0);
    EXPECT_EQ(offers({VAVEZA_UNPACK_PATH, "-C", "de"}, dir), (std::set<std::string>{"dest"}));
    EXPECT_EQ(offers({VAVEZA_UNPACK_PATH, "-t", "do"}, dir), (std::set<std::string>{"docs.exe"}));
    EXPECT_EQ(offers({VAVEZA_UNPACK_PATH, "-C", "dest", "docs.exe", "DOCS/"}, dir),
              (std::set<std::string>{"DOCS/A B.TXT", "DOCS/C.TXT"}));
    EXPECT_EQ(offers({VAVEZA_UNPACK_PATH, "docs.exe", ""}, dir),
              (std::set<std::string>{"DOCS/A B.TXT", "DOCS/C.TXT", "README"}));
}
#endif
