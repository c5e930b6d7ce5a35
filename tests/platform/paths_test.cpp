// DOS path mapping onto the host and back.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/host.h"
#include "platform/platform.h"
#include "support/test_support.h"
#include "fresh_machine.h"

namespace {

using DosPaths = FreshMachine;

std::string map(const std::string& dos, int* error = nullptr) {
    char host[4096];
    int e = dos_map_path(dos.c_str(), host, sizeof host);
    if (error) *error = e;
    return e ? std::string() : std::string(host);
}

std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = char(c - 32);
    return s;
}

}  // namespace

TEST_F(DosPaths, DriveSeparatorsAndRelativeNames) {
    std::string d = scratch_dir("map");
    ASSERT_EQ(0, chdir(d.c_str()));
    struct Case {
        const char* dos;
        std::string host;
    } cases[] = {
        {"C:\\", "/"},
        {"c:/", "/"},
        {"C:\\tmp", "/tmp"},
        {"\\tmp\\", "/tmp"},
        {"C:", d},
        {"C:new.txt", d + "/new.txt"},
        {"new.txt", d + "/new.txt"},
        {"sub\\x/y", d + "/sub/x/y"},
        {"sub\\\\x", d + "/sub/x"},
        {"..\\y", d + "/../y"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.host, map(c.dos)) << c.dos;
}

TEST_F(DosPaths, Failures) {
    int e = 0;
    map("D:\\x", &e);
    EXPECT_EQ(15, e);
    map("a:", &e);
    EXPECT_EQ(15, e);
    map("", &e);
    EXPECT_EQ(3, e);
    char tiny[4];
    EXPECT_EQ(3, dos_map_path("C:\\tmp\\longer", tiny, sizeof tiny));
}

TEST_F(DosPaths, ExistingComponentsFoundWithoutRegardToCase) {
    std::string d = scratch_dir("Case");
    mkdir((d + "/Docs").c_str(), 0777);
    write_file(d + "/Docs/ReadMe.txt", "x");
    write_file(d + "/Docs/a.txt", "1");
    write_file(d + "/Docs/A.TXT", "2");
    std::string dos = "C:" + upper(d);  // the scratch path itself only in upper case
    for (char& c : dos)
        if (c == '/') c = '\\';
    EXPECT_EQ(d + "/Docs/ReadMe.txt", map(dos + "\\DOCS\\README.TXT"));
    EXPECT_EQ(d + "/Docs/ReadMe.txt", map(dos + "/docs/readme.txt"));
    // An exact match wins over a folded one; among folded ones the choice is
    // fixed, not left to directory order.
    EXPECT_EQ(d + "/Docs/a.txt", map(dos + "\\DOCS\\a.txt"));
    EXPECT_EQ(d + "/Docs/A.TXT", map(dos + "\\DOCS\\A.TXT"));
    EXPECT_EQ(d + "/Docs/A.TXT", map(dos + "\\DOCS\\A.txt"));
    // New components keep the spelling they were given.
    EXPECT_EQ(d + "/Docs/New/File.Txt", map(dos + "\\docs\\New\\File.Txt"));
    // The same choice from the listings a run keeps, made again as the run
    // removes the spellings one by one.
    write_file(d + "/Docs/A.txt", "3");
    host_start_run();
    for (const char* next : {"A.TXT", "A.txt", "a.txt"}) {
        std::string chosen = map(dos + "\\DOCS\\a.TXT");
        EXPECT_EQ(d + "/Docs/" + next, chosen);
        ASSERT_EQ(0, host_delete_file((dos + "\\DOCS\\" + next).c_str())) << next;
    }
    EXPECT_EQ(d + "/Docs/a.TXT", map(dos + "\\DOCS\\a.TXT"));
}

TEST_F(DosPaths, HostToDosForm) {
    struct Case {
        const char* host;
        const char* dos;
    } cases[] = {
        {"/", "C:\\"},
        {"/home/user/x", "C:\\home\\user\\x"},
        {"/home//user/./x/", "C:\\home\\user\\x"},
        // ".." takes out the component before it, and stays at the root.
        {"/home/user/../x/..", "C:\\home"},
        {"/a/b/../../../c", "C:\\c"},
        {"/..", "C:\\"},
        {"//a/.//b/.", "C:\\a\\b"},
        {"/a/..b/.c/...", "C:\\a\\..b\\.c\\..."},
        // A '\\' inside a host name is part of that one component.
        {"/a/b\\c/..", "C:\\a"},
    };
    char out[256];
    for (const Case& c : cases) {
        dos_path_from_host(c.host, out, sizeof out);
        EXPECT_STREQ(c.dos, out) << c.host;
    }
    ASSERT_EQ(0, chdir("/tmp"));
    dos_path_from_host("rel/f", out, sizeof out);
    EXPECT_STREQ("C:\\tmp\\rel\\f", out);
    dos_path_from_host("/home/user/x", out, 6);  // cut, still terminated
    EXPECT_STREQ("C:\\ho", out);
}

// During a run, what was checked is what is written to: a folder of the
// target swapped for a link to elsewhere after it was first reached keeps
// receiving the run's files (and folders) where it really is, and one
// swapped before it was reached is refused, not followed.
TEST_F(DosPaths, LinksSwappedInDuringARunRedirectNothing) {
    std::string root = scratch_dir("swap");
    std::string target = root + "/target", outside = root + "/outside";
    ASSERT_EQ(0, mkdir(target.c_str(), 0755));
    ASSERT_EQ(0, mkdir(outside.c_str(), 0755));
    ASSERT_EQ(0, mkdir((target + "/SEEN").c_str(), 0755));
    ASSERT_EQ(0, mkdir((target + "/UNSEEN").c_str(), 0755));
    ASSERT_EQ(0, chdir(target.c_str()));
    host_start_run();
    auto write = [](const char* name) {
        FILE* f = dos_fopen(name, "wb");
        if (f) fclose(f);
        return f != nullptr;
    };
    ASSERT_FALSE(dos_path_leaves_through_link("", "SEEN\\ONE.TXT"));
    ASSERT_TRUE(write("SEEN\\ONE.TXT"));
    // Swapped now, after the checks.
    for (const char* folder : {"SEEN", "UNSEEN"}) {
        std::string real = target + "/" + folder;
        ASSERT_EQ(0, rename(real.c_str(), (real + ".REAL").c_str()));
        ASSERT_EQ(0, symlink(outside.c_str(), real.c_str()));
    }
    EXPECT_TRUE(write("SEEN\\TWO.TXT"));
    DosRegisters r;
    r.ax = 0x3900;
    r.ds = const_cast<char*>("SEEN\\SUB");
    dos_int21(r);
    EXPECT_EQ(0, r.carry);
    EXPECT_FALSE(write("UNSEEN\\THREE.TXT"));
    EXPECT_TRUE(dos_path_leaves_through_link("", "UNSEEN\\THREE.TXT"));
    EXPECT_TRUE(file_exists(target + "/SEEN.REAL/TWO.TXT"));
    struct stat st;
    EXPECT_EQ(0, stat((target + "/SEEN.REAL/SUB").c_str(), &st));
    EXPECT_FALSE(file_exists(outside + "/TWO.TXT"));
    EXPECT_FALSE(file_exists(outside + "/SUB"));
    EXPECT_FALSE(file_exists(outside + "/THREE.TXT"));
}
