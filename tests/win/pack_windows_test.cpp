// vaveza-pack.exe on Windows: names in UTF-16 from the command line to the
// files and back in messages, paths past MAX_PATH, the output replaced as a
// whole, clashes where the file system itself folds case, links.
#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <filesystem>
#include <map>

#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {


// Paths are UTF-8 and opened in their wide form, so names outside the ANSI code page survive.
// Binary mode keeps the bytes as given, with no CR LF added. A failed ASSERT here ends only this
// helper: the calling test is marked failed but runs on.
void put(const std::string& path, const std::string& text) {
    fs::create_directories(utf8_path(path).parent_path());
    FILE* f = _wfopen(utf8_path(path).c_str(), L"wb");
    ASSERT_TRUE(f) << path;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

// A file that cannot be opened gives the text "<missing>", so a comparison of contents fails with
// something readable instead of passing for an empty file.
std::string text_of(const fs::path& p) {
    FILE* f = _wfopen(p.c_str(), L"rb");
    if (!f) return "<missing>";
    std::string out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    fclose(f);
    return out;
}

// Every file below `dir`, by UTF-8 path relative to it, '/' separated.
std::map<std::string, std::string> files_below(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) {
            // generic_u8string gives '/' on Windows too, but as char8_t; the bytes are copied
            // unchanged into a plain string so that they compare with the UTF-8 literals of the
            // tests.
            std::u8string rel = fs::relative(e.path(), dir).generic_u8string();
            out[std::string(rel.begin(), rel.end())] = text_of(e.path());
        }
    return out;
}

// Runs the self-extractor with a scratch folder as its current directory and reads back what it
// wrote. Empty folders do not show in the result, and a bad exit status fails the test without
// stopping it.
std::map<std::string, std::string> extract_all(const std::string& sfx) {
    std::string out = scratch_dir("x");
    ChildOptions o;
    o.cwd = out;
    o.args = {"-x", "-y"};
    ChildResult x = run_sfx(sfx, o);
    EXPECT_EQ(x.status, 0) << x.out;
    return files_below(out);
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A reparse-point link, as Windows makes them (the runtime's
// std::filesystem cannot).
bool make_link(const std::string& target, const std::string& link, bool folder) {
    DWORD flags = (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | 0x2;  // unprivileged, where allowed
    // Both ends are made absolute, as a relative target would be resolved from the link's own
    // folder rather than the current one. The attributes asked for below are those of the link
    // itself, so a link to nothing still counts as made.
    std::wstring at = fs::absolute(link).make_preferred().wstring();
    // Some hosts (wine) report success and make nothing.
    return CreateSymbolicLinkW(at.c_str(), fs::absolute(target).make_preferred().wstring().c_str(), flags) != 0 &&
           GetFileAttributesW(at.c_str()) != INVALID_FILE_ATTRIBUTES;
}

TEST(WinPack, NamesOutsideAsciiFromTheCommandLineToTheFilesAndMessages) {
    std::string dir = scratch_dir("utf");
    put(dir + "/Größe/naïve.txt", "ü");
    put(dir + "/Größe/日本/語.txt", "kanji");
    ChildResult r = run_pack({"-o", "ñ.exe", "Größe"}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "ñ.exe: 2 files")) << r.out;
    std::map<std::string, std::string> got = extract_all(dir + "/ñ.exe");
    EXPECT_EQ(got, (std::map<std::string, std::string>{{"Größe/naïve.txt", "ü"}, {"Größe/日本/語.txt", "kanji"}}));

    // Only Größe was created, so this input is missing: the message must give the name back
    // intact, and no output may appear.
    r = run_pack({"-o", "t.exe", "Grüße"}, dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "cannot find Grüße")) << r.err;
    EXPECT_FALSE(fs::exists(utf8_path(dir + "/t.exe")));
}

TEST(WinPack, PathsBeyondMaxPath) {
    std::string dir = scratch_dir("long");
    std::string deep = fs::absolute(dir).make_preferred().string();
    // Six levels of 61 characters, separator included, add 366 to the scratch path, well beyond
    // the 260 of MAX_PATH. The first level, sixty times 'a', is the input named to the packer
    // below.
    for (int i = 0; i < 6; ++i) deep += "\\" + std::string(60, char('a' + i));
    ASSERT_GT(deep.size(), 300u);
    std::wstring longform = L"\\\\?\\" + fs::path(deep).wstring();
    // In \\?\C:\name the root's backslash is at index 6, so a search from 8 first stops after the
    // first folder name. Each prefix is created in turn; levels that exist already fail
    // harmlessly. The last level has no backslash after it and is made by the call that follows.
    for (size_t at = longform.find(L'\\', 8); at != std::wstring::npos; at = longform.find(L'\\', at + 1))
        CreateDirectoryW(longform.substr(0, at).c_str(), nullptr);
    if (!CreateDirectoryW(longform.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        GTEST_SKIP() << "cannot make a folder past MAX_PATH here";
    FILE* f = _wfopen((longform + L"\\DEEP.TXT").c_str(), L"wb");
    ASSERT_TRUE(f);
    fputs("deep", f);
    fclose(f);
    // The output lands in the deepest folder of the very tree being packed, so the second run
    // below finds it as an input.
    ChildResult r = run_pack({"-o", deep + "\\kit.exe", "-C", dir, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    ChildOptions o;
    o.cwd = dir;
    o.args = {"-l"};
    f = _wfopen((longform + L"\\kit.exe").c_str(), L"rb");
    ASSERT_TRUE(f) << "no output past MAX_PATH";
    fclose(f);
    r = run_pack({"-o", "short.exe", "-C", dir, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    ChildResult l = run_sfx(dir + "/short.exe", o);
    EXPECT_TRUE(has(l.out, "DEEP.TXT")) << l.out;
    EXPECT_TRUE(has(l.out, "     2 files ")) << l.out;  // DEEP.TXT and kit.exe beside it
}

TEST(WinPack, TheOutputIsReplacedWholeAndNothingIsLeftBeside) {
    std::string dir = scratch_dir("replace");
    put(dir + "/A.TXT", std::string(5000, 'a'));
    // This is no program, so a successful extraction below proves that the old contents are gone.
    put(dir + "/t.exe", "an older file");
    ChildResult r = run_pack({"-o", "t.exe", "A.TXT"}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(extract_all(dir + "/t.exe"), (std::map<std::string, std::string>{{"A.TXT", std::string(5000, 'a')}}));
    for (const auto& e : fs::directory_iterator(dir))
        EXPECT_FALSE(has(e.path().filename().string(), ".exe.")) << "temporary file left: " << e.path();

    // A failure leaves the earlier output as it was.
    r = run_pack({"-o", "t.exe", "MISSING"}, dir);
    EXPECT_EQ(r.status, 1);
    // The kit from the first run must still extract its one file.
    EXPECT_EQ(extract_all(dir + "/t.exe").size(), 1u);
    fs::create_directories(dir + "/folder");
    r = run_pack({"-o", "folder", "A.TXT"}, dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "-o folder is a folder")) << r.err;
    for (const auto& e : fs::directory_iterator(dir))
        EXPECT_FALSE(has(e.path().filename().string(), ".exe.")) << "temporary file left: " << e.path();
}

// The file system folds case itself, so clashes come from different inputs.
TEST(WinPack, ClashesAcrossInputsAreRefusedOrRenamed) {
    std::string dir = scratch_dir("clash");
    // The two spellings need separate parents, since one folder cannot hold both where case is
    // folded.
    put(dir + "/a/docs/x.txt", "a's x");
    put(dir + "/b/DOCS/X.TXT", "b's x");
    ChildResult r = run_pack({"-o", "t.exe", "a/docs", "b/DOCS"}, dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "a/docs/x.txt and b/DOCS/X.TXT would both be extracted as DOCS\\X.TXT")) << r.err;
    EXPECT_FALSE(fs::exists(dir + "/t.exe"));
    r = run_pack({"--rename", "-o", "t.exe", "a/docs", "b/DOCS"}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::string> got = extract_all(dir + "/t.exe");
    ASSERT_EQ(got.size(), 2u);
    // The second folder merges into the docs already on disk and so shows under that spelling,
    // while the renamed file keeps its own capitals.
    EXPECT_EQ(got["docs/x.txt"], "a's x");
    EXPECT_EQ(got["docs/X~1.TXT"], "b's x");
}

// Links made by Windows (reparse points) are followed as on POSIX; one back
// into a folder being packed is left out.
TEST(WinPack, LinksAreFollowedAndLoopsLeftOut) {
    std::string dir = scratch_dir("links");
    put(dir + "/kit/A.TXT", "a");
    // Lies outside kit, so its text can reach the archive only through the link.
    put(dir + "/elsewhere/F.TXT", "linked");
    if (!make_link(dir + "/elsewhere/F.TXT", dir + "/kit/file-link", false) || !make_link(dir + "/kit", dir + "/kit/loop", true))
        GTEST_SKIP() << "this host makes no symbolic links (wine reports success and makes none)";
    // Links are known to work by now, so a failure here is an error and no reason to skip.
    ASSERT_TRUE(make_link(dir + "/gone", dir + "/kit/dangling", false));
    ChildResult r = run_pack({"-o", "t.exe", "kit"}, dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "kit/dangling: a link that leads nowhere")) << r.err;
    // The same tree now packs with status 0: the dangling link is passed over as unreadable.
    r = run_pack({"--skip-unreadable", "-o", "t.exe", "kit"}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "leaving out kit/loop: it leads back into a folder being packed")) << r.err;
    std::map<std::string, std::string> got = extract_all(dir + "/t.exe");
    // The followed link is stored as an ordinary file under the link's name; neither the loop nor
    // the dangling link leaves a file.
    EXPECT_EQ(got, (std::map<std::string, std::string>{{"kit/A.TXT", "a"}, {"kit/file-link", "linked"}}));
}

}  // namespace
