// vaveza-pack end to end: pack a folder, then list, test and extract the
// self-extractor it made.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

Bytes noise(size_t n, uint32_t x) {
    Bytes b(n);
    for (auto& c : b) {
        x = x * 1103515245u + 12345u;
        c = uint8_t(x >> 24);
    }
    return b;
}

void set_mtime(const std::string& path, time_t t) {
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

struct Kit {
    std::string dir;                   // holds the folder "kit"
    std::map<std::string, Bytes> files;  // path below dir
};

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
    fs::create_directories(k.dir + "/kit/void");
    chmod((k.dir + "/kit/sub/deeper/RO.TXT").c_str(), 0444);
    return k;
}

std::string upper(std::string s) {
    for (char& c : s) c = char(toupper(static_cast<unsigned char>(c)));
    return s;
}

struct Variant {
    const char* name;
    std::vector<std::string> pack_args;
    std::vector<std::string> run_switches;
};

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
        struct stat st;
        ASSERT_EQ(stat(sfx.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0755u);
        for (const auto& e : fs::directory_iterator(k.dir))
            EXPECT_EQ(e.path().filename().string().find(".exe."), std::string::npos) << "temporary file left";

        ChildOptions o;
        o.cwd = k.dir;
        o.args = {"-l"};
        ChildResult l = run_sfx(sfx, o);
        EXPECT_EQ(l.status, 0) << l.out;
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
            EXPECT_EQ(fs::last_write_time(path), fs::last_write_time(k.dir + "/" + rel)) << rel;
        }
        EXPECT_TRUE(fs::is_directory(out + "/kit/void")) << "empty folder not made\n" << x.out;
        struct stat ro;
        ASSERT_EQ(stat((out + "/kit/sub/deeper/RO.TXT").c_str(), &ro), 0);
        EXPECT_EQ(ro.st_mode & 0222, 0u) << "read-only not kept";
    }
}

TEST(E2ePack, CommentWithOptionsLineDrivesARunWithoutArguments) {
    std::string dir = scratch_dir("c");
    write_file(dir + "/A.TXT", std::string("alpha\n"));
    ChildResult p = run_pack({"-o", "c.exe", "-c", "))-y\nHello there", "A.TXT"}, dir);
    ASSERT_EQ(p.status, 0) << p.err;
    std::string run_dir = scratch_dir("r");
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
    for (const auto& args : cases) {
        std::string shown;
        for (const auto& a : args) shown += " [" + a.substr(0, 20) + "]";
        ChildResult r = run_pack(args, dir);
        EXPECT_EQ(r.status, 1) << shown;
        EXPECT_FALSE(r.err.empty()) << shown;
        EXPECT_FALSE(file_exists(dir + "/out.exe")) << shown;
    }
    // Nothing but the input was left behind.
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir)) n += e.path().filename() != "F.TXT";
    EXPECT_EQ(n, 0u);
}

TEST(E2ePack, ModuleTooLargeIsRefused) {
    std::string dir = scratch_dir("big");
    write_file(dir + "/F.TXT", std::string("x"));
    Bytes small_words(0x40000 - 8, 0);  // image end 0; the archive would start at 0x40000
    small_words[4] = 1;
    Bytes far_end(1000, 0);             // 0x201 pages, last-page count 0: image end 0x40000
    far_end[4] = 0x01;
    far_end[5] = 0x02;
    write_file(dir + "/long.bin", small_words);
    write_file(dir + "/far.bin", far_end);
    for (const char* m : {"long.bin", "far.bin"}) {
        ChildResult r = run_pack({"-o", "out.exe", "--module", m, "F.TXT"}, dir);
        EXPECT_EQ(r.status, 1) << m;
        EXPECT_NE(r.err.find("too large"), std::string::npos) << m << ": " << r.err;
        EXPECT_FALSE(file_exists(dir + "/out.exe")) << m;
    }
    // One byte less and the same module is taken.
    small_words.resize(0x40000 - 9);
    write_file(dir + "/fits.bin", small_words);
    ChildResult ok = run_pack({"-o", "out.exe", "--module", "fits.bin", "F.TXT"}, dir);
    EXPECT_EQ(ok.status, 0) << ok.err;
}

}  // namespace

namespace {

// Times a DOS stamp cannot hold are pinned to its ends, not wrapped into
// another century.
TEST(E2ePack, TimesOutsideTheDosRangeArePinned) {
    std::string dir = scratch_dir("old");
    struct Case {
        const char* name;
        time_t mtime;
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
        struct stat st;
        ASSERT_EQ(stat((out + "/" + c.name).c_str(), &st), 0) << c.name;
        EXPECT_EQ(st.st_mtime, c.extracted) << c.name;
    }
}

}  // namespace

namespace {

// Files named with a root or with ".." keep only the parts that stay below
// the folder the archive is extracted into.
TEST(E2ePack, GivenFileNamesStayInsideTheTarget) {
    std::string dir = scratch_dir("names");
    fs::create_directories(dir + "/in");
    fs::create_directories(dir + "/work");
    write_file(dir + "/in/A.TXT", std::string("a\n"));
    write_file(dir + "/in/B.TXT", std::string("b\n"));
    const std::string absolute = dir + "/in/B.TXT";
    ChildResult p = run_pack({"-o", "t.exe", "../in/A.TXT", absolute}, dir + "/work");
    ASSERT_EQ(p.status, 0) << p.err;
    std::string out = scratch_dir("names-out");
    ChildOptions o;
    o.cwd = dir + "/work";
    o.args = {"-x", "-y", out + "/"};
    ChildResult x = run_sfx(dir + "/work/t.exe", o);
    ASSERT_EQ(x.status, 0) << x.out;
    EXPECT_EQ(read_text(out + "/in/A.TXT"), "a\n") << x.out;
    EXPECT_EQ(read_text(out + absolute), "b\n") << x.out;
}

}  // namespace
