// The module on a real host: failures during an overwrite, closed standard
// descriptors, file-size limits, hostile names, devices and FIFOs, and
// case-insensitive lookups in folders the run fills itself.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

constexpr int64_t OLD_TIME = 1600000000;  // 2020-09-13, even seconds
constexpr int64_t NEW_TIME = 1700000000;

PackEntry stored(const std::string& name, const std::string& content) {
    PackEntry e = make_stored_entry(name, bytes_of(content));
    e.header.stamp = pack_dos_stamp(NEW_TIME);
    e.header.attributes = 0x20;
    return e;
}

PackEntry compressed(const std::string& name, const std::string& content) {
    PackEntry e = make_compressed_entry(name, bytes_of(content));
    e.header.stamp = pack_dos_stamp(NEW_TIME);
    e.header.attributes = 0x20;
    return e;
}

PackEntry scrambled(PackEntry e, const std::string& password) {
    e.header.flags |= 0x01;
    garble_bytes(e.data, password, 0);
    return e;
}

bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

// Every name below root (files, folders, FIFOs) with what it holds; a
// folder's own time changes with any name made in it, so it is left out.
struct Node {
    std::string content;  // files only
    int64_t mtime = 0;
    unsigned mode = 0;
    bool operator==(const Node&) const = default;
};
std::map<std::string, Node> tree(const std::string& root) {
    std::map<std::string, Node> out;
    for (auto& p : fs::recursive_directory_iterator(root)) {
        struct stat st;
        lstat(p.path().c_str(), &st);
        Node n;
        n.mtime = S_ISDIR(st.st_mode) ? 0 : st.st_mtime;
        n.mode = st.st_mode;
        if (S_ISREG(st.st_mode)) n.content = read_text(p.path().string());
        out[fs::relative(p.path(), root).string()] = n;
    }
    return out;
}

void set_mtime(const std::string& path, int64_t t) {
    struct timeval tv[2] = {{time_t(t), 0}, {time_t(t), 0}};
    ASSERT_EQ(utimes(path.c_str(), tv), 0);
}

std::string big_text(size_t n) {
    std::string s;
    uint32_t x = 1;
    while (s.size() < n) {
        x = x * 1103515245u + 12345u;
        s += char('a' + (x >> 16) % 26);
        if ((x >> 8) % 61 == 0) s += '\n';
    }
    return s;
}

// Runs a program through /bin/sh with a prefix of shell commands
// (descriptor closes, ulimit) before it.
ChildResult run_in_shell(const std::string& shell_prefix, const std::string& program,
                         const std::vector<std::string>& args, const std::string& cwd) {
    ChildOptions o;
    o.args = {"-c", shell_prefix + " exec \"$0\" \"$@\"", program};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.cwd = cwd;
    return run_child("/bin/sh", o);
}

// An earlier good extraction stays byte for byte as it was (contents, stamps,
// modes, no stray file) whatever stops the run that writes over it.
TEST(E2eHost, FailedOverwriteLeavesTheEarlierExtractionAsItWas) {
    const std::string password = "right one";
    const std::string large = big_text(3 << 20);
    std::vector<PackEntry> good = {
        scrambled(stored("A.TXT", "first file, as it was\n"), password),
        scrambled(stored("SUB\\B.BIN", std::string("\x00\x01\x02 second", 10)), password),
        compressed("SUB\\LARGE.TXT", large),
    };
    std::string base = scratch_dir("base");
    std::string good_sfx = make_sfx(base + "/good.exe", write_archive(main_header(), good));

    // The same names with other contents, broken in different ways. The
    // large entry comes first, so a run that ends inside it has replaced
    // nothing yet, and the rest would be written after it.
    std::vector<PackEntry> newer = {
        scrambled(stored("SUB\\LARGE.TXT", big_text(3 << 20) + "more"), password),
        scrambled(stored("A.TXT", "new contents of A\n"), password),
        scrambled(stored("SUB\\B.BIN", "new contents of B"), password),
    };
    std::vector<PackEntry> damaged = newer;
    for (PackEntry& e : damaged) e.header.file_crc ^= 1;
    Bytes cut = write_archive(main_header(), newer);
    cut.resize(cut.size() - 3 * 40000);  // the large entry's data ends early
    std::string newer_sfx = make_sfx(base + "/newer.exe", write_archive(main_header(), newer));
    std::string damaged_sfx = make_sfx(base + "/damaged.exe", write_archive(main_header(), damaged));
    std::string cut_sfx = make_sfx(base + "/cut.exe", cut);

    // The break lands while the large entry is being written: the display
    // program named by d naps at every progress report.
    std::string bin = scratch_dir("bin");
    write_file(bin + "/ruvuvez.EXE", "#!/bin/sh\nsleep 0.05\n");
    chmod((bin + "/ruvuvez.EXE").c_str(), 0755);
    std::string path = bin + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
    setenv("PATH", path.c_str(), 1);

    struct Case {
        const char* what;
        std::string sfx;
        std::vector<std::string> args;
        std::string shell_prefix;  // non-empty: run through /bin/sh with it
        bool interrupt;  // once the large entry is partly written
        std::string shown;
    };
    const Case cases[] = {
        {"wrong password", newer_sfx, {"-y", "-gwrong one"}, "", false, "Data error!\n"},
        {"damaged entries", damaged_sfx, {"-y", "-g" + password}, "", false, "Data error!\n"},
        {"archive ends early", cut_sfx, {"-y", "-g" + password}, "", false, "Can't read file!  Damaged file?\n"},
        {"file-size limit", newer_sfx, {"-y", "-g" + password}, "ulimit -f 2048;", false, "Can't write file!  Disk full?\n"},
        {"break", newer_sfx, {"-y", "-d", "-g" + password}, "", true, "\nBreak signaled!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string out = scratch_dir("out");
        ChildOptions first;
        first.args = {"-y", "-g" + password};
        first.cwd = out;
        ChildResult r = run_sfx(good_sfx, first);
        ASSERT_EQ(r.status, 0) << r.out;
        // Modes and stamps the run would not give, so any rewrite shows.
        chmod((out + "/A.TXT").c_str(), 0640);
        set_mtime(out + "/A.TXT", OLD_TIME);
        set_mtime(out + "/SUB/B.BIN", OLD_TIME + 2);
        std::map<std::string, Node> before = tree(out);

        if (c.shell_prefix.empty()) {
            ChildOptions o;
            o.args = c.args;
            o.cwd = out;
            if (c.interrupt)
                o.interrupt_when = [&](const ChildResult&, int pid) { return writes_below(pid, out); };
            r = run_sfx(c.sfx, o);
        } else {
            r = run_in_shell(c.shell_prefix, c.sfx, c.args, out);
        }
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(r.signal, 0);
        EXPECT_TRUE(contains(r.out, c.shown)) << r.out;
        EXPECT_TRUE(tree(out) == before) << r.out;
    }
}

// Over an earlier extraction a good run does replace every file, and the
// counts and lines are those of a first extraction.
TEST(E2eHost, GoodOverwriteReplacesTheFiles) {
    std::vector<PackEntry> entries = {stored("A.TXT", "new A\n"), compressed("DIR\\B.TXT", big_text(100000))};
    std::string sfx = make_sfx(scratch_dir("sfx") + "/new.exe", write_archive(main_header(), entries));
    std::string out = scratch_dir("out");
    fs::create_directories(out + "/DIR");
    write_file(out + "/A.TXT", "old A, longer than the new one\n");
    write_file(out + "/DIR/B.TXT", "old B\n");
    // A file that only looks like one of the run's temporary files is left alone.
    write_file(out + "/VZ000000.TMP", "not the run's\n");
    ChildOptions o;
    o.args = {"-y"};
    o.cwd = out;
    ChildResult r = run_sfx(sfx, o);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "Extracting A.TXT, ")) << r.out;
    EXPECT_FALSE(contains(r.out, "Data error")) << r.out;
    EXPECT_TRUE(r.out.ends_with("     2 file(s)\n")) << r.out;
    EXPECT_EQ(read_text(out + "/A.TXT"), "new A\n");
    EXPECT_EQ(read_text(out + "/DIR/B.TXT"), big_text(100000));
    struct stat st;
    ASSERT_EQ(stat((out + "/A.TXT").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, NEW_TIME);
    EXPECT_EQ(read_text(out + "/VZ000000.TMP"), "not the run's\n");
    EXPECT_EQ(tree(out).size(), 4u);  // no temporary file of the run left
}

// Closed standard descriptors: without a guard the archive would be read
// through descriptor 0 and the first output file would get the messages.
// The files come out all the same; a run whose report went nowhere ends with
// status 1.
TEST(E2eHost, ClosedStandardDescriptorsDoNotReachTheFiles) {
    std::vector<PackEntry> entries = {stored("ONE.TXT", "one\n"), compressed("TWO.TXT", big_text(50000))};
    std::string sfx = make_sfx(scratch_dir("sfx") + "/closed.exe", write_archive(main_header(), entries));
    struct Case {
        const char* closes;
        int status;
    };
    for (const Case& c : {Case{"0<&- 1>&- 2>&-", 1}, Case{"1>&-", 1}, Case{"0<&-", 0}}) {
        SCOPED_TRACE(c.closes);
        std::string out = scratch_dir("out");
        ChildResult r = run_in_shell(std::string("exec ") + c.closes + ";", sfx, {"-y"}, out);
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_EQ(read_text(out + "/ONE.TXT"), "one\n");
        EXPECT_EQ(read_text(out + "/TWO.TXT"), big_text(50000));
        EXPECT_EQ(tree(out).size(), 2u);
    }
}

// Under a file-size limit the packer fails with a message and leaves
// neither its output nor a temporary file.
TEST(E2eHost, PackerUnderAFileSizeLimit) {
    std::string work = scratch_dir("pack");
    fs::create_directories(work + "/src");
    write_file(work + "/src/big.bin", big_text(4 << 20));
    ChildResult r = run_in_shell("ulimit -f 1024;", VAVEZA_PACK_PATH, {"-m0", "-o", "out.exe", "src"}, work);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "out.exe")) << r.err;
    std::set<std::string> left;
    for (auto& p : fs::directory_iterator(work)) left.insert(p.path().filename().string());
    EXPECT_EQ(left, std::set<std::string>{"src"});
}

// Stored names with control characters never reach the terminal raw, and a
// name DOS could not hold is not made: "Can't open", skipped, an error.
TEST(E2eHost, NamesDosCannotHold) {
    const std::vector<std::string> bad = {
        "ESC\x1b]0;title\x07.TXT", "CR\rLF\n.TXT", "WHAT?.TXT", "STAR*.TXT",
        "PIPE|.TXT",               "LT<GT>.TXT",   "QUOTE\".TXT", "COLON:X.TXT",
        "DEL\x7f.TXT",
    };
    std::vector<PackEntry> entries;
    for (const std::string& name : bad) entries.push_back(stored(name, "must not be made\n"));
    entries.push_back(stored("GOOD.TXT", "fine\n"));
    std::string sfx = make_sfx(scratch_dir("sfx") + "/names.exe", write_archive(main_header(), entries));

    for (bool long_names : {false, true}) {
        SCOPED_TRACE(long_names ? "j" : "no j");
        std::string out = scratch_dir("out");
        ChildOptions o;
        o.args = {"-y"};
        if (long_names) o.args.push_back("-j");
        o.cwd = out;
        ChildResult r = run_sfx(sfx, o);
        EXPECT_EQ(r.status, 1);
        for (const std::string& name : bad) {
            std::string shown = name;
            for (char& c : shown)
                if ((unsigned char)c < 32 || c == 127) c = '?';
            EXPECT_TRUE(contains(r.out, "Can't open " + shown + "\nSkipped " + shown + "\n")) << r.out;
        }
        EXPECT_TRUE(r.out.ends_with("Found     9 error(s)!\n")) << r.out;
        EXPECT_EQ(r.out.find_first_of("\x1b\x07\x7f"), std::string::npos);
        EXPECT_EQ(tree(out).size(), 1u);
        EXPECT_EQ(read_text(out + "/GOOD.TXT"), "fine\n");
    }

    // Testing and listing show the names the same way.
    ChildOptions t;
    t.args = {"-t"};
    ChildResult r = run_sfx(sfx, t);
    EXPECT_TRUE(contains(r.out, "Testing ESC?]0;title?.TXT, ")) << r.out;
    t.args = {"-v"};
    r = run_sfx(sfx, t);
    EXPECT_TRUE(contains(r.out, "\nCR?LF?.TXT  \n")) << r.out;
    EXPECT_EQ(r.out.find_first_of("\x1b\x07\r"), std::string::npos);
}

// Device names are no targets in any folder and with any extension (DOS
// drops trailing spaces and dots, and spaces before the dot, so "COM1 " and
// "CON .TXT" are ones too), and a FIFO at a
// target name is neither opened (the run would hang) nor removed.
TEST(E2eHost, DevicesAndFifosAreNotWritten) {
    const std::vector<std::string> devices = {"CON",    "nul.txt", "SUB\\AUX", "com1.log", "LPT9",
                                              "clock$", "PRN\\X.TXT", "COM1 ",    "AUX.",     "LPT2. .\\X",
                                              "CON .TXT"};
    std::vector<PackEntry> entries;
    for (const std::string& name : devices) entries.push_back(stored(name, "\x1b]0;raw to the console\x07\n"));
    entries.push_back(stored("PIPE.TXT", "not into the FIFO\n"));
    entries.push_back(stored("COM10.TXT", "an ordinary name\n"));
    std::string sfx = make_sfx(scratch_dir("sfx") + "/dev.exe", write_archive(main_header(), entries));

    std::string out = scratch_dir("out");
    ASSERT_EQ(mkfifo((out + "/PIPE.TXT").c_str(), 0644), 0);
    ChildOptions o;
    o.args = {"-y"};
    o.cwd = out;
    o.timeout_seconds = 20;
    ChildResult r = run_sfx(sfx, o);
    EXPECT_EQ(r.signal, 0) << "the run hung";
    EXPECT_EQ(r.status, 1);
    for (const std::string& name : devices)
        EXPECT_TRUE(contains(r.out, "Name of a device, Skipped " + name + "\n")) << name << "\n" << r.out;
    EXPECT_TRUE(contains(r.out, "Can't open PIPE.TXT\nSkipped PIPE.TXT\n")) << r.out;
    EXPECT_TRUE(r.out.ends_with("Found    12 error(s)!\n")) << r.out;
    EXPECT_FALSE(contains(r.out, "raw to the console"));
    struct stat st;
    ASSERT_EQ(lstat((out + "/PIPE.TXT").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(read_text(out + "/COM10.TXT"), "an ordinary name\n");
    EXPECT_EQ(tree(out).size(), 2u);
}

// Names the run makes itself are found again under other spellings: folders,
// files, and a file that replaced another through its temporary name.
TEST(E2eHost, CaseFoldedLookupsFollowTheRunsOwnNames) {
    std::vector<PackEntry> entries = {
        stored("Folder\\One.txt", "first\n"),
        stored("FOLDER\\TWO.TXT", "two\n"),
        stored("folder\\one.TXT", "second\n"),
        stored("FOLDER\\ONE.TXT", "third\n"),
    };
    std::string sfx = make_sfx(scratch_dir("sfx") + "/case.exe", write_archive(main_header(), entries));
    std::string out = scratch_dir("out");
    ChildOptions o;
    o.args = {"-y", "-j"};
    o.cwd = out;
    ChildResult r = run_sfx(sfx, o);
    EXPECT_EQ(r.status, 0) << r.out;
    std::map<std::string, Node> t = tree(out);
    std::set<std::string> names;
    for (auto& [name, node] : t) names.insert(name);
    EXPECT_EQ(names, (std::set<std::string>{"Folder", "Folder/One.txt", "Folder/TWO.TXT"}));
    EXPECT_EQ(read_text(out + "/Folder/One.txt"), "third\n");
}

// A folder of the target swapped with a link to elsewhere and back, as fast
// as another thread can, while thousands of entries go into it: in no run
// does a single file or folder land outside the target.
TEST(E2eHost, NoLinkSwappedInDuringARunRedirectsAWrite) {
    std::vector<PackEntry> entries;
    char name[32];
    for (int i = 0; i < 2000; ++i) {
        snprintf(name, sizeof name, "A\\S%d\\F%04d.TXT", i % 8, i);
        entries.push_back(stored(name, "x"));
    }
    std::string sfx = make_sfx(scratch_dir("sfx") + "/race.exe", write_archive(main_header(), entries));
    {
        std::string probe = scratch_dir("exchange");
        fs::create_directories(probe + "/a");
        fs::create_directories(probe + "/b");
        if (renameat2(AT_FDCWD, (probe + "/a").c_str(), AT_FDCWD, (probe + "/b").c_str(), RENAME_EXCHANGE) != 0)
            GTEST_SKIP() << "this file system cannot exchange two names in one step";
    }
    for (int run = 0; run < 20; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        std::string root = scratch_dir("race");
        std::string target = root + "/target", outside = root + "/outside";
        std::string folder = target + "/A", link = target + "/L";
        fs::create_directories(folder);
        fs::create_directories(outside);
        ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
        std::atomic<bool> stop{false};
        long swaps = 0;
        // Each exchange is one step: A is the real folder or the link, never missing.
        std::thread swapper([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                if (renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
                // Swaps as fast as a free core allows, but gives a shared
                // one to the run: on two busy cores a spinning swapper
                // would mostly slow the run down.
                sched_yield();
            }
        });
        ChildOptions o;
        o.args = {"-y"};
        o.cwd = target;
        o.timeout_seconds = 30;
        ChildResult r = run_sfx(sfx, o);
        stop = true;
        swapper.join();
        EXPECT_GT(swaps, 0);
        EXPECT_EQ(r.signal, 0);
        EXPECT_TRUE(r.status == 0 || r.status == 1) << r.out;
        EXPECT_TRUE(tree(outside).empty()) << tree(outside).size() << " names outside the target";
        size_t inside = 0;
        for (auto& [path, node] : tree(target)) inside += S_ISREG(node.mode);
        EXPECT_GT(inside, 0u) << r.out;
    }
}

// Links already in the target keep their old answers during a run: one to a
// folder inside, or to the target itself, is followed; one leading out is
// refused; entries after them go on.
TEST(E2eHost, LinksAlreadyInTheTargetKeepTheirAnswers) {
    std::string root = scratch_dir("links");
    std::string target = root + "/target";
    fs::create_directories(target + "/REAL/DEEP");
    fs::create_directories(root + "/outside");
    ASSERT_EQ(symlink((target + "/REAL").c_str(), (target + "/ALIAS").c_str()), 0);
    ASSERT_EQ(symlink("REAL/DEEP", (target + "/SHORT").c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), (target + "/SELF").c_str()), 0);
    ASSERT_EQ(symlink((root + "/outside").c_str(), (target + "/OUT").c_str()), 0);
    std::vector<PackEntry> entries = {stored("ALIAS\\ONE.TXT", "1"), stored("SHORT\\NEW\\TWO.TXT", "2"),
                                      stored("SELF\\THREE.TXT", "3"), stored("OUT\\EVIL.TXT", "no"),
                                      stored("alias\\FOUR.TXT", "4")};
    std::string sfx = make_sfx(scratch_dir("sfx") + "/links.exe", write_archive(main_header(), entries));
    ChildOptions o;
    o.args = {"-y"};
    o.cwd = target;
    ChildResult r = run_sfx(sfx, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out, "Path leaves the target directory, Skipped OUT\\EVIL.TXT\n")) << r.out;
    EXPECT_TRUE(r.out.ends_with("Found     1 error(s)!\n")) << r.out;
    EXPECT_EQ(read_text(target + "/REAL/ONE.TXT"), "1");
    EXPECT_EQ(read_text(target + "/REAL/DEEP/NEW/TWO.TXT"), "2");
    EXPECT_EQ(read_text(target + "/THREE.TXT"), "3");
    EXPECT_EQ(read_text(target + "/REAL/FOUR.TXT"), "4");
    EXPECT_TRUE(tree(root + "/outside").empty());
}

// The user the module runs as in the tests below, when the tests run as root.
constexpr uid_t OTHER_USER = 65534;

ChildResult run_as_other_user(const std::string& sfx, const std::vector<std::string>& args, const std::string& cwd) {
    ChildOptions o;
    o.args = {"--reuid=" + std::to_string(OTHER_USER), "--regid=" + std::to_string(OTHER_USER), "--clear-groups", sfx};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.cwd = cwd;
    return run_child("/usr/bin/setpriv", o);
}

// Run as an ordinary user, an existing file is replaced where only writing
// in place can do it: in a folder the user may not make files in, in a
// sticky folder over someone else's world-writable file (the rename is
// refused), and over a file the user may write but not read. The file keeps
// its owner and mode, takes the new contents, and nothing is left beside it.
TEST(E2eHost, ReplacingWorksWhereOnlyWritingInPlaceCan) {
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "runs the module as another user: needs root and setpriv";
    struct Case {
        const char* label;
        mode_t folder_mode;
        bool folder_theirs;  // the other user's folder, else root's
        mode_t file_mode;
        bool file_theirs;
    };
    const Case cases[] = {
        {"folder the user may not write", 0755, false, 0666, false},
        {"sticky folder, someone else's file", 01777, false, 0666, false},
        {"write-only file", 0755, true, 0200, true},
    };
    std::string sfx = make_sfx(scratch_dir("sfx") + "/inplace.exe",
                               write_archive(main_header(), {stored("F.TXT", "new contents\n")}));
    chmod(fs::path(sfx).parent_path().parent_path().c_str(), 0711);  // the scratch root, for the other user
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string dir = scratch_dir("inplace");
        std::string file = dir + "/F.TXT";
        write_file(file, "old contents, longer than the new\n");
        uid_t file_owner = c.file_theirs ? OTHER_USER : 0;
        ASSERT_EQ(chown(file.c_str(), file_owner, file_owner), 0);
        ASSERT_EQ(chmod(file.c_str(), c.file_mode), 0);
        if (c.folder_theirs) {
            ASSERT_EQ(chown(dir.c_str(), OTHER_USER, OTHER_USER), 0);
        }
        ASSERT_EQ(chmod(dir.c_str(), c.folder_mode), 0);
        ChildResult r = run_as_other_user(sfx, {"-y"}, dir);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(contains(r.out, "Extracting F.TXT, ")) << r.out;
        EXPECT_FALSE(contains(r.out, "Can't")) << r.out;
        EXPECT_EQ(read_text(file), "new contents\n");
        struct stat st;
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, file_owner);
        EXPECT_EQ(st.st_mode & 07777, c.file_mode);
        EXPECT_EQ(tree(dir).size(), 1u);
    }
}

bool keeps_user_attributes(const std::string& dir) {
    std::string probe = dir + "/probe";
    write_file(probe, "");
    bool kept = setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
    unlink(probe.c_str());
    return kept;
}

int kept_dos_attributes(const std::string& path) {
    unsigned char a = 0;
    return getxattr(path.c_str(), "user.dos_attributes", &a, 1) == 1 ? a : -1;
}

// A replaced file keeps what the entry does not set: its permission bits,
// its owner and group (the run is root's) and, for an entry from a UNIX
// host, the DOS attributes kept beside it; an entry from a DOS host still
// sets its own attributes.
TEST(E2eHost, ReplacedFileKeepsWhatTheEntryDoesNotSet) {
    PackEntry from_unix = stored("UNIX.SH", "#!/bin/sh\necho new\n");
    from_unix.header.host_os = 2;
    from_unix.header.stamp = uint32_t(NEW_TIME);
    PackEntry from_dos = stored("DOS.BAT", "@echo new\n");
    from_dos.header.attributes = 0x20;
    std::string sfx = make_sfx(scratch_dir("sfx") + "/keep.exe", write_archive(main_header(), {from_unix, from_dos}));
    std::string out = scratch_dir("out");
    bool attributes = keeps_user_attributes(out);
    bool root = geteuid() == 0;
    for (const char* name : {"UNIX.SH", "DOS.BAT"}) {
        std::string path = out + "/" + name;
        write_file(path, "old\n");
        ASSERT_EQ(chmod(path.c_str(), 0750), 0);
        if (root) {
            ASSERT_EQ(chown(path.c_str(), OTHER_USER, OTHER_USER), 0);
        }
        unsigned char hidden = 0x22;  // hidden, archive
        if (attributes) {
            ASSERT_EQ(setxattr(path.c_str(), "user.dos_attributes", &hidden, 1, 0), 0);
        }
    }
    ChildOptions o;
    o.args = {"-y"};
    o.cwd = out;
    ChildResult r = run_sfx(sfx, o);
    EXPECT_EQ(r.status, 0) << r.out;
    for (const char* name : {"UNIX.SH", "DOS.BAT"}) {
        SCOPED_TRACE(name);
        std::string path = out + "/" + name;
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0750u);
        if (root) {
            EXPECT_EQ(st.st_uid, OTHER_USER);
            EXPECT_EQ(st.st_gid, OTHER_USER);
        }
    }
    EXPECT_EQ(read_text(out + "/UNIX.SH"), "#!/bin/sh\necho new\n");
    if (attributes) {
        EXPECT_EQ(kept_dos_attributes(out + "/UNIX.SH"), 0x22);
        EXPECT_EQ(kept_dos_attributes(out + "/DOS.BAT"), 0x20);
    }
    EXPECT_EQ(tree(out).size(), 2u);
}

// Temporary files left behind by killed runs never stand in the way, however
// many there are (here every name a counting scheme would try first): the
// file is replaced, and none of them is touched.
TEST(E2eHost, LeftoverTemporaryFilesNeverBlock) {
    std::string sfx = make_sfx(scratch_dir("sfx") + "/left.exe",
                               write_archive(main_header(), {stored("F.TXT", "new contents\n")}));
    std::string out = scratch_dir("out");
    write_file(out + "/F.TXT", "old\n");
    char name[32];
    for (unsigned n = 0; n < 4096; ++n) {
        snprintf(name, sizeof name, "/VZ%06X.TMP", n);
        write_file(out + name, "left by a killed run\n");
    }
    ChildOptions o;
    o.args = {"-y"};
    o.cwd = out;
    ChildResult r = run_sfx(sfx, o);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(contains(r.out, "Can't")) << r.out;
    EXPECT_EQ(read_text(out + "/F.TXT"), "new contents\n");
    std::map<std::string, Node> t = tree(out);
    EXPECT_EQ(t.size(), 4097u);
    EXPECT_EQ(t["VZ000FFF.TMP"].content, "left by a killed run\n");
}

// A listing, test or extraction whose report cannot be written (a full
// device, no standard output at all) ends with status 1 and says so on the
// standard error; an extraction still leaves its files. Asking for no output
// at all (-y -*) loses nothing.
TEST(E2eHost, LostOutputIsNoSuccess) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    std::string sfx = make_sfx(scratch_dir("sfx") + "/lost.exe",
                               write_archive(main_header(), {stored("F.TXT", "contents\n")}));
    struct Case {
        const char* redirect;
        std::vector<std::string> args;
        int status;
    };
    const Case cases[] = {
        {"exec >/dev/full;", {"-l"}, 1},       {"exec >/dev/full;", {"-t"}, 1}, {"exec >&-;", {"-l"}, 1},
        {"exec >&-;", {"-t"}, 1},              {"exec >/dev/full;", {"-y"}, 1}, {"exec >/dev/null;", {"-l"}, 0},
        {"exec >&-;", {"-y", "-*"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.redirect) + " " + c.args[0]);
        std::string out = scratch_dir("out");
        ChildResult r = run_in_shell(c.redirect, sfx, c.args, out);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(contains(r.err, "can't write to the standard output"), c.status != 0) << r.err;
        if (c.args[0] == "-y") {
            EXPECT_EQ(read_text(out + "/F.TXT"), "contents\n");
        }
    }
}

}  // namespace
