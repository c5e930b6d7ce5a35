// The installed tree: cmake --install puts the programs, manual pages and
// documentation where they belong, and the installed packer finds its module
// without --module, also after the whole prefix has been moved.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <utility>

#include "support/test_support.h"

// The Windows build installs both programs in bin/; this is the POSIX layout.
#ifndef _WIN32
namespace fs = std::filesystem;

namespace {

ChildOptions with_args(std::vector<std::string> args, const std::string& cwd = "") {
    ChildOptions o;
    o.args = std::move(args);
    o.cwd = cwd;
    return o;
}

bool executable(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR);
}

bool page_installed(const std::string& man1, const std::string& page) {
    return file_exists(man1 + "/" + page + ".gz") || file_exists(man1 + "/" + page);
}

TEST(E2eInstall, RelocatedPrefixPacksWithItsOwnModule) {
    std::string root = scratch_dir("install");
    std::string prefix = root + "/prefix";
    ChildResult inst = run_child(VAVEZA_CMAKE_COMMAND, with_args({"--install", VAVEZA_BUILD_DIR, "--prefix", prefix}));
    ASSERT_EQ(inst.status, 0) << inst.out << inst.err;

    EXPECT_TRUE(executable(prefix + "/bin/vaveza-pack"));
    EXPECT_TRUE(executable(prefix + "/lib/vaveza/vaveza"));
    EXPECT_FALSE(file_exists(prefix + "/bin/vaveza")) << "the module is not a command of its own";
    EXPECT_TRUE(page_installed(prefix + "/share/man/man1", "vaveza.1"));
    EXPECT_TRUE(page_installed(prefix + "/share/man/man1", "vaveza-pack.1"));
    EXPECT_TRUE(file_exists(prefix + "/share/doc/vaveza/README.md"));
    EXPECT_TRUE(file_exists(prefix + "/share/doc/vaveza/LICENSE"));
    EXPECT_TRUE(file_exists(prefix + "/share/doc/vaveza/copyright"));
    EXPECT_TRUE(file_exists(prefix + "/share/bash-completion/completions/vaveza-pack"));

    // Moved after installing: the packer looks relative to itself.
    std::string moved = root + "/elsewhere";
    fs::rename(prefix, moved);
    std::string work = scratch_dir("work");
    fs::create_directories(work + "/kit/sub");
    write_file(work + "/kit/sub/a.txt", "installed and moved\n");
    ChildOptions pack = with_args({"-o", "kit.exe", "kit"}, work);
    ChildResult p = run_child(moved + "/bin/vaveza-pack", pack);
    ASSERT_EQ(p.status, 0) << p.err;

    std::string out = scratch_dir("out");
    ChildResult x = run_sfx(work + "/kit.exe", with_args({"-y"}, out));
    ASSERT_EQ(x.status, 0) << x.out;
    EXPECT_EQ(read_text(out + "/kit/sub/a.txt"), "installed and moved\n");
}

}  // namespace
#endif
