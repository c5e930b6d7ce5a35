// vaveza-pack end to end: pack a folder, then list, test and extract the
// self-extractor it made.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

#include <filesystem>
#include <algorithm>
#include <map>

#include "support/made_up_modules.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

// Fills n bytes from a linear congruential generator modulo 2^32, so the same seed gives the same
// bytes on every run. With x = 5 the first step leaves 1222621274, whose top byte is 72.
Bytes noise(size_t n, uint32_t x) {
    Bytes b(n);
    for (auto& c : b) {
        x = x * 1103515245u + 12345u;
        // The top byte is taken because the low bits of a generator modulo a power of two repeat
        // after short cycles; the lowest bit merely alternates.
        c = uint8_t(x >> 24);
    }
    return b;
}

// Sets the modification time through the platform's own interface. A failed ASSERT in here ends
// this helper and not the calling test, which goes on with the failure recorded.
void set_mtime(const std::string& path, time_t t) {
#ifdef _WIN32
    // The system's own call, as the packer reads the time back.
    uint64_t ticks = uint64_t(int64_t(t) * 10000000 + 116444736000000000LL);
    // FILETIME counts 100 ns steps from 1601, and the constant added above is 1970 on that scale.
    // The DWORD casts split the 64-bit count into its low and high halves.
    FILETIME ft = {DWORD(ticks), DWORD(ticks >> 32)};
    HANDLE h = CreateFileA(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
    EXPECT_TRUE(SetFileTime(h, nullptr, nullptr, &ft));
    CloseHandle(h);
#else
    // The first entry is the access time and the second the modification time; both get t with no
    // fraction of a second.
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
#endif
}

// The map serves twice: make_kit writes the files from it, and the test looks up the same keys
// below the extraction folder. The keys therefore keep the leading "kit/", which is how a packed
// folder is stored.
struct Kit {
    std::string dir;                   // holds the folder "kit"
    std::map<std::string, Bytes> files;  // path below dir
};

// Builds an input with a different difficulty in each file: text that repeats, bytes that hardly
// compress, no bytes at all, and a read-only file in a nested folder. Each file is written before
// its time is set, since writing would move the time again.
Kit make_kit() {
    Kit k;
    k.dir = scratch_dir("src");
    std::string text;
    for (int i = 0; i < 3000; ++i) text += "line " + std::to_string(i % 97) + " of a text that repeats\n";
    k.files["kit/README.TXT"] = bytes_of(text);
    k.files["kit/sub/DATA.BIN"] = noise(70000, 5);
    k.files["kit/sub/EMPTY.TXT"] = Bytes();
    k.files["kit/sub/deeper/RO.TXT"] = bytes_of("read only\n");
    for (const auto& [rel, data] : k.files) {
        fs::create_directories(fs::path(k.dir + "/" + rel).parent_path());
        write_file(k.dir + "/" + rel, data);
        set_mtime(k.dir + "/" + rel, 1700000000);  // an even second: DOS stamps keep it
    }
    // An empty folder has no entry in files, so the test has to check for it separately.
    fs::create_directories(k.dir + "/kit/void");
    // This comes after the loop because a file already at mode 0444 would refuse the write to an
    // ordinary user.
    chmod((k.dir + "/kit/sub/deeper/RO.TXT").c_str(), 0444);
    return k;
}

std::string upper(std::string s) {
    // toupper is undefined for negative values other than EOF, which a plain char above 127 may
    // be; hence the cast.
    for (char& c : s) c = char(toupper(static_cast<unsigned char>(c)));
    return s;
}

// pack_args go to the packer and run_switches to the self-extractor it makes, so a password given
// to one with -p must match the -g of the other.
struct Variant {
    const char* name;
    std::vector<std::string> pack_args;
    std::vector<std::string> run_switches;
};

// Packs the same kit once per variant, then lists, tests and extracts each result and compares it
// with the source. The programs are written beside the folder kit, not inside it, so an earlier
// variant's output is not packed by the next.
TEST(E2ePack, FolderListsTestsAndExtractsWhole) {
    const Kit k = make_kit();
    const Variant variants[] = {
        {"compressed", {}, {}},
        {"stored", {"-m0"}, {}},
        {"scrambled", {"-p", "Secret", "--garble-modifier", "77"}, {"-gSecret"}},
    };
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.name);
        std::string sfx = k.dir + "/" + v.name + ".exe";
        std::vector<std::string> args = {"-o", sfx};
        args.insert(args.end(), v.pack_args.begin(), v.pack_args.end());
        args.push_back("kit");
        ChildResult p = run_pack(args, k.dir);
        ASSERT_EQ(p.status, 0) << p.err;
#ifndef _WIN32  // Windows has no mode bits to set
        struct stat st;
        ASSERT_EQ(stat(sfx.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0755u);
#endif
        // Looks for a name that goes on after ".exe.", such as "stored.exe.1"; the finished
        // "stored.exe" has no second dot and passes.
        for (const auto& e : fs::directory_iterator(k.dir))
            EXPECT_EQ(e.path().filename().string().find(".exe."), std::string::npos) << "temporary file left";

        ChildOptions o;
        o.cwd = k.dir;
        // No run_switches here: the scrambled variant too must list its names without the
        // password.
        o.args = {"-l"};
        ChildResult l = run_sfx(sfx, o);
        EXPECT_EQ(l.status, 0) << l.out;
        // The listing is put in upper case first, so the check does not depend on the case in
        // which names are shown.
        for (const char* name : {"README.TXT", "DATA.BIN", "EMPTY.TXT", "RO.TXT"})
            EXPECT_NE(upper(l.out).find(name), std::string::npos) << name << "\n" << l.out;

        o.args = {"-t", "-y"};
        o.args.insert(o.args.end(), v.run_switches.begin(), v.run_switches.end());
        ChildResult t = run_sfx(sfx, o);
        EXPECT_EQ(t.status, 0) << t.out;
        EXPECT_EQ(t.out.find("Data error!"), std::string::npos) << t.out;

        std::string out = scratch_dir("out");
        o.args = {"-x", "-y"};
        o.args.insert(o.args.end(), v.run_switches.begin(), v.run_switches.end());
        o.args.push_back(out + "/");
        ChildResult x = run_sfx(sfx, o);
        ASSERT_EQ(x.status, 0) << x.out;
        for (const auto& [rel, data] : k.files) {
            std::string path = out + "/" + rel;
            ASSERT_TRUE(file_exists(path)) << rel << "\n" << x.out;
            EXPECT_TRUE(read_file(path) == data) << rel;
            // Equal times can be expected because make_kit chose a second that survives the
            // two-second steps of a DOS stamp.
            EXPECT_EQ(fs::last_write_time(path), fs::last_write_time(k.dir + "/" + rel)) << rel;
        }
        EXPECT_TRUE(fs::is_directory(out + "/kit/void")) << "empty folder not made\n" << x.out;
        struct stat ro;
        ASSERT_EQ(stat((out + "/kit/sub/deeper/RO.TXT").c_str(), &ro), 0);
        // 0222 covers the write bits of owner, group and others: 0444 leaves 0, while 0644 would
        // leave 0200 and fail.
        EXPECT_EQ(ro.st_mode & 0222, 0u) << "read-only not kept";
    }
}

// The first comment line, after "))", carries the switch -y, and the program is started with no
// arguments. The switch line must not be printed, but the rest of the comment must.
TEST(E2ePack, CommentWithOptionsLineDrivesARunWithoutArguments) {
    std::string dir = scratch_dir("c");
    write_file(dir + "/A.TXT", std::string("alpha\n"));
    ChildResult p = run_pack({"-o", "c.exe", "-c", "))-y\nHello there", "A.TXT"}, dir);
    ASSERT_EQ(p.status, 0) << p.err;
    std::string run_dir = scratch_dir("r");
    // Run from a folder of its own, where A.TXT does not exist yet, so the file read at the end
    // can only have come out of the program.
    fs::copy_file(dir + "/c.exe", run_dir + "/c.exe");
    fs::permissions(run_dir + "/c.exe", fs::perms::owner_all);
    ChildOptions o;
    o.cwd = run_dir;
    ChildResult r = run_sfx(run_dir + "/c.exe", o);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Hello there\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("))"), std::string::npos) << r.out;
    EXPECT_EQ(read_text(run_dir + "/A.TXT"), "alpha\n");
}

TEST(E2ePack, HelpAndBadArguments) {
    ChildResult h = run_pack({"--help"});
    EXPECT_EQ(h.status, 0);
    EXPECT_NE(h.out.find("Usage: vaveza-pack -o OUT"), std::string::npos) << h.out;

    std::string dir = scratch_dir("bad");
    write_file(dir + "/F.TXT", std::string("x"));
    const std::string long_comment(2100, 'c');
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"F.TXT"},
        {"-o"},
        {"-o", "out.exe"},
        {"-o", "out.exe", "MISSING.TXT"},
        {"-o", "out.exe", "--bogus", "F.TXT"},
        {"-o", "out.exe", "--garble-modifier", "256", "F.TXT"},
        {"-o", "out.exe", "--garble-modifier", "x1", "F.TXT"},
        {"-o", "out.exe", "-p", "", "F.TXT"},
        {"-o", "out.exe", "-c", long_comment, "F.TXT"},
        {"-o", "out.exe", "--comment-file", "NONE.TXT", "F.TXT"},
        {"-o", "out.exe", "--module", "NONE.BIN", "F.TXT"},
        {"-o", "no/such/dir/out.exe", "F.TXT"},
    };
    // Each case must exit with 1, say something on standard error and leave no out.exe; these runs
    // share one folder, so a leftover would also show in later cases.
    for (const auto& args : cases) {
        std::string shown;
        // Cutting each argument to 20 characters keeps the 2100-character comment from flooding a
        // failure message.
        for (const auto& a : args) shown += " [" + a.substr(0, 20) + "]";
        ChildResult r = run_pack(args, dir);
        EXPECT_EQ(r.status, 1) << shown;
        EXPECT_FALSE(r.err.empty()) << shown;
        EXPECT_FALSE(file_exists(dir + "/out.exe")) << shown;
    }
    // Nothing but the input was left behind.
    size_t n = 0;
    // Counting the top level is enough: even a folder made for the "no/such/dir" case would appear
    // here as "no".
    for (const auto& e : fs::directory_iterator(dir)) n += e.path().filename() != "F.TXT";
    EXPECT_EQ(n, 0u);
}

TEST(E2ePack, ModuleTooLargeIsRefused) {
    std::string dir = scratch_dir("big");
    write_file(dir + "/F.TXT", std::string("x"));
    // The ELF class and data bytes are the MZ page count. A 64-bit
    // little-endian program: image end 149,580 (last-page count "LF", 0x102
    // pages); the file's own length puts the archive at 0x40000.
    Bytes long_one = made_up::elf(0x40000 - 8, 2, 1);
    // An MZ image ends at (pages - 1) * 512 + last-page count, and "LF" read little-endian is
    // 17996. The module above gives 257 * 512 + 17996 = 149580; this one gives 512 * 512 + 17996 =
    // 280140, past 0x40000 (262144), though the file has just 1000 bytes.
    Bytes far_end = made_up::elf(1000, 1, 2);  // 32-bit big-endian, 0x201 pages: image end beyond 0x40000
    write_file(dir + "/long.bin", long_one);
    write_file(dir + "/far.bin", far_end);
    for (const char* m : {"long.bin", "far.bin"}) {
        ChildResult r = run_pack({"-o", "out.exe", "--module", m, "F.TXT"}, dir);
        EXPECT_EQ(r.status, 1) << m;
        // The wording is checked as well as the status, so a refusal for some other reason does
        // not pass.
        EXPECT_NE(r.err.find("too large"), std::string::npos) << m << ": " << r.err;
        EXPECT_FALSE(file_exists(dir + "/out.exe")) << m;
    }
    // One byte less and the same module is taken.
    write_file(dir + "/fits.bin", made_up::elf(0x40000 - 9, 2, 1));
    // Pins the limit from the other side: 262135 bytes are accepted where 262136 were refused.
    ChildResult ok = run_pack({"-o", "out.exe", "--module", "fits.bin", "F.TXT"}, dir);
    EXPECT_EQ(ok.status, 0) << ok.err;
}

// A module cut short is refused naming it and what is missing, before
// anything is written.
TEST(E2ePack, ModuleCutShortIsRefused) {
    std::string dir = scratch_dir("cut");
    write_file(dir + "/F.TXT", std::string("x"));
    Bytes module = module_bytes();
    // From here on module.size() is the shortened length, which is the figure the message below
    // must quote.
    module.resize(made_up::cut_inside(module));
    write_file(dir + "/m", module);
    ChildResult r = run_pack({"-o", "out.exe", "--module", "m", "F.TXT"}, dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot use the module m: it is not a whole program: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("reaches past its end at " + std::to_string(module.size()) + " bytes"), std::string::npos) << r.err;
    EXPECT_FALSE(file_exists(dir + "/out.exe"));
}

}  // namespace

namespace {

// Times a DOS stamp cannot hold are pinned to its ends, not wrapped into
// another century.
TEST(E2ePack, TimesOutsideTheDosRangeArePinned) {
    std::string dir = scratch_dir("old");
    struct Case {
        const char* name;
        // 4354819200 does not fit in 32 bits, so the table needs a 64-bit time_t; with a narrower
        // one the braces would not compile.
        time_t mtime;
        // 315532800 is 1980-01-01 00:00:00 UTC, where DOS stamps begin. Their year field ends at
        // 1980 + 127 = 2107 and their seconds go in twos, so the last time they hold ends in :58.
        time_t extracted;
    } cases[] = {{"OLD.TXT", 0, 315532800}, {"NEW.TXT", 4354819200, 4354819198}};  // 2108-01-01 → 2107-12-31 23:59:58
    for (const Case& c : cases) {
        write_file(dir + "/" + c.name, std::string("t"));
        set_mtime(dir + "/" + c.name, c.mtime);
    }
    ChildResult p = run_pack({"-o", "t.exe", "OLD.TXT", "NEW.TXT"}, dir);
    ASSERT_EQ(p.status, 0) << p.err;
    std::string out = scratch_dir("old-out");
    ChildOptions o;
    o.cwd = dir;
    o.args = {"-x", "-y", out + "/"};
    ChildResult x = run_sfx(dir + "/t.exe", o);
    ASSERT_EQ(x.status, 0) << x.out;
    for (const Case& c : cases) {
#ifdef _WIN32
        // The runtime's stat (under wine) misreads times past 2038: the system's own.
        WIN32_FILE_ATTRIBUTE_DATA data;
        ASSERT_TRUE(GetFileAttributesExA((out + "/" + c.name).c_str(), GetFileExInfoStandard, &data)) << c.name;
        int64_t ticks = int64_t((uint64_t(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime);
        // Undoes the conversion in set_mtime: subtract 1970 on the 1601 scale, then divide by the
        // 10,000,000 steps in a second.
        EXPECT_EQ((ticks - 116444736000000000LL) / 10000000, int64_t(c.extracted)) << c.name;
#else
        struct stat st;
        ASSERT_EQ(stat((out + "/" + c.name).c_str(), &st), 0) << c.name;
        EXPECT_EQ(st.st_mtime, c.extracted) << c.name;
#endif
    }
}

}  // namespace

namespace {

// Every path keeps its last component and what lies below it; after -C DIR
// a path is stored as given relative to DIR.
TEST(E2ePack, NamesKeepTheLastComponentOrTheWholePathAfterC) {
    // The inputs lie beside work, the folder the packer runs in, so the cases reach them through
    // "../", an absolute path or -C.
    std::string dir = scratch_dir("names");
    for (const char* f : {"doc/bash/A.TXT", "doc/bash/sub/B.TXT", "play/x", "project/docs/a.txt", "project/R.TXT"}) {
        fs::create_directories(fs::path(dir + "/" + f).parent_path());
        write_file(dir + "/" + f, std::string(f));
    }
    fs::create_directories(dir + "/work");
    struct Case {
        const char* what;
        std::vector<std::string> args;
        // Must be listed in byte order, because the names found are sorted that way before
        // comparing: "R.TXT" comes before "docs/a.txt" since capitals sort first.
        std::vector<std::string> stored;  // files below the extraction folder
    } cases[] = {
        {"folder", {"../doc/bash"}, {"bash/A.TXT", "bash/sub/B.TXT"}},
        {"folder with a slash", {"../doc/bash/"}, {"bash/A.TXT", "bash/sub/B.TXT"}},
        {"file above", {"../play/x"}, {"x"}},
        {"absolute file", {dir + "/doc/bash/sub/B.TXT"}, {"B.TXT"}},
        {"current folder", {"-C", "../doc/bash", "."}, {"A.TXT", "sub/B.TXT"}},
        {"after -C", {"-C", "../project", "docs/a.txt", "R.TXT"}, {"R.TXT", "docs/a.txt"}},
        {"-C then folder", {"-C", dir + "/project", "docs"}, {"docs/a.txt"}},
        {"-C inside -C", {"-C", dir + "/project", "-C", "docs", "a.txt"}, {"a.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The same t.exe is packed over in each case, while every extraction gets a fresh folder,
        // so files from an earlier case cannot turn up in got.
        std::vector<std::string> args = {"-o", "t.exe"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ChildResult p = run_pack(args, dir + "/work");
        ASSERT_EQ(p.status, 0) << p.err;
        std::string out = scratch_dir("names-out");
        ChildOptions o;
        o.cwd = dir + "/work";
        o.args = {"-x", "-y", out + "/"};
        ChildResult x = run_sfx(dir + "/work/t.exe", o);
        ASSERT_EQ(x.status, 0) << x.out;
        std::vector<std::string> got;
        for (const auto& e : fs::recursive_directory_iterator(out))
            if (e.is_regular_file()) got.push_back(fs::relative(e.path(), out).generic_string());
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.stored) << x.out;
    }
    // A path that climbs out of the -C folder has no name relative to it, so it is refused, and
    // the message repeats the folder as it was given.
    ChildResult out_of_c = run_pack({"-o", "t.exe", "-C", "../project", "../play/x"}, dir + "/work");
    EXPECT_EQ(out_of_c.status, 1);
    EXPECT_NE(out_of_c.err.find("inside ../project"), std::string::npos) << out_of_c.err;
}

}  // namespace
