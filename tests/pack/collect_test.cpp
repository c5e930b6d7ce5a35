/*
 * Checks the two steps that decide what goes into an archive and under which name. collect_inputs
 * turns path arguments into a list of sources, and settle_names then deals with names that would
 * clash on extraction. The collecting tests build real folders in a ScratchFolder, wrap the paths
 * with with_paths and compare the result through names_of. The settling test fills its sources by
 * hand and touches no disk.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pack/collect.h"
#include "pack/settle.h"
#include "scratch_folder.h"

using namespace vaveza::pack;

namespace fs = std::filesystem;

namespace {

// The second part of a PathArg is the folder given with -C, empty when there is none. All other
// options keep their defaults.
PackOptions with_paths(std::vector<PathArg> paths) {
    PackOptions o;
    o.paths = std::move(paths);
    return o;
}

// The suffix tells a folder stored as an entry of its own from a file of the same name.
std::vector<std::string> names_of(const std::vector<Source>& found) {
    std::vector<std::string> names;
    for (const Source& s : found) names.push_back(s.name + (s.directory ? "\\(dir)" : ""));
    return names;
}

TEST(PackCollect, FoldersSortedEmptyOnesKeptExcludedOnesNeverSeen) {
    ScratchFolder t("collect-walk");
    t.file("kit/b.txt");
    t.file("kit/a.txt");
    t.file("kit/sub/c.o");
    t.file("kit/sub/d.txt", "data");
    fs::create_directories(t.root / "kit/empty");
    PackOptions o = with_paths({{t.path("kit"), ""}});
    o.exclude.patterns = {"*.o"};
    Collected c = collect_inputs(o);
    EXPECT_TRUE(c.errors.empty());
    EXPECT_TRUE(c.fatal.empty());
    // A path given without -C is stored from its last part on, so the scratch folder's own path
    // does not show.
    EXPECT_EQ(names_of(c.found), (std::vector<std::string>{"kit\\a.txt", "kit\\b.txt", "kit\\empty\\(dir)", "kit\\sub\\d.txt"}));
    EXPECT_EQ(c.found.back().size, 4u);
    EXPECT_EQ(c.found.back().disk_path, t.path("kit/sub/d.txt"));

    // After -C the path is stored as given, relative to the folder.
    c = collect_inputs(with_paths({{"kit/sub", t.path()}}));
    EXPECT_EQ(names_of(c.found), (std::vector<std::string>{"kit\\sub\\c.o", "kit\\sub\\d.txt"}));
}

TEST(PackCollect, PathsThatCannotBePackedAreCountedOrStopTheWalk) {
    ScratchFolder t("collect-refuse");
    t.file("ok.txt");
    Collected c = collect_inputs(with_paths({{t.path("ok.txt"), ""}, {t.path("missing"), ""}}));
    ASSERT_EQ(c.errors.size(), 1u);
    EXPECT_EQ(c.errors[0], "cannot find " + t.path("missing"));
    // One bad path is enough to refuse the whole run, even though ok.txt was fine.
    EXPECT_EQ(c.failure, "1 input cannot be packed; nothing was written");

#ifndef _WIN32
    // A name the module cannot write: refused with the hint, or mapped.
    // (Windows cannot make the file.)
    t.file("a:b.txt");
    PackOptions o = with_paths({{t.path("a:b.txt"), ""}});
    c = collect_inputs(o);
    ASSERT_EQ(c.errors.size(), 1u);
    EXPECT_NE(c.failure.find("--rename"), std::string::npos) << c.failure;
    o.rename = true;
    c = collect_inputs(o);
    EXPECT_TRUE(c.errors.empty());
    ASSERT_EQ(c.found.size(), 1u);
    EXPECT_EQ(c.found[0].name, "a_b.txt");
    EXPECT_TRUE(c.found[0].mapped);
#endif

    // A path that leaves -C's folder is no input at all.
    c = collect_inputs(with_paths({{"../x", t.path()}}));
    // Reported through fatal, not as a missing file, although ../x was never created.
    EXPECT_EQ(c.fatal, "after -C, give paths inside " + t.path() + ", not ../x");
}

#ifndef _WIN32
TEST(PackCollect, ALinkBackIntoAFolderBeingPackedIsLeftOut) {
    ScratchFolder t("collect-loop");
    t.file("kit/a.txt");
    // The target is relative to the link's own folder, so kit/up leads to the scratch root, which
    // holds kit again; following it would never end.
    fs::create_directory_symlink("..", t.root / "kit/up");
    Collected c = collect_inputs(with_paths({{t.path("kit"), ""}}));
    EXPECT_TRUE(c.errors.empty());
    EXPECT_EQ(names_of(c.found), (std::vector<std::string>{"kit\\a.txt"}));
}
#endif

TEST(PackSettle, ClashesAreRefusedWithEveryPairOrRenamedEachSaid) {
    std::vector<Source> found(2);
    found[0].disk_path = "x/README";
    found[0].name = "README";
    // Different inode numbers present the two as separate files.
    found[0].inode = 1;
    found[1].disk_path = "y/readme";
    found[1].name = "readme";
    found[1].inode = 2;
    Settled s = settle_names(found, false, NameRules::dos);
    EXPECT_TRUE(s.kept.empty());
    EXPECT_EQ(s.said, std::vector<std::string>{"vaveza-pack: x/README and y/readme would both be extracted as readme\n"});
    EXPECT_EQ(s.error, "1 name would clash on extraction, where case does not count; nothing was written "
                       "(--rename stores them under new names)");
    s = settle_names(found, true, NameRules::dos);
    EXPECT_TRUE(s.error.empty());
    ASSERT_EQ(s.kept.size(), 2u);
    // The first source keeps its name; the later one gets the suffix.
    EXPECT_EQ(s.kept[1].name, "readme~1");
    ASSERT_EQ(s.said.size(), 1u);
    // rfind from position 0 is a starts-with test, so the reason in the brackets may change
    // freely.
    EXPECT_EQ(s.said[0].rfind("vaveza-pack: y/readme stored as readme~1 (", 0), 0u) << s.said[0];

    EXPECT_EQ(settle_names({}, false, NameRules::dos).error, "nothing to pack: every input was left out");
}

}  // namespace
