// Extraction end to end: the built module runs over packed self-extractors
// and the files it leaves are compared byte for byte, with their stamps and
// read-only bits; breaks, refused names, long names and a packer round trip.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

// A zone with daylight saving, so local-time conversions are exercised.
const char* const ZONE = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr int64_t SUMMER = 1688169600;  // 2023-07-01 00:00:00 UTC
constexpr int64_t WINTER = 1705000000;  // 2024-01-11, even seconds

void use_zone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
}

PackEntry entry_of(const std::string& name, const std::string& content, bool compressed = false) {
    return compressed ? make_compressed_entry(name, bytes_of(content)) : make_stored_entry(name, bytes_of(content));
}

PackEntry& with(PackEntry& e, uint8_t host, uint8_t type, int64_t when, uint16_t attributes) {
    e.header.host_os = host;
    e.header.file_type = type;
    // UNIX hosts store the Unix time, DOS-like hosts the local DOS stamp.
    e.header.stamp = host == 2 ? uint32_t(when) : pack_dos_stamp(when);
    e.header.attributes = attributes;
    return e;
}

// Bytes that compress somewhat: runs, repeats and noise.
std::string mixed_bytes(size_t n, uint32_t seed) {
    std::string s;
    uint32_t x = seed;
    while (s.size() < n) {
        x = x * 1103515245u + 12345u;
        if ((x >> 28) < 5 && s.size() > 300) {
            size_t back = 1 + (x >> 8) % 300, len = 3 + (x >> 4) % 40;
            for (size_t i = 0; i < len && s.size() < n; ++i) s += s[s.size() - back];
        } else {
            s += char(x >> 16);
        }
    }
    return s;
}

struct FileFacts {
    bool exists = false;
    bool directory = false;
    int64_t mtime = 0;
    bool writable = false;
};

FileFacts facts(const std::string& path) {
    FileFacts f;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return f;
    f.exists = true;
    f.directory = S_ISDIR(st.st_mode);
    f.mtime = st.st_mtime;
    f.writable = (st.st_mode & 0200) != 0;
    return f;
}

// Every regular file below root, relative to it.
std::set<std::string> files_below(const std::string& root) {
    std::set<std::string> out;
    for (auto& p : fs::recursive_directory_iterator(root))
        if (p.is_regular_file()) out.insert(fs::relative(p.path(), root).string());
    return out;
}

bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

TEST(E2eExtract, FilesCarryContentsStampsAndAttributes) {
    use_zone(ZONE);
    const std::string readme = "line one\nline two \xE9\n";
    const std::string unix_text = std::string("caf\xE9\n\x01\x80z\n", 9);
    const std::string data = mixed_bytes(70000, 7);
    std::vector<PackEntry> entries;
    entries.push_back(entry_of("DOCS\\README.TXT", readme));
    with(entries.back(), 0, 1, SUMMER, 0x20);
    entries.push_back(entry_of("UNIX.TXT", unix_text));
    with(entries.back(), 2, 1, WINTER, 0x01);  // a UNIX entry's attributes are not applied
    entries.push_back(entry_of("BIN\\DATA.BIN", data, true));
    with(entries.back(), 0, 0, WINTER, 0x21);
    entries.push_back(entry_of("UNIX.BIN", "\x7f" "ELF"));
    with(entries.back(), 2, 0, SUMMER, 0);
    entries.push_back(entry_of("ZERO.BIN", ""));
    with(entries.back(), 11, 0, SUMMER, 0x20);
    entries.push_back(entry_of("EMPTY", ""));
    with(entries.back(), 0, 3, SUMMER, 0x10);
    std::string sfx = make_sfx(scratch_dir("sfx") + "/files.exe", write_archive(main_header(), entries));

    // Once into the current directory, once into a target directory with k.
    for (bool into_target : {false, true}) {
        SCOPED_TRACE(into_target ? "target directory, k" : "current directory");
        std::string out_dir = scratch_dir("out");
        ChildOptions o;
        o.tz = ZONE;
        std::string prefix;
        if (into_target) {
            prefix = dos_form(out_dir) + "\\";
            o.args = {"-y", "-k", prefix};
            o.cwd = scratch_dir("elsewhere");
        } else {
            o.args = {"-y"};
            o.cwd = out_dir;
        }
        ChildResult r = run_sfx(sfx, o);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(contains(r.out, "     6 file(s)\n")) << r.out;
        if (into_target) {
            // The target directory is upper-cased when long names are not in use.
            for (char& c : prefix) c = (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
            EXPECT_TRUE(contains(r.out, "Extracting UNIX.BIN     to " + prefix + "UNIX.BIN, Binary file from another OS!\nUnstoring     "))
                << r.out;
            EXPECT_TRUE(contains(r.out, "Extracting BIN\\DATA.BIN to " + prefix + "BIN\\DATA.BIN\nUncompressing ")) << r.out;
        } else {
            EXPECT_TRUE(contains(r.out, "Extracting DOCS\\README.TXT, ")) << r.out;
        }
        EXPECT_EQ(read_text(out_dir + "/DOCS/README.TXT"), "line one\r\nline two \xE9\r\n");
        // Non-DOS text: top bits cleared, line feeds still become CR LF.
        EXPECT_EQ(read_text(out_dir + "/UNIX.TXT"), std::string("cafi\r\n\x01\x00z\r\n", 11));
        EXPECT_EQ(read_text(out_dir + "/BIN/DATA.BIN"), data);
        EXPECT_EQ(read_text(out_dir + "/UNIX.BIN"), "\x7f" "ELF");
        EXPECT_EQ(read_text(out_dir + "/ZERO.BIN"), "");
        EXPECT_TRUE(facts(out_dir + "/EMPTY").directory);

        EXPECT_EQ(facts(out_dir + "/DOCS/README.TXT").mtime, SUMMER);
        EXPECT_EQ(facts(out_dir + "/UNIX.TXT").mtime, WINTER);
        EXPECT_EQ(facts(out_dir + "/BIN/DATA.BIN").mtime, WINTER);
        EXPECT_EQ(facts(out_dir + "/ZERO.BIN").mtime, SUMMER);
        EXPECT_TRUE(facts(out_dir + "/DOCS/README.TXT").writable);
        EXPECT_TRUE(facts(out_dir + "/UNIX.TXT").writable);
        EXPECT_FALSE(facts(out_dir + "/BIN/DATA.BIN").writable);
    }
}

TEST(E2eExtract, CrcMismatchKeepsTheFileAndEndsWithTheErrorCount) {
    use_zone("UTC");
    std::vector<PackEntry> entries;
    entries.push_back(entry_of("BAD.TXT", "contents as stored\n"));
    with(entries.back(), 0, 0, WINTER, 0x21);
    entries.back().header.file_crc ^= 1;
    entries.push_back(entry_of("GOOD.TXT", "fine\n"));
    with(entries.back(), 0, 0, SUMMER, 0x20);
    std::string sfx = make_sfx(scratch_dir("sfx") + "/crc.exe", write_archive(main_header(), entries));
    std::string out_dir = scratch_dir("out");
    ChildOptions o;
    o.args = {"-y"};
    o.cwd = out_dir;
    ChildResult r = run_sfx(sfx, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out, "Data error!\n")) << r.out;
    EXPECT_TRUE(r.out.ends_with("     2 file(s)\n\nFound     1 error(s)!\n")) << r.out;
    EXPECT_EQ(read_text(out_dir + "/BAD.TXT"), "contents as stored\n");
    EXPECT_EQ(facts(out_dir + "/BAD.TXT").mtime, WINTER);
    EXPECT_FALSE(facts(out_dir + "/BAD.TXT").writable);
    EXPECT_EQ(read_text(out_dir + "/GOOD.TXT"), "fine\n");
}

// The d switch hands every progress report to the display program; a stand-in
// on the search path that naps keeps the large entry in progress for seconds,
// and the break is sent once part of it is on disk.
TEST(E2eExtract, BreakDuringAnEntryLeavesNoPartialFile) {
    use_zone("UTC");
    std::string bin = scratch_dir("bin");
    write_file(bin + "/ruvuvez.EXE", "#!/bin/sh\nsleep 0.05\n");
    chmod((bin + "/ruvuvez.EXE").c_str(), 0755);
    std::string path = bin + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
    setenv("PATH", path.c_str(), 1);

    std::vector<PackEntry> entries;
    entries.push_back(entry_of("SMALL.TXT", "done before the break\n"));
    with(entries.back(), 0, 0, SUMMER, 0x20);
    entries.push_back(entry_of("BIG.BIN", std::string(26624 * 200, 'z')));  // 200 reports
    with(entries.back(), 0, 0, SUMMER, 0x20);
    std::string sfx = make_sfx(scratch_dir("sfx") + "/big.exe", write_archive(main_header(), entries));

    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal_number);
        std::string out_dir = scratch_dir("out");
        ChildOptions o;
        o.args = {"-y", "-d"};
        o.cwd = out_dir;
        o.interrupt_when = [&](const ChildResult& so_far, int pid) {
            return contains(so_far.out, "Extracting BIG.BIN, ") && writes_below(pid, out_dir);
        };
        o.interrupt_signal = signal_number;
        ChildResult r = run_sfx(sfx, o);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.out, "Extracting BIG.BIN, ")) << "the break came too early:\n" << r.out;
        EXPECT_TRUE(contains(r.out, "\nBreak signaled!\n")) << r.out;
        EXPECT_EQ(files_below(out_dir), std::set<std::string>{"SMALL.TXT"});
        EXPECT_EQ(read_text(out_dir + "/SMALL.TXT"), "done before the break\n");
    }
}

// Stored names that climb out of the target, name a root or drive, or run
// through a link that leads out, are refused one by one; the entries after
// them still come out, and the counted errors keep the closing command from
// running.
TEST(E2eExtract, NamesLeavingTheTargetAreRefused) {
    use_zone("UTC");
    std::string root = scratch_dir("jail");
    std::string target = root + "/out/target";
    fs::create_directories(target);
    // A link already in the target that leads out of it.
    fs::create_directories(root + "/elsewhere");
    fs::create_directory_symlink(root + "/elsewhere", target + "/LINK");
    std::string rooted = root;  // host path, written as from the root of drive C:
    for (char& c : rooted) c = c == '/' ? '\\' : c;
    const std::vector<std::string> hostile = {
        "..\\UP.TXT",
        "SUB\\..\\..\\UP2.TXT",
        "SUB/../../UP3.TXT",
        dos_form(root) + "\\DRIVE.TXT",
        rooted + "\\ROOTED.TXT",
        root + "/SLASHED.TXT",
        "link\\THROUGH.TXT",
    };
    std::vector<PackEntry> entries;
    for (const auto& name : hostile) {
        entries.push_back(entry_of(name, "must not appear\n"));
        with(entries.back(), 0, 0, SUMMER, 0x20);
    }
    entries.push_back(entry_of("GOOD.TXT", "inside\n"));
    with(entries.back(), 0, 0, SUMMER, 0x20);
    std::string sfx = make_sfx(scratch_dir("sfx") + "/hostile.exe", write_archive(main_header(), entries));
    std::string marker = scratch_dir("mark") + "/ran";

    ChildOptions o;
    o.args = {"-y", "-!touch " + marker};
    o.cwd = target;
    o.input = "y\n";
    ChildResult r = run_sfx(sfx, o);
    EXPECT_EQ(r.status, 1);
    for (const auto& name : hostile)
        EXPECT_TRUE(contains(r.out, "Path leaves the target directory, Skipped " + name + "\n")) << name << "\n" << r.out;
    EXPECT_TRUE(r.out.ends_with("Found     7 error(s)!\n")) << r.out;
    EXPECT_EQ(files_below(root), std::set<std::string>{"out/target/GOOD.TXT"});
    EXPECT_FALSE(file_exists(marker));

    // The same command after a clean run does run: the refusal is what stopped it.
    std::vector<PackEntry> clean(entries.end() - 1, entries.end());
    std::string clean_sfx = make_sfx(scratch_dir("sfx") + "/clean.exe", write_archive(main_header(), clean));
    o.cwd = scratch_dir("cleanout");
    r = run_sfx(clean_sfx, o);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(file_exists(marker)) << r.out;
}

// A dual-name archive carries each entry's long name in its comment field:
// with j the long names are made, without it the WIN95 entries are refused.
TEST(E2eExtract, LongNamesWithJOnADualNameArchive) {
    use_zone("UTC");
    std::vector<PackEntry> entries;
    entries.push_back(entry_of("LONGFI~1.TXT", "long one\n"));
    with(entries.back(), 10, 0, SUMMER, 0x20);
    entries.back().header.comment = "Long file name.txt";
    entries.push_back(entry_of("LONGDI~1\\SHORT.TXT", "inside a long folder\n"));
    with(entries.back(), 10, 0, WINTER, 0x21);
    entries.back().header.comment = "Long directory\\Short.txt";
    PackHeader main = main_header();
    main.flags |= 0x80;
    std::string sfx = make_sfx(scratch_dir("sfx") + "/long.exe", write_archive(main, entries));

    std::string with_j = scratch_dir("withj");
    ChildOptions o;
    o.args = {"-y", "-j"};
    o.cwd = with_j;
    ChildResult r = run_sfx(sfx, o);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(files_below(with_j), (std::set<std::string>{"Long file name.txt", "Long directory/Short.txt"}));
    EXPECT_EQ(read_text(with_j + "/Long file name.txt"), "long one\n");
    EXPECT_EQ(read_text(with_j + "/Long directory/Short.txt"), "inside a long folder\n");
    EXPECT_EQ(facts(with_j + "/Long file name.txt").mtime, SUMMER);
    EXPECT_EQ(facts(with_j + "/Long directory/Short.txt").mtime, WINTER);
    EXPECT_FALSE(facts(with_j + "/Long directory/Short.txt").writable);

    std::string without_j = scratch_dir("noj");
    o.args = {"-y"};
    o.cwd = without_j;
    r = run_sfx(sfx, o);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "Requires WIN95 DOS support or -j option, Skipped LONGFI~1.TXT\n")) << r.out;
    EXPECT_TRUE(files_below(without_j).empty());
}

void set_mtime(const std::string& path, int64_t t) {
    struct timeval tv[2] = {{time_t(t), 0}, {time_t(t), 0}};
    ASSERT_EQ(utimes(path.c_str(), tv), 0);
}

// An existing A.TXT (newer than the entry) and an absent B.TXT behind it: the
// policy decides per entry, a skipped entry's data is passed over so the next
// header is still found, and Quit leaves the existing file as it was.
TEST(E2eExtract, OverwritePolicyOverARun) {
    use_zone("UTC");
    std::vector<PackEntry> entries;
    entries.push_back(entry_of("A.TXT", "new A\n"));
    with(entries.back(), 0, 0, SUMMER, 0x20);
    entries.push_back(entry_of("B.TXT", "new B\n"));
    with(entries.back(), 0, 0, SUMMER, 0x20);
    std::string sfx = make_sfx(scratch_dir("sfx") + "/ow.exe", write_archive(main_header(), entries));

    struct Case {
        std::vector<std::string> args;
        std::string input;
        int status;
        std::string a;        // A.TXT afterwards
        bool b;               // B.TXT made
        std::string shown;    // a line the run prints
    };
    const Case cases[] = {
        {{"-y", "-n"}, "", 0, "old A\n", true, "A.TXT        exists, Skipped A.TXT\n"},
        {{"-y"}, "", 0, "new A\n", true, "Extracting A.TXT, "},
        {{}, "y\nn\n", 0, "old A\n", true, "A.TXT        is same or newer, Overwrite? \rSkipped A.TXT\n"},
        {{}, "y\nq\n", 1, "old A\n", false, "A.TXT        is same or newer, Overwrite? \r"},
        {{"-f", "-y"}, "", 0, "new A\n", false, "B.TXT        does not exist, Skipped B.TXT\n"},
        {{"-u", "-f", "-y"}, "", 0, "old A\n", false, "A.TXT        is same or newer, Skipped A.TXT\n"},
    };
    for (const Case& c : cases) {
        std::string dir = scratch_dir("run");
        SCOPED_TRACE(::testing::PrintToString(c.args) + " / " + ::testing::PrintToString(c.input));
        write_file(dir + "/A.TXT", "old A\n");
        set_mtime(dir + "/A.TXT", SUMMER + 86400);
        ChildOptions o;
        o.args = c.args;
        o.input = c.input;
        o.cwd = dir;
        ChildResult r = run_sfx(sfx, o);
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_EQ(read_text(dir + "/A.TXT"), c.a);
        EXPECT_EQ(file_exists(dir + "/B.TXT"), c.b);
        EXPECT_TRUE(contains(r.out, c.shown)) << r.out;
    }
}

// A folder packed by vaveza-pack and extracted by its own self-extractor
// comes back file for file, with its modification times and read-only bits.
TEST(E2eExtract, PackedFolderComesBackUnchanged) {
    use_zone("UTC");
    std::string work = scratch_dir("pack");
    std::string src = work + "/src";
    fs::create_directories(src + "/sub/deeper");
    const std::map<std::string, std::string> files = {
        {"readme.txt", "hello\nworld\n"},
        {"sub/data.bin", mixed_bytes(90000, 3)},
        {"sub/deeper/empty.dat", ""},
        {"sub/deeper/zeros.bin", std::string(100000, '\0')},
        {"locked.txt", "read only\n"},
    };
    int64_t t = WINTER;
    for (const auto& [name, content] : files) {
        write_file(src + "/" + name, content);
        set_mtime(src + "/" + name, t += 86400 + 2);
    }
    chmod((src + "/locked.txt").c_str(), 0444);

    std::string sfx = work + "/src.exe";
    ChildResult packed = run_pack({"-o", sfx, "src"}, work);
    ASSERT_EQ(packed.status, 0) << packed.out << packed.err;

    std::string target = scratch_dir("unpacked");
    ChildOptions o;
    o.args = {"-y"};
    o.cwd = target;
    ChildResult r = run_sfx(sfx, o);
    ASSERT_EQ(r.status, 0) << r.out;

    std::string back = target + "/src";
    EXPECT_EQ(files_below(back), files_below(src));
    for (const auto& [name, content] : files) {
        SCOPED_TRACE(name);
        EXPECT_EQ(read_text(back + "/" + name), content);
        FileFacts a = facts(src + "/" + name), b = facts(back + "/" + name);
        EXPECT_LT(std::llabs(a.mtime - b.mtime), 2);
        EXPECT_EQ(a.writable, b.writable);
    }
}

}  // namespace
