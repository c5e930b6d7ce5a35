// The Windows module with every character: a password, a target, patterns
// and a typed answer outside ASCII reach it whole (the wide command line and
// UTF-8 inside); names of DOS archives are read in the DOS code page.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {


void write_u8(const std::string& dir, const std::string& name, const std::string& text) {
    fs::create_directories(utf8_path(dir) / utf8_path(name).parent_path());
    std::ofstream(utf8_path(dir) / utf8_path(name), std::ios::binary) << text;
}

std::string read_u8(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The files below a folder, as UTF-8 with '/'.
std::set<std::string> tree_of(const fs::path& root) {
    std::set<std::string> out;
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) {
            std::u8string s = fs::relative(e.path(), root).generic_u8string();
            out.insert(std::string(s.begin(), s.end()));
        }
    return out;
}

const std::string UEBER = "\xc3\x9c" "ber.txt";                                  // Über.txt
const std::string FILE_JP = "\xe3\x83\x95\xe3\x82\xa1\xe3\x82\xa4\xe3\x83\xab 1.txt";  // ファイル 1.txt
const std::string PASSWORD = "p\xc3\xa4ssw\xc3\xb6rd";                          // pässwörd

}  // namespace

TEST(WinText, PasswordTargetPatternsAndTypedDirectoryOutsideAscii) {
    std::string src = scratch_dir("src");
    write_u8(src, "KIT/" + UEBER, "umlaut\n");
    write_u8(src, "KIT/" + FILE_JP, "katakana\n");
    write_u8(src, "KIT/plain.txt", "ascii\n");
    std::string kit = src + "/kit.exe";
    ChildResult p = run_pack({"-o", kit, "-p", PASSWORD, "KIT"}, src);
    ASSERT_EQ(p.status, 0) << p.err;

    const std::string JOERG = "J\xc3\xb6rg";  // Jörg
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string input;
        std::set<std::string> files;  // below the target
    } cases[] = {
        {"all, to a target", {"-y", "-g" + PASSWORD, JOERG + "\\"}, "", {"KIT/" + UEBER, "KIT/" + FILE_JP, "KIT/plain.txt"}},
        {"a Japanese pattern", {"-y", "-g" + PASSWORD, JOERG + "\\", "\xe3\x83\x95\xe3\x82\xa1\xe3\x82\xa4\xe3\x83\xab*.*"}, "",
         {"KIT/" + FILE_JP}},
        {"an umlaut pattern", {"-y", "-g" + PASSWORD, JOERG + "\\", "\xc3\x9c*.txt"}, "", {"KIT/" + UEBER}},
        {"a typed install directory", {"-y", "-b", "-g" + PASSWORD}, JOERG + "\n", {"KIT/" + UEBER, "KIT/" + FILE_JP, "KIT/plain.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string out = scratch_dir("out");
        ChildOptions o;
        o.cwd = out;
        o.args = c.args;
        o.input = c.input;
        ChildResult r = run_sfx(kit, o);
        EXPECT_EQ(r.status, 0) << r.out;
        // Without j the module folds only a to z: the folder is "JöRG",
        // the same folder for Windows.
        EXPECT_EQ(tree_of(utf8_path(out) / utf8_path(JOERG)), c.files) << r.out;
        if (c.files.count("KIT/" + UEBER)) {
            EXPECT_EQ(read_u8(utf8_path(out) / utf8_path(JOERG) / "KIT" / utf8_path(UEBER)), "umlaut\n");
        }
    }

    // The password as typed elsewhere in another code page is another password.
    std::string out = scratch_dir("out");
    ChildOptions o;
    o.cwd = out;
    o.args = {"-y", "-gp\xe4ssw\xf6rd"};
    ChildResult r = run_sfx(kit, o);
    EXPECT_EQ(r.status, 1) << r.out;
}

TEST(WinText, DosNamesAreReadInTheDosCodePage) {
    if (GetOEMCP() != 437 && GetOEMCP() != 850) GTEST_SKIP() << "the system's DOS code page is " << GetOEMCP();
    // 0x81 and 0x84 are u and a with umlaut in both: two names, two files.
    std::vector<PackEntry> entries = {make_stored_entry("\x81" "BER.TXT", bytes_of("u\n")),
                                      make_stored_entry("\x84" ".TXT", bytes_of("a\n"))};
    std::string sfx = make_sfx(scratch_dir("sfx") + "/dos.exe", write_archive(main_header(), entries));
    std::string out = scratch_dir("out");
    ChildOptions o;
    o.cwd = out;
    o.args = {"-y"};
    ChildResult r = run_sfx(sfx, o);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(tree_of(utf8_path(out)), (std::set<std::string>{"\xc3\xbc" "BER.TXT", "\xc3\xa4.TXT"})) << r.out;
}
