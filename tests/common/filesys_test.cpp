// The file-system layer as under DOS 6 (plain services only) and DOS 7 with
// long names.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/filesys.h"
#include "support/test_support.h"

using sfx::FS_GET;
using sfx::FS_SET;

namespace {

struct Dos {
    const char* label;
    uint8_t major, minor;
    bool services;
};

void PrintTo(const Dos& d, std::ostream* os) { *os << d.label; }

class FileSys : public testing::TestWithParam<Dos> {
protected:
    void SetUp() override {
        dir = scratch_dir("fs");
        ASSERT_EQ(0, chdir(dir.c_str()));
        machine.dos_major = GetParam().major;
        machine.dos_minor = GetParam().minor;
        machine.long_name_services = GetParam().services;
        detect_long_names();
        write_file(dir + "/ReadMe.Txt", "abc");
        mkdir((dir + "/Docs").c_str(), 0777);
        char v = 1;
        std::string probe = dir + "/ReadMe.Txt";
        xattrs = setxattr(probe.c_str(), "user.probe", &v, 1, 0) == 0;
        removexattr(probe.c_str(), "user.probe");
    }
    bool lfn() const { return long_names != 0; }
    std::string dir;
    bool xattrs = false;
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Versions, FileSys,
                         testing::Values(Dos{"Dos622", 6, 22, true}, Dos{"Dos710", 7, 10, true},
                                         Dos{"Dos710NoLongNames", 7, 10, false}),
                         [](const testing::TestParamInfo<Dos>& i) { return std::string(i.param.label); });

TEST_P(FileSys, DetectionFollowsVersionAndSupport) {
    EXPECT_EQ(GetParam().major >= 7 && GetParam().services ? 1 : 0, long_names);
}

TEST_P(FileSys, ExistsAndAttributes) {
    EXPECT_TRUE(fs_exists("README.TXT"));
    EXPECT_TRUE(fs_exists("docs"));
    EXPECT_FALSE(fs_exists("missing.txt"));
    EXPECT_FALSE(fs_exists("nodir\\missing.txt"));
    EXPECT_EQ(0x10, fs_attributes("DOCS", FS_GET, 0));
    EXPECT_EQ(0x20, fs_attributes("readme.txt", FS_GET, 0));
    fs_error = 0;
    EXPECT_EQ(-1, fs_attributes("missing.txt", FS_GET, 0));
    EXPECT_EQ(ENOENT, fs_error);

    // Only read-only, hidden, system and archive are ever applied.
    EXPECT_EQ(0, fs_set_attributes("README.TXT", 0x37));
    EXPECT_EQ(xattrs ? 0x27 : 0x21, fs_attributes("readme.txt", FS_GET, 0));
    struct stat st;
    stat((dir + "/ReadMe.Txt").c_str(), &st);
    EXPECT_EQ(0u, st.st_mode & 0222);
    EXPECT_EQ(0, fs_set_attributes("README.TXT", 0x20));
    EXPECT_EQ(0x20, fs_attributes("readme.txt", FS_GET, 0));

    // A failed set: -1 under long names, the DOS error otherwise; either way
    // fs_set_attributes reports the failure.
    EXPECT_EQ(lfn() ? -1 : 2, fs_attributes("missing.txt", FS_SET, 0x20));
    EXPECT_EQ(-1, fs_set_attributes("missing.txt", 0x20));
}

TEST_P(FileSys, MakeDirAndErrorNumbers) {
    EXPECT_EQ(0, fs_make_dir("docs\\Sub"));
    EXPECT_TRUE(file_exists(dir + "/Docs/Sub"));
    fs_error = 0;
    EXPECT_EQ(-1, fs_make_dir("DOCS"));  // there already: access denied
    EXPECT_EQ(EACCES, fs_error);
    fs_error = 0;
    EXPECT_EQ(-1, fs_make_dir("nodir\\sub"));
    EXPECT_EQ(ENOENT, fs_error);
    fs_error = 0;
    EXPECT_EQ(-1, fs_make_dir("D:\\x"));
    EXPECT_EQ(ENOENT, fs_error);
}

TEST_P(FileSys, DeleteIgnoresFailures) {
    write_file(dir + "/Docs/Part.Bin", "x");
    fs_delete("DOCS\\PART.BIN");
    EXPECT_FALSE(file_exists(dir + "/Docs/Part.Bin"));
    fs_delete("DOCS\\PART.BIN");
    fs_delete("docs");
    EXPECT_TRUE(file_exists(dir + "/Docs"));
}

TEST_P(FileSys, OpenReadWriteAndCreate) {
    FILE* f = fs_open("readme.txt", "rb");
    ASSERT_NE(nullptr, f);
    EXPECT_EQ('a', dos_getc(f));
    fclose(f);
    fs_error = 0;
    EXPECT_EQ(nullptr, fs_open("missing.txt", "rb"));
    EXPECT_EQ(ENOENT, fs_error);

    // A new name is made under that name (its long name, under long names)
    // and written through the stream.
    f = fs_open("docs\\A Long Name.Text", "wb");
    ASSERT_NE(nullptr, f);
    fputs("one\n", f);
    fclose(f);
    EXPECT_EQ("one\n", read_text(dir + "/Docs/A Long Name.Text"));

    // An existing file is truncated and rewritten; text mode writes CR LF.
    f = fs_open("DOCS\\a long name.text", "w");
    ASSERT_NE(nullptr, f);
    fputs("two\n", f);
    fclose(f);
    EXPECT_EQ("two\r\n", read_text(dir + "/Docs/A Long Name.Text"));

    // A read-only file cannot be opened for writing and keeps its data.
    chmod((dir + "/ReadMe.Txt").c_str(), 0444);
    EXPECT_EQ(nullptr, fs_open("README.TXT", "wb"));
    EXPECT_EQ("abc", read_text(dir + "/ReadMe.Txt"));
    EXPECT_EQ(nullptr, fs_open("nodir\\new.txt", "wb"));
    EXPECT_FALSE(file_exists(dir + "/nodir"));
}

TEST_P(FileSys, StampsRoundTrip) {
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    // 1999-12-31 23:59:58 local.
    uint32_t stamp = (uint32_t((19 << 9) | (12 << 5) | 31) << 16) | ((23 << 11) | (59 << 5) | 29);
    EXPECT_EQ(0, fs_set_stamp("readme.txt", stamp));
    EXPECT_EQ(stamp, fs_file_stamp("README.TXT"));
    struct stat st;
    stat((dir + "/ReadMe.Txt").c_str(), &st);
    EXPECT_EQ(946681198, st.st_mtime);  // 22:59:58 UTC
    EXPECT_EQ("abc", read_text(dir + "/ReadMe.Txt"));

    // What cannot be opened is older than anything.
    EXPECT_EQ(0u, fs_file_stamp("missing.txt"));
    EXPECT_EQ(0u, fs_file_stamp("docs"));
    EXPECT_EQ(-1, fs_set_stamp("missing.txt", stamp));
}

TEST_P(FileSys, FoldNameOnlyWithoutLongNames) {
    char name[] = "dir\\a.txt";
    fs_fold_name(name);
    EXPECT_STREQ(lfn() ? "dir\\a.txt" : "DIR\\A.TXT", name);
}

TEST(FileSysDos, LongNamesUnderLowerDos) {
    // The carry is preset, so a service the DOS does not know fails.
    machine.dos_major = 6;
    detect_long_names();
    EXPECT_EQ(0, long_names);
    DosRegisters r;
    EXPECT_NE(0, lfn_call(0x7143, r));
    EXPECT_EQ(0x7100, r.ax);
    machine.dos_major = 7;
    EXPECT_TRUE(lfn_volume_info("C:"));
    EXPECT_FALSE(lfn_volume_info("D:"));
}

TEST(FileSysDos, ShortNameNeedsRoomAndAnExistingName) {
    std::string d = scratch_dir("alias");
    ASSERT_EQ(0, chdir(d.c_str()));
    write_file(d + "/Long Name.Text", "");
    char small[79] = "untouched";
    EXPECT_EQ(0, lfn_short_name("long name.text", small, sizeof small));
    EXPECT_STREQ("untouched", small);
    char buffer[512];
    std::string want = dos_form(d + "/Long Name.Text");
    EXPECT_EQ(int(want.size()), lfn_short_name("LONG NAME.TEXT", buffer, sizeof buffer));
    EXPECT_EQ(want, buffer);
    EXPECT_EQ(0, lfn_short_name("missing", buffer, sizeof buffer));
    EXPECT_STREQ("", buffer);
    // An alias longer than the buffer is a failed query, not a cut name.
    char fits[80];
    std::string deep = d;
    while (dos_form(deep).size() < 100) {
        deep += "/deeper";
        mkdir(deep.c_str(), 0777);
    }
    ASSERT_EQ(0, chdir(deep.c_str()));
    EXPECT_EQ(0, lfn_short_name(".", fits, sizeof fits));
    EXPECT_STREQ("", fits);
}

TEST(FileSysDos, OverlongNameIsNotCut) {
    std::string d = scratch_dir("long");
    ASSERT_EQ(0, chdir(d.c_str()));
    long_names = 0;
    // Cut to the working buffer, this name would be OUT.TXT itself.
    std::string name = "OUT.TXT" + std::string(600, '\\') + "X";
    EXPECT_EQ(nullptr, fs_open(name.c_str(), "wb"));
    EXPECT_FALSE(file_exists(d + "/OUT.TXT"));
}

// The long-name create makes the file before the open by its alias; when that
// open cannot follow (here the alias would not fit the working name), the
// empty file must not stay behind.
TEST(FileSysDos, FailedOpenAfterTheLongNameCreateLeavesNothing) {
    machine.dos_major = 7;
    machine.long_name_services = true;
    detect_long_names();
    ASSERT_EQ(1, long_names);
    std::string deep = scratch_dir("deep");
    while (dos_form(deep).size() < 520) {
        deep += "/a-rather-long-folder-name";
        ASSERT_EQ(0, mkdir(deep.c_str(), 0777));
    }
    ASSERT_EQ(0, chdir(deep.c_str()));
    fs_error = 0;
    EXPECT_EQ(nullptr, fs_open("New File.Txt", "wb"));
    EXPECT_EQ(ENOENT, fs_error);
    EXPECT_FALSE(file_exists(deep + "/New File.Txt"));
}

namespace {
std::string appearing_file;
// Another program makes the file just before the long-name create is served.
void make_file_before_create(const DosRegisters& r) {
    if (r.ax == 0x716C && !appearing_file.empty()) {
        write_file(appearing_file, "theirs");
        appearing_file.clear();
    }
}
}  // namespace

// An open for a new file only ('x') never empties a file that is there, even
// one that appears after the run could have asked whether the name is free;
// a folder at the name is a taken name, so a caller trying names goes on.
TEST(FileSysDos, ExclusiveOpenUnderLongNamesNeverEmptiesAFile) {
    machine.dos_major = 7;
    machine.long_name_services = true;
    detect_long_names();
    ASSERT_EQ(1, long_names);
    std::string d = scratch_dir("excl");
    ASSERT_EQ(0, chdir(d.c_str()));

    appearing_file = d + "/Late Comer.Tmp";
    machine.before_int21 = make_file_before_create;
    fs_error = 0;
    EXPECT_EQ(nullptr, fs_open("Late Comer.Tmp", "wbx"));
    machine.before_int21 = nullptr;
    EXPECT_EQ(EEXIST, fs_error);
    EXPECT_EQ("theirs", read_text(d + "/Late Comer.Tmp"));

    ASSERT_EQ(0, mkdir((d + "/A Folder").c_str(), 0777));
    struct Case {
        const char* name;
        FILE* opened;
        int error;
    };
    for (const Case& c : {Case{"A Folder", nullptr, EEXIST}, Case{"No Folder\\New.Tmp", nullptr, ENOENT}}) {
        fs_error = 0;
        EXPECT_EQ(c.opened, fs_open(c.name, "wbx")) << c.name;
        EXPECT_EQ(c.error, fs_error) << c.name;
    }

    FILE* f = fs_open("Brand New.Tmp", "wbx");
    ASSERT_NE(nullptr, f);
    fputs("ours", f);
    fclose(f);
    EXPECT_EQ("ours", read_text(d + "/Brand New.Tmp"));
    fs_error = 0;
    EXPECT_EQ(nullptr, fs_open("brand new.tmp", "wbx"));
    EXPECT_EQ(EEXIST, fs_error);
    EXPECT_EQ("ours", read_text(d + "/Brand New.Tmp"));
}
