// vaveza-pack end to end: clashing and impossible names, special inputs, the
// refusals, the output's mode, byte-identical output for any thread count,
// and --archive.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "support/made_up_modules.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

#ifdef _WIN32
// Children started with CreateProcessW see what _putenv_s sets.
static int setenv(const char* name, const char* value, int) { return _putenv_s(name, value); }
static int unsetenv(const char* name) { return _putenv_s(name, ""); }
#endif

namespace {

void put(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    write_file(path, text);
}

// Every file below `dir`, by path relative to it.
std::map<std::string, Bytes> files_below(const std::string& dir) {
    std::map<std::string, Bytes> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = read_file(e.path().string());
    return out;
}

std::map<std::string, Bytes> extract_all(const std::string& sfx, const std::vector<std::string>& switches = {}) {
    std::string out = scratch_dir("x");
    ChildOptions o;
    o.cwd = fs::path(sfx).parent_path().string();
    o.args = {"-x", "-y"};
    o.args.insert(o.args.end(), switches.begin(), switches.end());
    o.args.push_back(out + "/");
    ChildResult x = run_sfx(sfx, o);
    EXPECT_EQ(x.status, 0) << x.out;
    return files_below(out);
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A run's output less the line that names the program's own path.
std::string without_path_line(const std::string& out) {
    size_t at = out.find("Processing archive: ");
    if (at == std::string::npos) return out;
    return out.substr(0, at) + out.substr(out.find('\n', at) + 1);
}

TEST(E2ePackNames, ClashesAreRefusedWithEveryPairOrRenamed) {
#ifdef _WIN32
    GTEST_SKIP() << "its names differ only in case, which a Windows file system takes for one name";
#else
    std::string dir = scratch_dir("clash");
    put(dir + "/site/index.html", "lower");
    put(dir + "/site/Index.html", "upper");
    put(dir + "/site/LIB", "a file");
    put(dir + "/site/lib/m", "in a folder");
    put(dir + "/a/docs/x.txt", "a's x");
    put(dir + "/b/docs/x.txt", "b's x");
    const std::vector<std::string> inputs = {"site", "a/docs", "b/docs"};

    std::vector<std::string> args = {"-o", "t.exe"};
    args.insert(args.end(), inputs.begin(), inputs.end());
    ChildResult r = run_pack(args, dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "site/Index.html and site/index.html would both be extracted as site\\index.html")) << r.err;
    EXPECT_TRUE(has(r.err, "a/docs/x.txt and b/docs/x.txt would both be extracted as docs\\x.txt")) << r.err;
    EXPECT_TRUE(has(r.err, "site/LIB would be extracted as site\\LIB, where site/lib/m needs a folder")) << r.err;
    EXPECT_FALSE(file_exists(dir + "/t.exe"));

    args.insert(args.begin(), "--rename");
    r = run_pack(args, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "b/docs/x.txt stored as docs\\x~1.txt (a/docs/x.txt has docs\\x.txt)")) << r.err;
    // Nothing lost: every input's bytes come back, each under its own name.
    std::multiset<std::string> back, given = {"lower", "upper", "a file", "in a folder", "a's x", "b's x"};
    for (const auto& [name, data] : extract_all(dir + "/t.exe")) back.insert(std::string(data.begin(), data.end()));
    EXPECT_EQ(back, given);
#endif
}

TEST(E2ePackNames, TheSameFileGivenTwiceIsPackedOnce) {
    std::string dir = scratch_dir("twice");
    put(dir + "/d/A.TXT", "a");
    put(dir + "/d/B.TXT", "b");
    ChildResult r = run_pack({"-o", "t.exe", "d", "d/", "./d", "d/A.TXT", "d/A.TXT"}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    ChildOptions o;
    o.cwd = dir;
    o.args = {"-l"};
    ChildResult l = run_sfx(dir + "/t.exe", o);
    EXPECT_TRUE(has(l.out, "     3 files ")) << l.out;  // d\A.TXT, d\B.TXT and A.TXT
}

// Each refusal ends with status 1, a message naming what is wrong, and no
// output file.
TEST(E2ePackRefusals, EachNamesTheProblemAndWritesNothing) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows cannot hold these names (CON.txt, *, \\, control characters), and has no /proc, /bin/true or POSIX links";
#else
    std::string dir = scratch_dir("refuse");
    put(dir + "/A.TXT", "a");
    put(dir + "/dev/CON.txt", "device");
    put(dir + "/star/a*b", "star");
    put(dir + "/slash/back\\slash", "slash");
    put(dir + "/ctl/x\x01y", "control");
    std::string deep = dir + "/deep/" + std::string(250, 'd') + "/" + std::string(250, 'e');
    put(deep, "long");
    write_file(dir + "/module.bin", Bytes(100, 'x'));
    fs::create_symlink("nowhere", dir + "/dangling");
    {
        // A 5 GiB file, sparse: refused from its size before a byte is read.
        FILE* f = fopen((dir + "/huge.bin").c_str(), "wb");
        ASSERT_TRUE(f);
        ASSERT_EQ(ftruncate(fileno(f), off_t(5) << 30), 0);
        fclose(f);
    }
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"dev"}, "dev/CON.txt: cannot be stored as dev\\CON.txt: CON.txt is a DOS device name"},
        {{"star"}, "star/a*b: cannot be stored as star\\a*b: the name holds the character *"},
        {{"slash"}, "slash/back\\slash: the name holds a backslash"},
        {{"ctl"}, "a control character"},
        {{"deep"}, "longer than the 499 bytes"},
        {{"dangling"}, "dangling: a link that leads nowhere"},
        {{"huge.bin"}, "huge.bin: 5368709120 bytes, more than the 2 GiB - 1 bytes"},
        {{"MISSING"}, "cannot find MISSING"},
        // More bytes than stat gave: what was read would not be the file.
        {{"/proc/self/status"}, "/proc/self/status: changed while it was being packed"},
        {{"--garble-modifier", "5", "A.TXT"}, "--garble-modifier has no effect without -p"},
        {{"-m0", "-9", "A.TXT"}, "a compression level has no effect"},
        {{"--module", "/bin/true", "A.TXT"}, "/bin/true: it is a program, but not a VAVEZA module"},
        {{"--module", "module.bin", "A.TXT"}, "module.bin: it is not a program"},
        {{"--archive", "A.TXT", "A.TXT"}, "file or folder paths cannot go with --archive"},
        {{"--archive", "A.TXT", "-c", "x"}, "-c or --comment-file cannot go with --archive"},
        {{"--archive", "A.TXT"}, "A.TXT: no archive in it"},
        {{"--threads", "0", "A.TXT"}, "--threads takes a number from 1"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"-o", "out.exe"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ChildResult r = run_pack(args, dir);
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_TRUE(has(r.err, c.message)) << "expected: " << c.message << "\ngot: " << r.err;
        EXPECT_FALSE(file_exists(dir + "/out.exe")) << c.message;
    }
    // -o naming an input: refused, and the input is left as it was.
    ChildResult r = run_pack({"-o", "A.TXT", "A.TXT"}, dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "-o A.TXT names one of the inputs")) << r.err;
    EXPECT_EQ(read_text(dir + "/A.TXT"), "a");
    for (const auto& e : fs::directory_iterator(dir))
        EXPECT_FALSE(has(e.path().filename().string(), ".exe.")) << "temporary file left: " << e.path();
#endif
}

TEST(E2ePackInputs, LinksFollowedSpecialFilesSkippedAndTheOutputNeverPackedIntoItself) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX symbolic links and FIFOs";
#else
    std::string dir = scratch_dir("special");
    put(dir + "/kit/A.TXT", "a");
    put(dir + "/elsewhere/F.TXT", "linked file");
    put(dir + "/elsewhere/sub/G.TXT", "in a linked folder");
    fs::create_symlink("../elsewhere/F.TXT", dir + "/kit/file-link");
    fs::create_symlink("../elsewhere/sub", dir + "/kit/folder-link");
    fs::create_symlink("..", dir + "/kit/loop");  // back into kit's parent... and so into kit
    ASSERT_EQ(mkfifo((dir + "/kit/fifo").c_str(), 0644), 0);

    ChildResult r = run_pack({"-o", "kit/self.exe", "kit"}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "warning: leaving out kit/fifo: a FIFO")) << r.err;
    EXPECT_TRUE(has(r.err, "warning: leaving out kit/loop/kit: it leads back into a folder being packed")) << r.err;
    // A second run in the same place would pack the first one's output and
    // replace it: refused, and the first one's output stays as it was.
    const Bytes first = read_file(dir + "/kit/self.exe");
    r = run_pack({"-o", "kit/self.exe", "kit"}, dir);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(has(r.err, "-o kit/self.exe names one of the inputs (kit/self.exe)")) << r.err;
    EXPECT_TRUE(read_file(dir + "/kit/self.exe") == first);

    std::map<std::string, Bytes> got = extract_all(dir + "/kit/self.exe");
    std::set<std::string> names;
    for (const auto& [name, data] : got) names.insert(name);
    EXPECT_TRUE(names.count("kit/A.TXT"));
    EXPECT_EQ(got["kit/file-link"], bytes_of("linked file"));
    EXPECT_EQ(got["kit/folder-link/G.TXT"], bytes_of("in a linked folder"));
    EXPECT_EQ(got["kit/loop/elsewhere/F.TXT"], bytes_of("linked file"));
    for (const std::string& n : names) EXPECT_FALSE(has(n, "self.exe")) << n;
#endif
}

TEST(E2ePackInputs, UnreadableInputsFailUnlessSkipped) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX permissions and setpriv to drop root";
#else
    std::string dir = scratch_dir("unreadable");
    put(dir + "/kit/A.TXT", "a");
    put(dir + "/kit/SECRET.TXT", "s");
    chmod((dir + "/kit/SECRET.TXT").c_str(), 0);
    fs::create_symlink("gone", dir + "/kit/dangling");
    // Root reads everything; run the packer as nobody to see a refused open.
    std::string program = VAVEZA_PACK_PATH;
    std::vector<std::string> prefix;
    bool as_nobody = geteuid() == 0;
    if (as_nobody) {
        ChildOptions probe;
        probe.args = {"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/true"};
        if (!file_exists("/usr/bin/setpriv") || run_child("/usr/bin/setpriv", probe).status != 0)
            GTEST_SKIP() << "needs setpriv to drop root";
        fs::permissions(fs::path(dir).parent_path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
        chmod(dir.c_str(), 0777);
        program = "/usr/bin/setpriv";
        prefix = {"--reuid=65534", "--regid=65534", "--clear-groups", VAVEZA_PACK_PATH};
    }
    auto pack = [&](std::vector<std::string> args) {
        ChildOptions o;
        o.cwd = dir;
        o.args = prefix;
        o.args.insert(o.args.end(), args.begin(), args.end());
        return run_child(program, o);
    };
    ChildResult r = pack({"-o", "t.exe", "kit"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "kit/SECRET.TXT: cannot open: Permission denied")) << r.err;
    EXPECT_TRUE(has(r.err, "kit/dangling: a link that leads nowhere")) << r.err;
    EXPECT_FALSE(file_exists(dir + "/t.exe"));

    r = pack({"--skip-unreadable", "-o", "t.exe", "kit"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "warning: leaving out kit/SECRET.TXT: cannot open")) << r.err;
    EXPECT_TRUE(has(r.err, "warning: leaving out kit/dangling: a link that leads nowhere")) << r.err;
    std::map<std::string, Bytes> got = extract_all(dir + "/t.exe");
    EXPECT_EQ(got.size(), 1u);
    EXPECT_EQ(got["kit/A.TXT"], bytes_of("a"));
#endif
}

TEST(E2ePackOutput, ModeFollowsTheUmaskAndTheSummaryGoesToStandardOutput) {
    std::string dir = scratch_dir("mode");
    put(dir + "/A.TXT", std::string(1000, 'a'));
#ifdef _WIN32
    // No mode bits on Windows: only the output and the summary are checked.
    ChildResult r = run_pack({"-o", "t.exe", "A.TXT"}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
#else
    mode_t old = umask(027);
    ChildResult r = run_pack({"-o", "t.exe", "A.TXT"}, dir);
    umask(old);
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(stat((dir + "/t.exe").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
#endif
    // Not a terminal: no progress line, only the summary.
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(has(r.out, "t.exe: 1 file, 1000 bytes in, ")) << r.out;
    r = run_pack({"-q", "-o", "t.exe", "A.TXT"}, dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");

    ChildResult v = run_pack({"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out.rfind("vaveza-pack ", 0), 0u) << v.out;
}

Bytes noise(size_t n, uint32_t x) {
    Bytes b(n);
    for (auto& c : b) c = uint8_t((x = x * 1103515245u + 12345u) >> 24);
    return b;
}

// Segments of one file and of many files are compressed on any number of
// threads; the bytes written never depend on it.
TEST(E2ePackThreads, OutputIsByteIdenticalForEveryThreadCount) {
    std::string dir = scratch_dir("threads");
    std::string text;
    for (int i = 0; text.size() < 2'150'000; ++i) text += "record " + std::to_string(i * 7919 % 100003) + " of the log\n";
    put(dir + "/in/LOG.TXT", text);                      // three segments
    write_file(dir + "/in/NOISE.BIN", noise(1'200'000, 3));  // not smaller compressed: stored
    for (int i = 0; i < 40; ++i) put(dir + "/in/small/F" + std::to_string(i) + ".TXT", std::string(size_t(i * 97), char('a' + i % 26)));
    put(dir + "/in/EMPTY.TXT", "");
    std::map<std::string, Bytes> given = files_below(dir);
    setenv("SOURCE_DATE_EPOCH", "1700000000", 1);  // the archive's own stamp, else the clock's

    for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"-p", "pw", "--garble-modifier", "9"}}) {
        std::map<std::string, Bytes> outputs;
        for (const char* threads : {"1", "2", "7"}) {
            std::string out_dir = scratch_dir("t");
            std::vector<std::string> args = {"-o", out_dir + "/t.exe", "-1", "--threads", threads, "-C", dir, "in"};
            args.insert(args.end(), extra.begin(), extra.end());
            ChildOptions o;
            o.args = args;
            ChildResult r = run_child(VAVEZA_PACK_PATH, o);
            ASSERT_EQ(r.status, 0) << r.err;
            outputs[threads] = read_file(out_dir + "/t.exe");
            if (std::string(threads) == "7") {
                std::vector<std::string> sw;
                if (!extra.empty()) sw.push_back("-gpw");
                EXPECT_TRUE(extract_all(out_dir + "/t.exe", sw) == given);
            }
        }
        EXPECT_TRUE(outputs["1"] == outputs["2"]);
        EXPECT_TRUE(outputs["1"] == outputs["7"]);
    }
    unsetenv("SOURCE_DATE_EPOCH");
}

// An archive made by another writer, behind a module that is not ours,
// becomes a self-extractor for this host with the same entries and bytes.
TEST(E2ePackArchive, ReWrapsAnArchiveUnchanged) {
    std::vector<PackEntry> entries = {make_stored_entry("A.TXT", bytes_of("alpha\n")),
                                      make_best_entry("DIR\\B.TXT", Bytes(20000, 'b')),
                                      make_best_entry("C.BIN", noise(3000, 1))};
    entries[1].header.extended_headers = {Bytes{9, 9, 9}};
    const Bytes archive = write_archive(main_header("A comment\n"), entries);
    Bytes mz(700, 0x90);  // an MZ image of two pages whose words say 700 bytes
    mz[0] = 'M';
    mz[1] = 'Z';
    mz[2] = uint8_t(700 - 512);
    mz[3] = 0;
    mz[4] = 2;
    mz[5] = 0;
    std::string dir = scratch_dir("wrap");
    write_file(dir + "/FOREIGN.EXE", write_sfx(mz, archive));
    write_file(dir + "/BARE.QOV", archive);
    make_sfx(dir + "/OURS.EXE", archive);
    std::string ref_dir = scratch_dir("ref");
    std::string ref = make_sfx(ref_dir + "/NEW.EXE", archive);
    ChildOptions o;
    o.cwd = ref_dir;
    o.args = {"-v"};
    const std::string listing = without_path_line(run_sfx(ref, o).out);
    const std::map<std::string, Bytes> expected = extract_all(ref);
    ASSERT_EQ(expected.size(), 3u);

    for (const char* input : {"FOREIGN.EXE", "BARE.QOV", "OURS.EXE"}) {
        SCOPED_TRACE(input);
        std::string out_dir = scratch_dir("w");
        ChildResult r = run_pack({"-o", out_dir + "/NEW.EXE", "--archive", input}, dir);
        ASSERT_EQ(r.status, 0) << r.err;
        const Bytes made = read_file(out_dir + "/NEW.EXE");
        ASSERT_GE(made.size(), archive.size());
        EXPECT_TRUE(Bytes(made.end() - ptrdiff_t(archive.size()), made.end()) == archive) << "archive not copied unchanged";
        o.cwd = out_dir;
        o.args = {"-v"};
        EXPECT_EQ(without_path_line(run_sfx(out_dir + "/NEW.EXE", o).out), listing);
        EXPECT_TRUE(extract_all(out_dir + "/NEW.EXE") == expected);
    }
}

}  // namespace

namespace {

// A break while entries are written leaves neither the output nor the
// temporary file beside it.
TEST(E2ePackOutput, ABreakLeavesNothingBehind) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX signals; a Windows break reaches the packer from the Unix side in tests/win/cross_host.sh";
#else
    std::string dir = scratch_dir("break");
    std::string text;
    for (int i = 0; text.size() < 30'000'000; ++i) text += "line " + std::to_string(i * 7919L % 100003) + " again\n";
    put(dir + "/in/BIG.TXT", text);
    for (int sig : {2, 15}) {
        ChildOptions o;
        o.cwd = dir;
        o.args = {"-9", "--threads", "1", "-o", "t.exe", "in"};
        o.interrupt_when = [&](const ChildResult&, int pid) { return writes_below(pid, dir); };
        o.interrupt_signal = sig;
        ChildResult r = run_child(VAVEZA_PACK_PATH, o);
        EXPECT_EQ(r.signal, sig) << r.status << " " << r.err;
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{"in"}) << sig;
    }
#endif
}

}  // namespace

namespace {

std::set<std::string> names_of(const std::map<std::string, Bytes>& files) {
    std::set<std::string> out;
    for (const auto& [name, data] : files) out.insert(fs::path(name).generic_string());
    return out;
}

ChildResult pack_with_input(const std::vector<std::string>& args, const std::string& cwd, const std::string& input) {
    ChildOptions o;
    o.args = args;
    o.cwd = cwd;
    o.input = input;
    return run_child(VAVEZA_PACK_PATH, o);
}

// A source tree with build output and a repository: what is left out by
// name is never read, so a dangling link inside it is no error.
TEST(E2ePackSelect, ExcludedNamesAreLeftOutUnread) {
    std::string dir = scratch_dir("exclude");
    put(dir + "/SRC/main.c", "int main;");
    put(dir + "/SRC/main.o", "object");
    put(dir + "/SRC/lib/util.c", "util");
    put(dir + "/SRC/lib/util.o", "object");
    put(dir + "/SRC/.git/HEAD", "ref");
    put(dir + "/SRC/.gitignore", "*.o");
    put(dir + "/SRC/build/out.bin", "built");
    put(dir + "/SRC/doc/a.tmp", "scratch");
    put(dir + "/SRC/doc/keep.txt", "kept");
    put(dir + "/patterns", "build\n\n*.tmp\r\n");
    fs::create_directories(dir + "/SRC/empty");
#ifndef _WIN32
    fs::create_symlink("nowhere", dir + "/SRC/.git/dangling");
    fs::create_symlink("nowhere", dir + "/SRC/lib/gone.o");
#endif
    const std::set<std::string> sources = {"main.c", "lib/util.c", "doc/keep.txt"};
    struct Case {
        std::vector<std::string> args;
        std::set<std::string> kept;
    } cases[] = {
        {{"--exclude", "*.o", "--exclude-vcs", "--exclude-from", "patterns", "-C", "SRC", "."}, sources},
        {{"--exclude=*.o", "--exclude-vcs", "-X", "patterns", "SRC"}, {"SRC/main.c", "SRC/lib/util.c", "SRC/doc/keep.txt"}},
        {{"--exclude", "lib", "--exclude", "SRC/doc/", "--exclude", "./build", "--exclude", ".git*", "SRC"},
         {"SRC/main.c", "SRC/main.o"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"-o", "inc.exe"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ChildResult r = run_pack(args, dir);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(names_of(extract_all(dir + "/inc.exe")), c.kept) << c.args[1];
    }
    // The summary counts entries as the kit's listing does.
    ChildResult r = run_pack({"-o", "inc.exe", "--exclude", "*.o", "--exclude-vcs", "-X", "patterns", "-C", "SRC", "."}, dir);
    EXPECT_TRUE(has(r.out, "inc.exe: 4 entries (3 files, 1 empty folder), ")) << r.out;
    ChildOptions o;
    o.cwd = dir;
    o.args = {"-l"};
    EXPECT_TRUE(has(run_sfx(dir + "/inc.exe", o).out, "     4 files ")) << "listing";
    // An option that takes no value, given one; and everything left out.
    struct Refusal {
        std::vector<std::string> args;
        const char* message;
    } refusals[] = {
        {{"--exclude-vcs=yes", "SRC"}, "--exclude-vcs takes no value"},
        {{"--exclude", "SRC", "SRC"}, "nothing to pack: every input was left out"},
        {{"--exclude", "", "SRC"}, "--exclude needs a pattern"},
    };
    for (const Refusal& c : refusals) {
        std::vector<std::string> args = {"-o", "none.exe"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        r = run_pack(args, dir);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(has(r.err, c.message)) << r.err;
        EXPECT_FALSE(file_exists(dir + "/none.exe"));
    }
}

// Paths from a list, as find -print0 gives them, on standard input or in a
// file, stored as given, relative to the -C in force where -T stands.
TEST(E2ePackSelect, PathsFromListsWithNullAndC) {
    std::string dir = scratch_dir("lists");
    put(dir + "/SRC/a b.txt", "spaced");
    put(dir + "/SRC/sub/-dash", "dashed");
    put(dir + "/SRC/sub/other", "not listed");
    put(dir + "/top.txt", "top");
    put(dir + "/list", "sub/-dash\n\na b.txt\n");
    put(dir + "/empty", "\n");
    const std::string nul_list = std::string("./SRC/a b.txt\0./SRC/sub/-dash\0", 30);
    struct Case {
        std::vector<std::string> args;
        std::string input;
        std::set<std::string> stored;
    } cases[] = {
        {{"--null", "-T", "-"}, nul_list, {"SRC/a b.txt", "SRC/sub/-dash"}},
        // An absolute path is stored without its root, as tar stores it.
        {{"-T", "-"}, dir + "/top.txt\n", {fs::path(dir + "/top.txt").relative_path().generic_string()}},
        {{"-C", "SRC", "--files-from", "-", "--null"}, std::string("sub/-dash\0a b.txt", 17), {"sub/-dash", "a b.txt"}},
        {{"-C", "SRC", "-T", "list", "-C", ".", "sub/other"}, "", {"sub/-dash", "a b.txt", "sub/other"}},
        {{"top.txt", "--files-from=list", "-C", "SRC", "-T", "list"}, "", {"top.txt", "-dash", "a b.txt", "sub/-dash"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"-o", "k.exe"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ChildResult r = pack_with_input(args, dir, c.input);
        // The list file names paths in the current folder, which the fourth
        // case lacks there: an error, so nothing is written.
        if (c.args[0] == "top.txt") {
            EXPECT_EQ(r.status, 1);
            EXPECT_TRUE(has(r.err, "cannot find sub/-dash")) << r.err;
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(names_of(extract_all(dir + "/k.exe")), c.stored);
    }
    struct Refusal {
        std::vector<std::string> args;
        std::string message;
    } refusals[] = {
        {{"--null", "top.txt"}, "--null has no effect without -T"},
        {{"-T", "-", "-X", "-"}, "standard input is already taken by another list"},
        {{"-T", "missing"}, "cannot read the list missing"},
        {{"-T", "SRC"}, "cannot read the list SRC"},
        {{"-T", "list", "-T", "-"}, "a path in a list (-T) must not leave the current folder: ../x"},
        {{"-T", "empty"}, "nothing to pack: the lists (-T) name no paths"},
    };
    for (const Refusal& c : refusals) {
        std::vector<std::string> args = {"-o", "r.exe"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ChildResult r = pack_with_input(args, dir, "../x\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(has(r.err, c.message)) << "expected: " << c.message << "\ngot: " << r.err;
        EXPECT_FALSE(file_exists(dir + "/r.exe"));
    }
#ifndef _WIN32
    // A list that is a pipe, as the shell's <(...) makes it; and all that
    // find lists, folders with their files, packed once.
    if (file_exists("/bin/bash")) {
        const std::string pack = std::string("'") + VAVEZA_PACK_PATH + "'";
        struct Run {
            std::string command;
            std::set<std::string> stored;
        } runs[] = {
            {pack + " -o p.exe -C SRC -T <(printf 'a b.txt\\n')", {"a b.txt"}},
            {"find SRC -print0 | " + pack + " --null -T - -o p.exe", {"SRC/a b.txt", "SRC/sub/-dash", "SRC/sub/other"}},
        };
        for (const Run& run : runs) {
            ChildOptions o;
            o.cwd = dir;
            o.args = {"-c", run.command};
            ChildResult r = run_child("/bin/bash", o);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(names_of(extract_all(dir + "/p.exe")), run.stored) << run.command;
        }
    }
#endif
}

#ifndef _WIN32
// A module that passes for a PE program (a whole one, headers and one
// section): the packer then applies the Windows module's rules. The kit
// cannot run here; --archive puts the Linux module in front of its archive
// to read what was stored.
std::string fake_pe_module(const std::string& dir) {
    Bytes b = made_up::pe(1024);
    b[4] = 3;  // three pages, no last-page count: the image ends at 1024
    write_file(dir + "/pe.module", b);
    return dir + "/pe.module";
}

std::set<std::string> stored_names_of(const std::string& kit, const std::string& dir) {
    ChildResult r = run_pack({"-o", dir + "/readable.exe", "--archive", kit}, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    return names_of(extract_all(dir + "/readable.exe"));
}

#endif

// Names a DOS file system (or Windows) cannot hold: refused with the option
// that lets them through, or mapped with --rename, every file kept.
TEST(E2ePackNames, NamesTheHostCannotHoldAreRefusedOrMapped) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows cannot hold these names in the first place";
#else
    std::string dir = scratch_dir("hostnames");
    put(dir + "/man/man3/Foo::Bar.3pm.gz", "perl");
    put(dir + "/man/man3/Foo__Bar.3pm.gz", "already mapped");
    put(dir + "/man/CON.txt", "device");
    put(dir + "/man/a:b/x", "in a mapped folder");
    put(dir + "/man/com0.txt", "windows device");
    put(dir + "/man/conin$", "console");
    put(dir + "/man/trail.", "dot");
    put(dir + "/man/trail ", "space");
    put(dir + "/man/\xc3\x89.txt", "upper");
    put(dir + "/man/\xc3\xa9.txt", "lower");
    put(dir + "/man/back\\slash", "backslash");
    const std::string pe = fake_pe_module(dir);

    ChildResult r = run_pack({"-o", "man.exe", "man"}, dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "man/man3/Foo::Bar.3pm.gz: cannot be stored as man\\man3\\Foo::Bar.3pm.gz: the name holds the character :")) << r.err;
    EXPECT_TRUE(has(r.err, "man/CON.txt: cannot be stored as man\\CON.txt: CON.txt is a DOS device name")) << r.err;
    EXPECT_TRUE(has(r.err, "4 inputs cannot be packed; nothing was written (--rename stores names")) << r.err;
    EXPECT_FALSE(file_exists(dir + "/man.exe"));

    // The Linux module holds what Windows would not; its clashes are ASCII's.
    r = run_pack({"-o", "man.exe", "--rename", "man"}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "man/a:b stored as man\\a_b (the name holds the character :")) << r.err;
    EXPECT_TRUE(has(r.err, "man/man3/Foo::Bar.3pm.gz stored as man\\man3\\Foo__Bar.3pm~1.gz (man/man3/Foo__Bar.3pm.gz has")) << r.err;
    std::map<std::string, Bytes> got = extract_all(dir + "/man.exe");
    EXPECT_EQ(got["man/man3/Foo__Bar.3pm.gz"], bytes_of("already mapped"));
    EXPECT_EQ(got["man/man3/Foo__Bar.3pm~1.gz"], bytes_of("perl"));
    EXPECT_EQ(got["man/CON_.txt"], bytes_of("device"));
    EXPECT_EQ(got["man/a_b/x"], bytes_of("in a mapped folder"));
    EXPECT_EQ(got["man/trail."], bytes_of("dot"));
    EXPECT_EQ(got["man/\xc3\xa9.txt"], bytes_of("lower"));
    EXPECT_EQ(got["man/back_slash"], bytes_of("backslash"));
    EXPECT_EQ(got.size(), 11u);

    // For the Windows module: its device names, trailing dots and spaces,
    // and letters folded beyond ASCII.
    r = run_pack({"--module", pe, "-o", "win.exe", "--exclude", "*Bar*", "--exclude", "*:*", "--exclude", "CON.txt", "man"}, dir);
    EXPECT_EQ(r.status, 1);
    for (const char* m : {"man/com0.txt: cannot be stored as man\\com0.txt: com0.txt is a Windows device name",
                          "man/conin$: cannot be stored as man\\conin$: conin$ is a Windows device name",
                          "man/trail.: cannot be stored as man\\trail.: the name ends in a dot, which Windows drops",
                          "man/trail : cannot be stored as man\\trail : the name ends in a space, which Windows drops"})
        EXPECT_TRUE(has(r.err, m)) << m << "\n" << r.err;
    EXPECT_FALSE(has(r.err, "would both be extracted")) << "clashes are settled after the names";
    r = run_pack({"--module", pe, "-o", "win.exe", "--exclude", "*Bar*", "--exclude", "*:*", "--exclude", "CON.txt",
                  "--exclude", "com0*", "--exclude", "conin*", "--exclude", "trail*", "--exclude", "back*", "man"}, dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "man/\xc3\xa9.txt and man/\xc3\x89.txt would both be extracted as man\\\xc3\x89.txt") ||
                has(r.err, "man/\xc3\x89.txt and man/\xc3\xa9.txt would both be extracted as man\\\xc3\xa9.txt"))
        << r.err;

    r = run_pack({"--module", pe, "-o", "win.exe", "--rename", "man"}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(stored_names_of(dir + "/win.exe", dir),
              (std::set<std::string>{"man/man3/Foo__Bar.3pm.gz", "man/man3/Foo__Bar.3pm~1.gz", "man/CON_.txt", "man/a_b/x",
                                     "man/com0_.txt", "man/conin$_", "man/trail", "man/trail~1", "man/\xc3\x89.txt",
                                     "man/\xc3\xa9~1.txt", "man/back_slash"}));
#endif
}

// Stamps a DOS stamp cannot hold are pinned to its ends, and said once per
// file, with -q too.
TEST(E2ePackStamps, TimesOutsideTheDosRangeAreSaid) {
    std::string dir = scratch_dir("stamps");
    put(dir + "/in/OLD.TXT", "old");
    put(dir + "/in/FUTURE.TXT", "future");
    put(dir + "/in/NOW.TXT", "now");
    auto set_time = [](const std::string& path, int64_t unix_time) {
        fs::last_write_time(path, fs::file_time_type::clock::from_sys(std::chrono::system_clock::from_time_t(time_t(unix_time))));
    };
    set_time(dir + "/in/OLD.TXT", 157766400);     // 1975-01-01
    set_time(dir + "/in/FUTURE.TXT", 4417977600);  // 2110-01-01
    for (const char* quiet : {"", "-q"}) {
        std::vector<std::string> args = {"-o", "t.exe", "in", "in/OLD.TXT"};
        if (*quiet) args.push_back(quiet);
        ChildResult r = run_pack(args, dir);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string old_warning = "warning: in/OLD.TXT: modified before 1980, which a DOS stamp cannot hold; stored as 1980-01-01 00:00:00";
        EXPECT_TRUE(has(r.err, old_warning)) << r.err;
        EXPECT_EQ(r.err.find(old_warning), r.err.rfind(old_warning)) << "said twice: " << r.err;
        EXPECT_TRUE(has(r.err, "in/FUTURE.TXT: modified after 2107, which a DOS stamp cannot hold; stored as 2107-12-31 23:59:58")) << r.err;
        EXPECT_FALSE(has(r.err, "NOW.TXT")) << r.err;
    }
}

// The same inputs and SOURCE_DATE_EPOCH give the same bytes.
TEST(E2ePackStamps, SourceDateEpochMakesTheKitReproducible) {
    std::string dir = scratch_dir("epoch");
    put(dir + "/in/A.TXT", "a");
    auto pack = [&](const char* epoch, const std::string& out) {
        setenv("SOURCE_DATE_EPOCH", epoch, 1);
        ChildResult r = run_pack({"-o", out, "in"}, dir);
        unsetenv("SOURCE_DATE_EPOCH");
        return r;
    };
    fs::create_directories(dir + "/one");
    fs::create_directories(dir + "/two");
    ASSERT_EQ(pack("1700000000", "one/k.exe").status, 0);
    ASSERT_EQ(pack("1700000000", "two/k.exe").status, 0);
    ASSERT_EQ(pack("1700000100", "k.exe").status, 0);
    EXPECT_TRUE(read_file(dir + "/one/k.exe") == read_file(dir + "/two/k.exe"));
    EXPECT_FALSE(read_file(dir + "/one/k.exe") == read_file(dir + "/k.exe")) << "the epoch is the archive's stamp";
    ChildResult r = pack("yesterday", "bad.exe");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "SOURCE_DATE_EPOCH must be a number of seconds since 1970, not 'yesterday'")) << r.err;
    EXPECT_FALSE(file_exists(dir + "/bad.exe"));
}

}  // namespace
