// vaveza-pack's output end to end: what -o may replace (never an input, never
// a FIFO, device or standard stream; a link is replaced, not written
// through), -o - to standard output, names with control characters in its
// messages, and a progress line that fits a narrow terminal.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>

#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

void put(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    write_file(path, text);
}

// Everything below `dir` as it stands: file bytes, link targets, and the
// kind of anything else, by path.
std::map<std::string, std::string> snapshot(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        std::string rel = e.path().lexically_relative(dir).generic_string();  // the links as they are
        if (e.is_symlink())
            out[rel] = "link to " + fs::read_symlink(e.path()).generic_string();
        else if (e.is_regular_file())
            out[rel] = read_text(e.path().string());
        else
            out[rel] = e.is_directory() ? "folder" : "special";
    }
    return out;
}

// The files a self-extractor gives back, by path below the target.
std::map<std::string, std::string> extracted(const std::string& sfx) {
    std::string out = scratch_dir("x");
    ChildOptions o;
    o.cwd = fs::path(sfx).parent_path().string();
    o.args = {"-x", "-y", out + "/"};
    ChildResult x = run_sfx(sfx, o);
    EXPECT_EQ(x.status, 0) << x.out;
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(out))
        if (e.is_regular_file()) files[fs::relative(e.path(), out).generic_string()] = read_text(e.path().string());
    return files;
}

// A folder with an input folder kit (two files) and a file outside it.
std::string kit_dir() {
    std::string dir = scratch_dir("kit");
    put(dir + "/kit/setup.sh", "#!/bin/sh\necho set up\n");
    put(dir + "/kit/a.txt", "alpha\n");
    put(dir + "/elsewhere/x.txt", "x\n");
    return dir;
}

#ifndef _WIN32
ChildResult run_shell(const std::string& script, const std::string& cwd) {
    ChildOptions o;
    o.cwd = cwd;
    o.args = {"-c", script, VAVEZA_PACK_PATH};  // the packer is $0
    return run_child("/bin/sh", o);
}

struct TerminalRun {
    int status = -1;
    std::string terminal, other;  // what went to the terminal and to the other stream
};

// Runs the packer with standard error (or standard output) on a
// pseudo-terminal `columns` wide (0: the size left unset), the other
// stream on a pipe.
TerminalRun run_on_terminal(const std::vector<std::string>& args, const std::string& cwd, int columns, int terminal_fd = 2) {
    TerminalRun r;
    struct winsize ws {};
    ws.ws_col = uint16_t(columns);
    ws.ws_row = 24;
    int master = -1, slave = -1, other[2];
    if (openpty(&master, &slave, nullptr, nullptr, columns ? &ws : nullptr) != 0 || pipe(other) != 0) return r;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(slave, terminal_fd);
        dup2(other[1], terminal_fd == 2 ? 1 : 2);
        close(master);
        if (chdir(cwd.c_str()) != 0) _exit(127);
        std::vector<char*> argv = {const_cast<char*>(VAVEZA_PACK_PATH)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(VAVEZA_PACK_PATH, argv.data());
        _exit(127);
    }
    close(slave);
    close(other[1]);
    char buf[4096];
    for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) r.terminal.append(buf, size_t(n));  // EIO once the child is gone
    for (ssize_t n; (n = read(other[0], buf, sizeof buf)) > 0;) r.other.append(buf, size_t(n));
    close(master);
    close(other[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Whether a terminal's text ends with its last line blanked out and the
// cursor back at the start of the line.
::testing::AssertionResult ends_blanked(const std::string& terminal) {
    if (terminal.size() < 3 || terminal.back() != '\r') return ::testing::AssertionFailure() << "no \\r at the end";
    const size_t blank_from = terminal.rfind('\r', terminal.size() - 2) + 1;
    const std::string blank = terminal.substr(blank_from, terminal.size() - 1 - blank_from);
    if (blank.empty() || blank != std::string(blank.size(), ' '))
        return ::testing::AssertionFailure() << "last line not blanked: [" << blank << "]";
    return ::testing::AssertionSuccess();
}
#endif

// Whatever -o names must not be something that is packed: the program
// would take its place. Refused before anything is written, naming it.
TEST(E2ePackOutput, NeverReplacesAnInput) {
    struct Case {
        const char* what;
        std::function<void(const std::string&)> setup;
        std::vector<std::string> args;
        std::string named;
        bool posix_only;
    } cases[] = {
        {"a file inside a folder given", {}, {"-o", "kit/setup.sh", "kit"}, "kit/setup.sh", false},
        {"a file given by another spelling", {}, {"-o", "./kit/a.txt", "kit/a.txt"}, "kit/a.txt", false},
        {"a file given after -C", {}, {"-o", "kit/a.txt", "-C", "kit", "a.txt"}, "kit/a.txt", false},
        {"a file reached through a linked folder",
         [](const std::string& d) { fs::create_directory_symlink("kit", d + "/via"); },
         {"-o", "via/setup.sh", "kit"}, "kit/setup.sh", true},
        {"a link inside a folder given",
         [](const std::string& d) { fs::create_symlink("../elsewhere/x.txt", d + "/kit/ln"); },
         {"-o", "kit/ln", "kit"}, "kit/ln", true},
        {"the file a given link leads to",
         [](const std::string& d) { fs::create_symlink("kit/a.txt", d + "/ln"); },
         {"-o", "kit/a.txt", "ln"}, "ln", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
#ifdef _WIN32
        if (c.posix_only) continue;  // links
#endif
        std::string dir = kit_dir();
        if (c.setup) c.setup(dir);
        const auto before = snapshot(dir);
        ChildResult r = run_pack(c.args, dir);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(has(r.err, "-o " + c.args[1] + " names one of the inputs (" + c.named + ")")) << r.err;
        EXPECT_EQ(snapshot(dir), before) << "something was changed or left behind";
    }
}

// A kit far larger than the pieces sent to the disk ahead of the closing
// sync comes back whole: stored as given, and compressed, where the
// incompressible file is written once more as it is over the same place.
TEST(E2ePackOutput, LargeKitsComeBackWhole) {
    std::string dir = scratch_dir("large");
    std::string noise(size_t(10) << 20, '\0');
    uint64_t x = 0x9E3779B97F4A7C15u;
    for (char& c : noise) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        c = char(x >> 56);
    }
    std::string text;
    for (int i = 0; text.size() < size_t(9) << 20; ++i) text += "line " + std::to_string(i % 1000) + " of the text\n";
    put(dir + "/in/noise.bin", noise);
    put(dir + "/in/text.txt", text);
    for (const char* method : {"-m0", "-m1"}) {
        SCOPED_TRACE(method);
        ChildResult r = run_pack({"-q", method, "-o", "big.exe", "-C", "in", "noise.bin", "text.txt"}, dir);
        ASSERT_EQ(r.status, 0) << r.err;
        const auto files = extracted(dir + "/big.exe");
        ASSERT_EQ(files.size(), 2u);
        EXPECT_TRUE(files.at("noise.bin") == noise);
        EXPECT_TRUE(files.at("text.txt") == text);
    }
}

// A link at -o is replaced, never written through, and another name of an
// input is no danger: the input is packed as any other.
TEST(E2ePackOutput, LinksAndOtherNamesOfAnInputAreReplacedAndTheInputPacked) {
    struct Case {
        const char* what;
        std::function<void(const std::string&)> setup;
        bool posix_only;
    } cases[] = {
        {"a hard link of an input", [](const std::string& d) { fs::create_hard_link(d + "/kit/a.txt", d + "/out"); }, false},
        {"a link to an input", [](const std::string& d) { fs::create_symlink("kit/a.txt", d + "/out"); }, true},
        {"a link to a file outside", [](const std::string& d) { fs::create_symlink("elsewhere/x.txt", d + "/out"); }, true},
        {"a link that leads nowhere", [](const std::string& d) { fs::create_symlink("elsewhere/new.txt", d + "/out"); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
#ifdef _WIN32
        if (c.posix_only) continue;  // symbolic links need a privilege there
#endif
        std::string dir = kit_dir();
        c.setup(dir);
        auto before = snapshot(dir);
        before.erase("out");
        ChildResult r = run_pack({"-o", "out", "kit"}, dir);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir + "/out"))) << "not replaced";
        auto after = snapshot(dir);
        after.erase("out");
        EXPECT_EQ(after, before) << "written through";
        const std::map<std::string, std::string> want = {{"kit/a.txt", "alpha\n"}, {"kit/setup.sh", "#!/bin/sh\necho set up\n"}};
        EXPECT_EQ(extracted(dir + "/out"), want);
    }
}

// The output is renamed over what -o names, so a FIFO, a device, a socket,
// or a link to one of them or to a standard stream is refused and stays.
TEST(E2ePackOutput, NonRegularOutputsAreRefused) {
    std::string dir = scratch_dir("special");
    put(dir + "/A.TXT", "a");
#ifdef _WIN32
    ChildResult r = run_pack({"-o", "NUL", "A.TXT"}, dir);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(has(r.err, "-o NUL is a device; the output must be a regular file")) << r.err;
#else
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0644), 0);
    const bool device = mknod((dir + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    const std::string sock_path = dir + "/sock";
    ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
    strcpy(addr.sun_path, sock_path.c_str());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    fs::create_symlink("fifo", dir + "/to-fifo");
    fs::create_symlink("/proc/self/fd/1", dir + "/stdout");  // as /dev/stdout is
    struct Case {
        std::string output, message;
        std::string redirect;  // a shell redirection of the packer's standard output
    } cases[] = {
        {"fifo", "-o fifo is a FIFO; the output must be a regular file (-o - writes to standard output)", ""},
        {"sock", "-o sock is a socket; the output must be a regular file", ""},
        {"to-fifo", "-o to-fifo is a link to a FIFO; the output must be a regular file", ""},
        {"stdout", "-o stdout is a link to a FIFO", ""},  // the test's pipe
        {"stdout", "-o stdout is a link to standard output; give -o - to write the program", " > seen.txt"},
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    if (device) all.push_back({"null", "-o null is a device; the output must be a regular file", ""});
    for (const Case& c : all) {
        SCOPED_TRACE(c.output + c.redirect);
        const auto before = snapshot(dir);
        ChildResult r = run_shell("exec \"$0\" -o " + c.output + " A.TXT" + c.redirect, dir);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(has(r.err, c.message)) << r.err;
        auto after = snapshot(dir);
        after.erase("seen.txt");
        EXPECT_EQ(after, before) << "replaced or left behind";
        fs::remove(dir + "/seen.txt");
    }
    close(sock);
#endif
}

// -o - sends the program to standard output: whole, from a temporary file
// that is gone afterwards, and nothing at all on failure; never to a terminal.
TEST(E2ePackOutput, DashWritesTheProgramToStandardOutput) {
    std::string dir = kit_dir();
#ifndef _WIN32
    // Where the program is made first (on Windows: the user's temporary folder).
    std::string temp = scratch_dir("tmp");
    setenv("TMPDIR", temp.c_str(), 1);
#endif
    ChildResult r = run_pack({"-o", "-", "kit"}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "standard output: 2 files, ")) << r.err;
    write_file(dir + "/piped.exe", bytes_of(r.out));
    fs::permissions(dir + "/piped.exe", fs::perms::owner_all);
    const std::map<std::string, std::string> want = {{"kit/a.txt", "alpha\n"}, {"kit/setup.sh", "#!/bin/sh\necho set up\n"}};
    EXPECT_EQ(extracted(dir + "/piped.exe"), want);

    // The archive copied behind the module gives the same bytes either way.
    ChildResult file = run_pack({"-q", "-o", "copy.exe", "--archive", "piped.exe"}, dir);
    ChildResult piped = run_pack({"-q", "-o", "-", "--archive", "piped.exe"}, dir);
    ASSERT_EQ(file.status, 0) << file.err;
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_TRUE(bytes_of(piped.out) == read_file(dir + "/copy.exe"));

    ChildResult failed = run_pack({"-o", "-", "kit", "MISSING"}, dir);
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out, "");
#ifndef _WIN32
    EXPECT_TRUE(fs::is_empty(temp)) << "temporary file left";

    // Standard output a file among the inputs: left out, not packed into itself.
    ChildResult into = run_shell("exec \"$0\" -o - kit > kit/self.exe", dir);
    ASSERT_EQ(into.status, 0) << into.err;
    EXPECT_TRUE(has(into.err, "warning: leaving out kit/self.exe: it is the output file (standard output)")) << into.err;
    fs::permissions(dir + "/kit/self.exe", fs::perms::owner_all);
    EXPECT_EQ(extracted(dir + "/kit/self.exe"), want);

    ChildResult closed = run_shell("exec \"$0\" -o - kit >&-", dir);
    EXPECT_EQ(closed.status, 1);
    EXPECT_TRUE(has(closed.err, "cannot write the program to standard output: Bad file descriptor")) << closed.err;

    TerminalRun t = run_on_terminal({"-o", "-", "kit"}, dir, 80, 1);
    EXPECT_EQ(t.status, 1);
    EXPECT_TRUE(has(t.other, "will not write the program to a terminal")) << t.other;

    // A break while packing: nothing on standard output, nothing left.
    std::string text;
    for (int i = 0; text.size() < 30'000'000; ++i) text += "line " + std::to_string(i * 7919L % 100003) + " again\n";
    put(dir + "/big/BIG.TXT", text);
    ChildOptions o;
    o.cwd = dir;
    o.args = {"-9", "--threads", "1", "-o", "-", "big"};
    o.interrupt_when = [&](const ChildResult&, int pid) { return writes_below(pid, temp); };
    ChildResult broken = run_child(VAVEZA_PACK_PATH, o);
    EXPECT_EQ(broken.signal, 2) << broken.status << " " << broken.err;
    EXPECT_EQ(broken.out, "");
    EXPECT_TRUE(fs::is_empty(temp)) << "temporary file left";
    unsetenv("TMPDIR");
#endif
}

// Names are shown with their control characters as '?' (C1 ones in UTF-8
// too): an escape sequence in a name cannot steer the terminal, a line feed
// cannot split a message.
TEST(E2ePackMessages, ControlCharactersInNamesAreShownAsQuestionMarks) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows names cannot hold control characters";
#else
    std::string dir = scratch_dir("ctl");
    put(dir + "/good/A.TXT", "a");
    put(dir + "/bad/line\nbreak", "b");
    ASSERT_EQ(mkfifo((dir + "/good/f\x1b]0;owned\x07").c_str(), 0644), 0);
    struct Case {
        std::vector<std::string> args;
        std::string shown;
    } cases[] = {
        {{"-o", "t.exe", "good"}, "vaveza-pack: warning: leaving out good/f?]0;owned?: a FIFO\n"},
        {{"-o", "t.exe", "bad"}, "vaveza-pack: bad/line?break: cannot be stored as bad\\line?break: "},
        {{"-o", "t.exe", "gone\x1b[2J"}, "vaveza-pack: cannot find gone?[2J\n"},
        {{"-o", "out\xc2\x9b" "1m.exe", "good"}, "out?1m.exe: 1 file, "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        ChildResult r = run_pack(c.args, dir);
        const std::string all = r.out + r.err;
        EXPECT_TRUE(has(all, c.shown)) << all;
        for (char ch : all) EXPECT_TRUE(ch == '\n' || static_cast<unsigned char>(ch) >= 32) << int(ch) << " in " << all;
        EXPECT_FALSE(has(all, "\x7f") || has(all, "\xc2\x9b")) << all;
    }
#endif
}

// On a terminal the progress line is drawn on standard error and removed at
// the end; the summary still goes to standard output.
TEST(E2ePackOutput, ProgressLineOnATerminalIsRemovedAtTheEnd) {
#ifdef _WIN32
    GTEST_SKIP() << "needs a POSIX pseudo-terminal";
#else
    std::string dir = scratch_dir("tty");
    put(dir + "/A.TXT", std::string(300000, 'a'));
    TerminalRun t = run_on_terminal({"-o", "t.exe", "A.TXT"}, dir, 0);
    ASSERT_EQ(t.status, 0) << t.terminal;
    EXPECT_TRUE(has(t.terminal, "\r300.0 KB of 300.0 KB, ")) << t.terminal;
    EXPECT_TRUE(has(t.terminal, "B/s")) << t.terminal;
    EXPECT_TRUE(ends_blanked(t.terminal)) << t.terminal;
    EXPECT_TRUE(has(t.other, "t.exe: 1 file, 300000 bytes in")) << t.other;
#endif
}

// On a narrow terminal the progress line is cut to fit (the last column
// left free, so it never wraps) and removed whole at the end.
TEST(E2ePackOutput, ProgressLineFitsANarrowTerminal) {
#ifdef _WIN32
    GTEST_SKIP() << "needs a POSIX pseudo-terminal";
#else
    std::string dir = scratch_dir("narrow");
    put(dir + "/A.TXT", std::string(300000, 'a'));
    struct Case {
        int columns;
        std::string starts;  // the part of the line that is kept
    } cases[] = {{32, "\r300.0 KB of 300.0 KB"}, {20, "\r300.0 KB"}, {8, "\r300.0 K"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.columns);
        TerminalRun t = run_on_terminal({"-o", "t.exe", "A.TXT"}, dir, c.columns);
        ASSERT_EQ(t.status, 0) << t.terminal;
        EXPECT_TRUE(has(t.terminal, c.starts)) << t.terminal;
        EXPECT_TRUE(ends_blanked(t.terminal)) << t.terminal;
        size_t drawn = 0;
        for (size_t at = 0; (at = t.terminal.find('\r', at)) != std::string::npos; ++drawn) {
            size_t next = t.terminal.find('\r', at + 1);
            std::string part = t.terminal.substr(at + 1, (next == std::string::npos ? t.terminal.size() : next) - at - 1);
            EXPECT_LT(part.size(), size_t(c.columns)) << "wraps: [" << part << "]";
            at = next == std::string::npos ? t.terminal.size() : next;
        }
        EXPECT_GE(drawn, 2u);  // a line and the blank that removes it
        EXPECT_TRUE(has(t.other, "t.exe: 1 file, 300000 bytes in")) << t.other;
    }
#endif
}

}  // namespace
