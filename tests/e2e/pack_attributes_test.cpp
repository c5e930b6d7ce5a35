// DOS attributes through a round trip: files the module extracts with their
// hidden, system, archive and read-only bits, packed again by vaveza-pack,
// come back with the same bits (from the native attributes on Windows, from
// what the module keeps beside the files elsewhere).
#include <gtest/gtest.h>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <filesystem>
#else
#include <sys/xattr.h>
#endif

#include <sstream>

#include "support/test_support.h"

namespace {

// The attribute column of the plain listing's row for `name`.
std::string listed_attributes(const std::string& listing, const std::string& name) {
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.compare(0, name.size() + 1, name + " ") != 0) continue;
        std::istringstream fields(line);
        std::string field, previous;
        // name, sizes, ratio, date, time, CRC, then the attributes
        for (int i = 0; i < 8 && fields >> field; ++i) previous = field;
        return previous;
    }
    return "(not listed)";
}

// What the packer should store for a file the module extracted: the bits
// asked for, except that wine reports the archive bit on every file.
std::string expected_letters(const std::string& path, const char* asked) {
    std::string letters = asked;
#ifdef _WIN32
    DWORD a = GetFileAttributesW(std::filesystem::path(path).wstring().c_str());
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_ARCHIVE)) letters[0] = 'A';
#else
    (void)path;
#endif
    return letters;
}

#ifndef _WIN32
bool keeps_xattrs(const std::string& dir) {
    std::string probe = dir + "/probe";
    write_file(probe, std::string());
    uint8_t v = 1;
    bool ok = setxattr(probe.c_str(), "user.probe", &v, 1, 0) == 0;
    remove(probe.c_str());
    return ok;
}
#endif

}  // namespace

TEST(E2ePackAttributes, HiddenSystemArchiveAndReadOnlySurviveExtractAndRepack) {
    struct Case {
        const char* name;
        uint16_t attributes;
        const char* listed;
    };
    const Case cases[] = {
        {"PLAIN.TXT", 0x20, "A--W"},   {"HIDDEN.TXT", 0x22, "A-HW"}, {"DESKTOP.INI", 0x26, "ASHW"},
        {"SYSTEM.SYS", 0x04, "-S-W"},  {"NOARC.TXT", 0x00, "---W"},  {"ALL.SYS", 0x27, "ASHR"},
        {"RO.TXT", 0x21, "A--R"},
    };
    std::vector<PackEntry> entries;
    for (const Case& c : cases) {
        PackEntry e = make_stored_entry(std::string("KIT\\") + c.name, bytes_of(std::string(c.name) + "\n"));
        e.header.attributes = c.attributes;
        entries.push_back(e);
    }
    std::string first = scratch_dir("first");
#ifndef _WIN32
    if (!keeps_xattrs(first)) GTEST_SKIP() << "the file system keeps no extended attributes";
#endif
    std::string sfx = make_sfx(scratch_dir("sfx") + "/first.exe", write_archive(main_header(), entries));
    ChildOptions o;
    o.cwd = first;
    o.args = {"-y"};
    ChildResult x = run_sfx(sfx, o);
    ASSERT_EQ(x.status, 0) << x.out;

    std::string again = first + "/again.exe";
    ChildResult p = run_pack({"-o", again, "KIT"}, first);
    ASSERT_EQ(p.status, 0) << p.err;
    o.args = {"-l"};
    ChildResult l = run_sfx(again, o);
    ASSERT_EQ(l.status, 0) << l.out;
    for (const Case& c : cases)
        EXPECT_EQ(listed_attributes(l.out, c.name), expected_letters(first + "/KIT/" + c.name, c.listed))
            << c.name << "\n" << l.out;

    // And once more through the module: the second kit restores them too.
    std::string second = scratch_dir("second");
    o.cwd = second;
    o.args = {"-y"};
    ASSERT_EQ(run_sfx(again, o).status, 0);
    ChildResult p2 = run_pack({"-o", first + "/third.exe", "KIT"}, second);
    ASSERT_EQ(p2.status, 0) << p2.err;
    o.args = {"-l"};
    ChildResult l2 = run_sfx(first + "/third.exe", o);
    for (const Case& c : cases)
        EXPECT_EQ(listed_attributes(l2.out, c.name), expected_letters(second + "/KIT/" + c.name, c.listed))
            << c.name << "\n" << l2.out;
}
