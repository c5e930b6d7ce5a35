// Where the packer looks for its module when --module is not given.
#include <gtest/gtest.h>

#include <filesystem>

#include "pack/module_path.h"
#include "support/test_support.h"

using namespace vaveza::pack;

namespace fs = std::filesystem;

namespace {

std::string normal(const std::string& p) { return fs::path(p).lexically_normal().string(); }

TEST(ModulePath, InstalledLayoutAndBuildTree) {
#ifdef _WIN32
    GTEST_SKIP() << "the installed POSIX layout (lib/vaveza); on Windows the module is beside the packer";
#endif
    struct Case {
        const char* what;
        const char* packer;                 // below the scratch folder
        std::vector<const char*> present;   // files made below the scratch folder
        const char* expected;               // below the scratch folder
    } cases[] = {
        {"installed prefix", "p/bin/vaveza-pack", {"p/lib/vaveza/vaveza"}, "p/lib/vaveza/vaveza"},
        {"build tree", "build/vaveza-pack", {"build/vaveza"}, "build/vaveza"},
        // A foreign program of that name in bin/ must not be taken for the module.
        {"installed wins over bin", "p/bin/vaveza-pack", {"p/bin/vaveza", "p/lib/vaveza/vaveza"}, "p/lib/vaveza/vaveza"},
        {"missing, installed layout", "p/bin/vaveza-pack", {}, "p/lib/vaveza/vaveza"},
        {"missing, build tree", "build/vaveza-pack", {}, "build/vaveza"},
        {"a folder is not a module", "build/vaveza-pack", {"lib/vaveza/vaveza/x", "build/vaveza"}, "build/vaveza"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string root = scratch_dir("mp");
        fs::create_directories(fs::path(root + "/" + c.packer).parent_path());
        write_file(root + "/" + c.packer, "packer");
        for (const char* f : c.present) {
            fs::create_directories(fs::path(root + "/" + f).parent_path());
            write_file(root + "/" + f, "module");
        }
        EXPECT_EQ(normal(module_path_for(root + "/" + c.packer)), normal(root + "/" + c.expected));
    }
}

#ifdef _WIN32
// Installed or built, the Windows module stands beside the packer, and
// nothing else is taken for it.
TEST(ModulePath, OnWindowsTheModuleBesideThePacker) {
    std::string root = scratch_dir("mpw");
    fs::create_directories(root + "/p/lib/vaveza");
    write_file(root + "/p/lib/vaveza/vaveza.exe", "module");
    for (const char* packer : {"/p/bin/vaveza-pack.exe", "\\p\\bin\\vaveza-pack.exe"})
        EXPECT_EQ(normal(module_path_for(root + packer)), normal(root + "/p/bin/vaveza.exe")) << packer;
    EXPECT_EQ(module_path_for("vaveza-pack.exe"), "vaveza.exe");
}
#endif

}  // namespace
