// vaveza-unpack run as a program on archives made by the test writer and
// the packer: every layout and entry kind, damage, unsafe names, the
// overwrite rules, interrupts, stamps and attributes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <signal.h>
#include <sys/xattr.h>
#include <unistd.h>
#endif

#include <fstream>

#include "tests/unpack/unpack_test_util.h"

using namespace ut;

namespace {

// The contents of a file named in UTF-8 (on Windows too, where a narrow
// path would be read in the ANSI code page).
std::string content_of(const std::string& path) {
    std::ifstream f(utf8_path(path), std::ios::binary);
    // A non-fatal check: a file that cannot be opened is reported here and then read as empty, so
    // the caller's own comparison runs as well.
    EXPECT_TRUE(f.good()) << "cannot read " << path;
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// A self-extractor, bare archive or foreign kit holding the same three entries.
struct Layout {
    const char* name;
    // Turns the bytes of an archive into the bytes of the whole kit. It is a plain function
    // pointer, which is why each layout below has its own small wrapper with the same signature.
    Bytes (*make)(const Bytes& archive);
    const char* module;  // as --json names it
    const char* intact;  // the test's module check: true, or null when not judged
};

Bytes bare(const Bytes& a) { return a; }
Bytes ours(const Bytes& a) { return write_sfx(module_bytes(), a); }
Bytes windows(const Bytes& a) { return write_sfx(fake_pe_module(), a); }
Bytes other(const Bytes& a) { return other_mz_sfx(a); }

// There are no folder entries for DOCS and DOCS\SUB, so extraction has to make both folders from
// the file names alone.
std::vector<PackEntry> three_entries() {
    return {stored("README.TXT", "read me\r\n"), compressed("DOCS\\GUIDE.TXT", text_of(30000)),
            compressed("DOCS\\SUB\\DATA.BIN", std::string(5000, '\x01'))};
}

}  // namespace

TEST(E2eUnpack, TheArchiveIsFoundInEveryLayout) {
    const Layout layouts[] = {
        {"bare", bare, "none", "null"},
#ifdef _WIN32
        {"our module", ours, "PE", "true"},
#else
        {"our module", ours, "ELF", "true"},
#endif
        {"a Windows module", windows, "PE", "null"},  // made up: no identification text
        {"another MZ module", other, "MZ", "null"},
    };
    // One archive serves all the layouts, so any difference between the rounds comes from what
    // stands around it.
    Bytes archive = archive_of(three_entries(), "kit comment");
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.name);
        std::string kit = write_kit("kit.exe", l.make(archive));
        ChildResult t = unpack({"-t", kit});
        EXPECT_EQ(t.status, 0) << t.out << t.err;
        EXPECT_TRUE(contains(t.out, "3 entries tested: all OK\n")) << t.out;
        ChildResult j = unpack({"-l", "--json", kit});
        EXPECT_TRUE(contains(j.out, std::string("\"module\": \"") + l.module + "\"")) << j.out;
        ChildResult tj = unpack({"-t", "--json", kit});
        // The closing brace makes the value the last one in its object and keeps a longer value
        // from matching by its beginning.
        EXPECT_TRUE(contains(tj.out, std::string("\"module_intact\": ") + l.intact + "}")) << tj.out;
        std::string out = scratch_dir("out");
        ChildResult x = unpack({"-x", "-C", out, kit});
        EXPECT_EQ(x.status, 0) << x.err;
        // DOCS/ and DOCS/SUB/ appear here although the archive holds only the files in them.
        EXPECT_EQ(tree_of(out), (std::set<std::string>{"README.TXT", "DOCS/", "DOCS/GUIDE.TXT", "DOCS/SUB/",
                                                       "DOCS/SUB/DATA.BIN"}));
        EXPECT_EQ(content_of(out + "/DOCS/GUIDE.TXT"), text_of(30000));
        EXPECT_EQ(content_of(out + "/README.TXT"), "read me\r\n");
    }
}

// A test checks our own module's part as the module would before it runs.
TEST(E2eUnpack, ADamagedModuleIsReportedByTheTest) {
    Bytes kit = write_sfx(module_bytes(), archive_of(three_entries()));
    // One flipped bit, at an offset that has to lie inside the module and so in front of the
    // archive. The entries stay intact, so the run reports them all OK and still ends with status
    // 1.
    kit[1000] ^= 0x40;
    std::string path = write_kit("damaged-module.exe", kit);
    ChildResult t = unpack({"-t", path});
    EXPECT_EQ(t.status, 1);
    EXPECT_TRUE(contains(t.out, "3 entries tested: all OK\n")) << t.out;
    EXPECT_TRUE(contains(t.err, "damaged-module.exe: the self-extractor's module part is damaged")) << t.err;
    EXPECT_EQ(unpack({"-l", path}).status, 0);  // a listing does not judge it
}

TEST(E2eUnpack, TheArchiveMayComeThroughAPipe) {
    Bytes kit = write_sfx(module_bytes(), archive_of(three_entries()));
    ChildOptions o;
    // "-" names standard input as the archive, and the last argument chooses one entry. The output
    // is compared exactly, so neither the \r\n of the data may change nor any message get mixed
    // into it.
    o.args = {"-p", "-", "README.TXT"};
    // Built from the iterator range because the kit is binary; taken as a C string it would end at
    // the first zero byte.
    o.input = std::string(kit.begin(), kit.end());
    ChildResult r = run_child(VAVEZA_UNPACK_PATH, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "read me\r\n");
}

TEST(E2eUnpack, APackedKitComesOutAsItWentIn) {
    std::string src = scratch_dir("src");
    fs::create_directories(src + "/tree/sub");
    // A folder without files comes back only if the packer stores an entry for the folder itself.
    fs::create_directories(src + "/tree/empty");
    write_file(src + "/tree/a.txt", text_of(100000));
    write_file(src + "/tree/sub/b.bin", Bytes(70000, 0xA5));
    write_file(src + "/tree/sub/c", "");
    std::string kit = scratch_dir("kit") + "/kit.exe";
    // The packer runs inside src and is given the relative name tree, so the stored names begin
    // with tree/ and the extracted files land in out/tree.
    ChildResult p = run_pack({"-q", "-p", PASSWORD, "-o", kit, "tree"}, src);
    ASSERT_EQ(p.status, 0) << p.err;
    std::string out = scratch_dir("out");
    // Without -x, -t, -l or -p the tool extracts, so this also covers the default action.
    ChildResult x = unpack({"-q", "-g", PASSWORD, "-C", out, kit});
    EXPECT_EQ(x.status, 0) << x.err;
    EXPECT_EQ(tree_of(out), (std::set<std::string>{"tree/", "tree/a.txt", "tree/sub/", "tree/sub/b.bin",
                                                   "tree/sub/c", "tree/empty/"}));
    EXPECT_EQ(read_file(out + "/tree/a.txt"), read_file(src + "/tree/a.txt"));
    EXPECT_EQ(read_file(out + "/tree/sub/b.bin"), read_file(src + "/tree/sub/b.bin"));
    EXPECT_EQ(read_file(out + "/tree/sub/c").size(), 0u);
}

TEST(E2eUnpack, EveryEntryKindListsTestsAndExtracts) {
    // Twelve folders and the file name make 374 characters: 10 times 28, 2 times 29, and 36. That
    // is past the 260 of the classic Windows path limit and past what a one-byte length can hold,
    // while each single component stays short enough for common file systems.
    std::string long_name;
    for (int i = 0; i < 12; ++i) long_name += "a-rather-long-folder-name-" + std::to_string(i) + "\\";
    long_name += "and-a-long-file-name-at-the-end.text";
    PackEntry unix_entry = compressed("src/main.c", "int main(void) { return 0; }\n");
    unix_entry.header.host_os = 2;
    unix_entry.header.flags |= 0x10;
    // As a Unix time this is 2023-11-14 22:13:20 UTC, which the listing check below looks for. The
    // other entries carry DOS stamps, which are packed date fields and not a count of seconds.
    unix_entry.header.stamp = 1700000000;
    PackEntry dos_accent = stored("CAF\x82.TXT", "accent");  // code page 437: e acute
    std::vector<PackEntry> entries = {
        stored("STORED.TXT", "stored bytes"),
        compressed("PACKED.TXT", text_of(50000)),
        scrambled(stored("SECRET.TXT", "scrambled and stored")),
        scrambled(compressed("SECRET2.TXT", text_of(20000, "hidden")), 200),
        folder("EMPTY"),
        stored(long_name, "deep"),
        unix_entry,
        dos_accent,
        stored("ZERO.BIN", ""),
    };
    std::string kit = write_kit("kinds.exe", write_sfx(module_bytes(), archive_of(entries)));

    ChildResult l = unpack({"-l", kit});
    EXPECT_EQ(l.status, 0) << l.err;
    std::string shown_long = long_name;
    for (char& c : shown_long) c = c == '\\' ? '/' : c;
    // The space in front and the line break behind tie each name to the whole last column. A '*'
    // after the method marks a scrambled entry, and the method column is padded to seven
    // characters, so "comp1*" is followed by two spaces and "stored*" by one.
    for (const char* name : {" STORED.TXT\n", " PACKED.TXT\n", "stored* SECRET.TXT\n", "comp1*  SECRET2.TXT\n",
                             " EMPTY/\n", " src/main.c\n", " CAF\xC3\xA9.TXT\n", " ZERO.BIN\n"})
        EXPECT_TRUE(contains(l.out, name)) << name << "\n" << l.out;
    EXPECT_TRUE(contains(l.out, " " + shown_long + "\n"));
    EXPECT_TRUE(contains(l.out, "2023-11-14 22:13:20")) << l.out;  // the Unix time of the UNIX entry
    EXPECT_TRUE(contains(l.out, "2024-07-14 15:30:20")) << l.out;  // the DOS stamps

    ChildResult t = unpack({"-t", "-g", PASSWORD, kit});
    EXPECT_EQ(t.status, 0) << t.out;
    // The nine include the empty folder and the file of no bytes; both count as tested.
    EXPECT_TRUE(contains(t.out, "9 entries tested: all OK\n")) << t.out;

    std::string out = scratch_dir("out");
    ChildResult x = unpack({"-g", PASSWORD, "-C", out, kit});
    EXPECT_EQ(x.status, 0) << x.err;
    EXPECT_EQ(content_of(out + "/SECRET2.TXT"), text_of(20000, "hidden"));
    EXPECT_EQ(content_of(out + "/SECRET.TXT"), "scrambled and stored");
    // On Windows this path works only because content_of opens it through utf8_path and not as a
    // narrow string.
    EXPECT_EQ(content_of(out + "/" + shown_long), "deep");
    EXPECT_EQ(content_of(out + "/src/main.c"), "int main(void) { return 0; }\n");
    EXPECT_EQ(content_of(out + "/CAF\xC3\xA9.TXT"), "accent");
    EXPECT_TRUE(fs::is_directory(out + "/EMPTY"));
    EXPECT_TRUE(fs::is_regular_file(out + "/ZERO.BIN"));
}

TEST(E2eUnpack, TheListingLayout) {
    PackEntry hidden = stored("SUB\\HIDDEN.SYS", "abc", 0x27);
    PackEntry unix_entry = stored("notes", "12345");
    unix_entry.header.host_os = 2;
    // 365 days of 86,400 seconds after the start of 1970, which was no leap year: midnight on
    // 1971-01-01.
    unix_entry.header.stamp = 86400 * 365;
    std::string kit = write_kit("list.exe", archive_of({compressed("A.TXT", std::string(1000, 'a')), hidden,
                                                        unix_entry},
                                                       "Line one\n\x1b[2Jline\ttwo\n"));
    ChildResult l = unpack({"-l", kit});
    EXPECT_EQ(l.status, 0);
    // The archive line, then the comment with its control characters shown as '?'.
    EXPECT_EQ(l.out.compare(0, 9, "Archive: "), 0) << l.out;
    // Drops the archive line, whose text depends on the scratch path, and compares everything up
    // to the column heads. In a comment, line breaks and tabs stay and only the escape character
    // becomes '?'; in a name they would all be replaced.
    std::string listing = l.out.substr(l.out.find('\n') + 1);
    EXPECT_EQ(listing.substr(0, listing.find("    Length")), "Line one\n?[2Jline\ttwo\n");
    EXPECT_TRUE(contains(l.out,
                         "    Length Compressed Ratio Date       Time     CRC-32   Attr Method  Name\n"
                         "---------- ---------- ----- ---------- -------- -------- ---- ------- ----\n"));
    // The whole row is fixed, since a stored entry has equal sizes and so a ratio of 1.000. The
    // CRC is that of "abc", and attributes 0x27 give all four letters.
    EXPECT_TRUE(contains(l.out, "         3          3 1.000 2024-07-14 15:30:20 352441C2 ASHR stored  SUB/HIDDEN.SYS\n"))
        << l.out;
    // An entry from a UNIX host shows no DOS attribute letters; its column stays blank but keeps
    // its width, so the method remains aligned.
    EXPECT_TRUE(contains(l.out, "         5          5 1.000 1971-01-01 00:00:00 CBF53A1C      stored  notes\n"))
        << l.out;
    // The compressed size of A.TXT depends on the compressor, so only the original size and the
    // end of the row are checked.
    EXPECT_TRUE(contains(l.out, "      1000 ")) << l.out;
    EXPECT_TRUE(contains(l.out, " A--W comp1   A.TXT\n")) << l.out;
    // 1000 + 3 + 5 bytes. The line break in front makes sure that the number starts a line.
    EXPECT_TRUE(contains(l.out, "\n      1008 ")) << l.out;  // the totals line
    EXPECT_TRUE(contains(l.out, " 3 entries\n")) << l.out;
}

TEST(E2eUnpack, DamagedEntriesFailByNameAndTheRestComesOut) {
    PackEntry bad_crc = stored("BADCRC.TXT", "the data");
    // The data stays as it was and only the recorded CRC is wrong, so decoding goes through and
    // the check after it has to fail.
    bad_crc.header.file_crc ^= 1;
    PackEntry bad_stream = compressed("BADSTREAM.TXT", text_of(5000));
    // Overwrites the compressed bytes with a falling pattern that wraps at 8 bits: 255, 242, 229
    // and so on. The length is unchanged, so the sizes in the header still lead to the next entry
    // and only this one is lost.
    for (size_t i = 0; i < bad_stream.data.size(); ++i) bad_stream.data[i] = uint8_t(0xFF - i * 13);
    std::string kit = write_kit("damaged.exe", archive_of({stored("GOOD.TXT", "good"), bad_crc, bad_stream,
                                                           scrambled(stored("WRONGPW.TXT", "text")),
                                                           stored("LAST.TXT", "last")}));
    // The wrong password matters only to WRONGPW.TXT; the other entries are not scrambled and are
    // judged on their own data.
    ChildResult t = unpack({"-t", "-g", "not-it", kit});
    EXPECT_EQ(t.status, 1);
    EXPECT_TRUE(contains(t.out, "OK      GOOD.TXT\n")) << t.out;
    EXPECT_TRUE(contains(t.out, "FAILED  BADCRC.TXT: bad data")) << t.out;
    EXPECT_TRUE(contains(t.out, "FAILED  BADSTREAM.TXT: bad data")) << t.out;
    EXPECT_TRUE(contains(t.out, "FAILED  WRONGPW.TXT: wrong password")) << t.out;
    EXPECT_TRUE(contains(t.out, "OK      LAST.TXT\n")) << t.out;
    // Every entry is counted, failed or not: BADCRC, BADSTREAM and WRONGPW out of five.
    EXPECT_TRUE(contains(t.out, "5 entries tested: 3 failed\n")) << t.out;

    std::string out = scratch_dir("out");
    ChildResult x = unpack({"-g", "not-it", "-C", out, kit});
    EXPECT_EQ(x.status, 1);
    // When testing, the verdicts go to standard output; when extracting, each failure is a message
    // on standard error under the program's name.
    for (const char* name : {"BADCRC.TXT", "BADSTREAM.TXT", "WRONGPW.TXT"})
        EXPECT_TRUE(contains(x.err, std::string("vaveza-unpack: ") + name + ": ")) << x.err;
    // Only whole, verified files are left; no temporary file stays.
    EXPECT_EQ(tree_of(out), (std::set<std::string>{"GOOD.TXT", "LAST.TXT"}));

    // Cut inside the third entry's data: what comes before is good, the cut
    // entry fails, and the walk cannot go on.
    Bytes whole = read_file(kit);
    std::string cut = write_kit("cut.exe", Bytes(whole.begin(), whole.end() - 40));
    ChildResult c = unpack({"-t", "-g", PASSWORD, cut});
    // Status 1 and not 2: an archive was found and some of it tested. The verdicts stay on
    // standard output, while the broken walk is reported on standard error.
    EXPECT_EQ(c.status, 1);
    EXPECT_TRUE(contains(c.out, "OK      GOOD.TXT\n")) << c.out;
    EXPECT_TRUE(contains(c.err, "damaged archive after")) << c.err;
}

TEST(E2eUnpack, UnreadableFilesAndUsageErrorsGiveStatus2) {
    std::string dir = scratch_dir("bad");
    write_file(dir + "/plain.txt", text_of(3000));
    write_file(dir + "/empty", "");
    Bytes no_end = archive_of({stored("A", "a")});
    // Status 2 stands for a run that could not begin, as opposed to 1 for entries that failed. The
    // last case also names a file that holds no archive, yet the unreadable password file has to
    // be reported.
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{dir + "/missing.exe"}, "missing.exe: "},
        {{"-l", dir}, "is a directory"},
        {{"-l", dir + "/plain.txt"}, "no QOV archive found"},
        {{"-t", dir + "/empty"}, "no QOV archive found"},
        {{"-l"}, "no archive named"},
        {{"-Z", dir + "/plain.txt"}, "unknown option -Z"},
        {{"-t", "--password-file", dir + "/none", dir + "/plain.txt"}, "none: "},
    };
    for (const auto& c : cases) {
        ChildResult r = unpack(c.args);
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        // Nothing may be printed before the error, so that a program reading the output does not
        // take part of a listing for a whole one.
        EXPECT_EQ(r.out, "");
    }
}

// On either host: names that climb out, are rooted or name a drive, device
// names, and names the host cannot hold are refused one by one; the rest
// comes out.
TEST(E2eUnpack, NamesNoHostShouldMakeAreRefusedEverywhere) {
    std::string root = scratch_dir("names");
    std::string target = root + "/target";
    std::vector<std::string> hostile = {"..\\UP.TXT", "A\\..\\..\\UP2.TXT", "\\ROOTED.TXT", "C:\\DRIVE.TXT",
                                        "D:DRIVE2.TXT", "DIR\\NUL.TXT", "LPT1", "ASK?.TXT", "STREAM:DATA"};
#ifdef _WIN32
    // Names that only the Windows rules refuse. Under the POSIX rules COM0 and a trailing dot are
    // ordinary, so they are left out on other hosts.
    for (const char* n : {"COM0.TXT", "CONOUT$", "TRAILING.", "SPACE \\X.TXT"}) hostile.push_back(n);
#endif
    std::vector<PackEntry> entries;
    for (const std::string& h : hostile) entries.push_back(stored(h, "hostile"));
    // Placed last, so it comes out only if none of the refusals before it stopped the run.
    entries.push_back(stored("FINE.TXT", "fine"));
    ChildResult x = unpack({"-C", target, write_kit("names.exe", archive_of(entries))});
    EXPECT_EQ(x.status, 1);
    for (const std::string& h : hostile) {
        std::string shown = h;
        for (char& c : shown) c = c == '\\' ? '/' : c;
        EXPECT_TRUE(contains(x.err, "vaveza-unpack: " + shown + ": not extracted: the name ")) << shown << "\n" << x.err;
    }
    // No DIR or A folder either: a refused name must not leave behind the folders that come before
    // its bad part.
    EXPECT_EQ(tree_of(root), (std::set<std::string>{"target/", "target/FINE.TXT"}));
}

#ifndef _WIN32
TEST(E2eUnpack, NamesThatLeaveTheTargetOrNameDevicesAreRefused) {
    std::string root = scratch_dir("jail");
    std::string target = root + "/target";
    fs::create_directories(target + "/inside");
    fs::create_directories(root + "/outside");
    // LINK leads out of the target and NEAR stays within it. Both are refused as folders on the
    // way to a file, so the rule depends on there being a link and not on where it leads.
    fs::create_directory_symlink(root + "/outside", target + "/LINK");
    fs::create_directory_symlink("inside", target + "/NEAR");  // stays inside, but is a link all the same
    const struct {
        const char* name;
        const char* reason;
    } hostile[] = {
        {"..\\UP.TXT", "leaves the target"},
        {"SUB\\..\\..\\UP2.TXT", "leaves the target"},
        {"/ABS.TXT", "leaves the target"},
        {"\\ROOTED.TXT", "leaves the target"},
        {"C:\\DRIVE.TXT", "leaves the target"},
        {"LINK\\THROUGH.TXT", "symbolic link"},
        {"NEAR\\THROUGH.TXT", "symbolic link"},
        {"DIR\\CON", "device"},
        {"aux.c", "device"},
        {"ESC\x1b[31mRED.TXT", "characters"},
        {"PIPE|NAME", "characters"},
    };
    std::vector<PackEntry> entries;
    for (const auto& h : hostile) entries.push_back(stored(h.name, "hostile"));
    entries.push_back(stored("FINE.TXT", "fine"));
    std::string kit = write_kit("hostile.exe", archive_of(entries));
    ChildResult x = unpack({"-C", target, kit});
    EXPECT_EQ(x.status, 1);
    for (const auto& h : hostile) {
        std::string shown = h.name;
        // Messages show names with '/' and with control characters as '?', so the expected text is
        // changed in the same way before the search.
        for (char& c : shown) c = c == '\\' ? '/' : (c == '\x1b' ? '?' : c);
        EXPECT_TRUE(contains(x.err, shown)) << shown << "\n" << x.err;
    }
    // The reasons are searched for in the whole error output, not on the line of their name; the
    // loop above ties the names, this one the wording.
    for (const auto& h : hostile) EXPECT_TRUE(contains(x.err, h.reason)) << h.reason;
    EXPECT_FALSE(contains(x.err, "\x1b")) << "a control character reached the terminal";
    EXPECT_EQ(tree_of(root + "/outside"), std::set<std::string>{});
    // tree_of lists the links without a slash, as links and not as folders. THROUGH.TXT shows up
    // nowhere, and no SUB or DIR was made for the refused names.
    EXPECT_EQ(tree_of(target), (std::set<std::string>{"inside/", "LINK", "NEAR", "FINE.TXT"}));
    EXPECT_FALSE(fs::exists(root + "/UP.TXT"));

    // The listing shows the same names with control characters as '?'.
    ChildResult l = unpack({"-l", kit});
    EXPECT_FALSE(contains(l.out, "\x1b"));
    EXPECT_TRUE(contains(l.out, "ESC?[31mRED.TXT"));
}

#endif

// Symbolic links only where the host makes them for anyone (not Windows).
TEST(E2eUnpack, ExistingFilesGiveWayOnlyToWholeVerifiedOnes) {
#ifdef _WIN32
    const bool links = false;
#else
    const bool links = true;
#endif
    PackEntry bad = stored("BAD.TXT", "new but damaged");
    bad.header.file_crc ^= 0x100;
    std::vector<PackEntry> entries = {stored("A.TXT", "new a"), bad, stored("RO.TXT", "new r")};
    if (links) entries.push_back(stored("LINKED.TXT", "new l"));
    std::string kit = write_kit("over.exe", archive_of(entries));
    // Each policy starts from the same four names in the way: an ordinary file, one whose
    // replacement is damaged, a read-only one and, where links are possible, a symbolic link.
    const struct {
        const char* option;
        int status;
        const char* a_after;
    } policies[] = {
        {"-n", 0, "old a"},  // everything there is kept, and that is no error
        {"-o", 1, "new a"},  // BAD.TXT's data and the read-only RO.TXT fail
        {"", 1, "old a"},    // no terminal to ask on: not replaced, counted as failed
    };
    for (const auto& p : policies) {
        SCOPED_TRACE(p.option);
        std::string dir = scratch_dir("over");
        std::string out = dir + "/out";
        fs::create_directories(out);
        write_file(out + "/A.TXT", "old a");
        write_file(out + "/BAD.TXT", "old bad");
        write_file(out + "/RO.TXT", "old r");
        // Takes the write right from everyone; on Windows this sets the read-only attribute of the
        // file.
        fs::permissions(out + "/RO.TXT", fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove);
        std::set<std::string> names = {"A.TXT", "BAD.TXT", "RO.TXT"};
        if (links) {
            write_file(dir + "/elsewhere.txt", "must stay");
            fs::create_symlink(dir + "/elsewhere.txt", out + "/LINKED.TXT");
            names.insert("LINKED.TXT");
        }
        std::vector<std::string> args = {"-C", out, kit};
        // The empty string stands for no option. It is not passed on, since an empty argument
        // would be taken as an argument of its own.
        if (*p.option) args.insert(args.begin(), p.option);
        ChildResult x = unpack(args);
        EXPECT_EQ(x.status, p.status) << x.err;
        EXPECT_EQ(content_of(out + "/A.TXT"), p.a_after);
        EXPECT_EQ(content_of(out + "/BAD.TXT"), "old bad");  // never by damaged data
        EXPECT_EQ(content_of(out + "/RO.TXT"), "old r");
        // The names are the same under every policy, so no temporary file is left, not even by the
        // entry whose data turned out bad.
        EXPECT_EQ(tree_of(out), names);
        if (links) {
            EXPECT_EQ(content_of(dir + "/elsewhere.txt"), "must stay");  // never through a link
        }
        if (std::string(p.option) == "-o") {
            if (links) {
                EXPECT_FALSE(fs::is_symlink(out + "/LINKED.TXT"));  // the link itself gave way
                // The link was replaced by a regular file, while the file it pointed to kept its
                // text, as checked above. Writing into the opened link would have changed
                // elsewhere.txt instead.
                EXPECT_EQ(content_of(out + "/LINKED.TXT"), "new l");
            }
            EXPECT_TRUE(contains(x.err, "RO.TXT: a read-only file is in the way")) << x.err;
            EXPECT_TRUE(contains(x.err, "BAD.TXT: bad data")) << x.err;
        } else if (std::string(p.option) == "-n") {
            // Even the wrong CRC of BAD.TXT goes unreported: an entry whose file is kept does not
            // have its data judged.
            EXPECT_EQ(x.err, "");
        } else {
            EXPECT_TRUE(contains(x.err, "A.TXT: exists; not replaced")) << x.err;
        }
        // The write right comes back at the end of each round, since a read-only file can resist
        // deletion on Windows.
        fs::permissions(out + "/RO.TXT", fs::perms::owner_write, fs::perm_options::add);
    }
}

#ifndef _WIN32
namespace {

// A compressed stream that decodes to 2 GiB - 1 bytes from under 1 KB: each
// block of 65,536 symbols has one literal/length symbol (509, a match of
// 256) and one position (0), so no symbol takes a bit. Decoding it keeps an
// entry in progress long enough for a signal to land inside it.
Bytes endless_stream(uint32_t original) {
    Bytes out;
    uint32_t acc = 0;
    int n = 0;
    // Writes the low width bits of v with the highest first and passes on a byte whenever eight
    // are gathered. acc and n go back to zero together, so bits run on from one call to the next
    // with no padding between fields.
    auto put = [&](uint32_t v, int width) {
        for (int i = width - 1; i >= 0; --i) {
            acc = (acc << 1) | ((v >> i) & 1);
            if (++n == 8) {
                out.push_back(uint8_t(acc));
                acc = n = 0;
            }
        }
    };
    // Each block yields 65,536 * 256 = 16,777,216 bytes, so 2 GiB - 1 takes 128 blocks, the last
    // giving one byte more than needed. A block is 16 + 10 + 18 + 10 = 54 bits, which makes 864
    // bytes in all and 866 with the closing 16 bits. The count is 64 bits wide because, for an
    // original size near the 32-bit limit, a narrower one would wrap to 0 and never end.
    for (uint64_t made = 0; made < original; made += 65536ull * 256) {
        put(0, 16);  // 65,536 symbols
        put(0, 5), put(0, 5);  // length-code alphabet: one symbol, no code
        put(0, 9), put(509, 9);  // literal/length: only 509
        put(0, 5), put(0, 5);  // positions: only class 0
    }
    put(0, 16);
    // Fills the last byte with zero bits on the right, as the first bit written is the highest.
    // For 128 blocks the bits come out even and nothing is added.
    if (n) out.push_back(uint8_t(acc << (8 - n)));
    return out;
}

}  // namespace

TEST(E2eUnpack, AnInterruptLeavesNoPartialFileAndTheOldFileWhole) {
    PackEntry big;
    big.header.name = "BIG.BIN";
    big.header.method = 1;
    big.header.stamp = STAMP;
    big.header.original_size = 0x7FFFFFFF;
    // The order matters: the stream is made from original_size, and compressed_size is known only
    // once the stream exists. No CRC is set, since the run is meant to end long before the entry
    // could be checked.
    big.data = endless_stream(big.header.original_size);
    big.header.compressed_size = uint32_t(big.data.size());
    std::string kit = write_kit("big.exe", archive_of({stored("SMALL.TXT", "before"), big}));
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        std::string out = scratch_dir("out");
        // The old file must outlive the signal although -o allows replacing it: the new data may
        // take its place only when complete and verified.
        write_file(out + "/BIG.BIN", "the old file");
        ChildOptions o;
        o.args = {"-o", "-C", out, kit};
        // Once the small entry is in and the large one partly written.
        o.interrupt_when = [&](const ChildResult&, int pid) {
            // SMALL.TXT comes first in the archive, so its presence shows that the run has got as
            // far as the large entry. The second condition keeps the signal from arriving before
            // any of that entry is being written.
            return file_exists(out + "/SMALL.TXT") && writes_below(pid, out);
        };
        o.interrupt_signal = sig;
        ChildResult r = run_child(VAVEZA_UNPACK_PATH, o);
        // The tool has to die of the signal itself once it has cleaned up, not exit with a status,
        // so that a calling shell can tell that it was interrupted.
        EXPECT_EQ(r.signal, sig) << "status " << r.status << ": " << r.err;
        // SMALL.TXT stays because it was finished before the signal; a temporary file for the
        // large entry would show up as a third name.
        EXPECT_EQ(tree_of(out), (std::set<std::string>{"SMALL.TXT", "BIG.BIN"}));
        EXPECT_EQ(content_of(out + "/BIG.BIN"), "the old file");
    }
}

// The module on the same archive is the reference for a file's time, mode
// and kept DOS attributes, in a zone with daylight saving time.
TEST(E2eUnpack, StampsAndAttributesAsTheModuleSetsThem) {
    // A POSIX zone rule: one hour ahead of UTC, with summer time from the last Sunday in March to
    // the last Sunday in October. The usual test stamp falls in July and winter in January, so
    // both offsets are used.
    const char* zone = "CET-1CEST,M3.5.0,M10.5.0/3";
    // A DOS stamp, packed from the top as years since 1980, month, day, hour, minute and seconds
    // halved. This one is 2021-01-05 08:01:02, the final 1 standing for two seconds.
    uint32_t winter = (uint32_t(2021 - 1980) << 25) | (1u << 21) | (5u << 16) | (8u << 11) | (1u << 5) | 1;
    PackEntry read_only = stored("RO.TXT", "r", 0x21);
    PackEntry hidden = stored("HIDDEN.TXT", "h", 0x22);
    hidden.header.stamp = winter;
    PackEntry system_file = stored("SYSTEM.TXT", "s", 0x04);
    PackEntry unix_entry = stored("UNIX.TXT", "u", 0x01);  // attributes of other hosts are left alone
    unix_entry.header.host_os = 2;
    unix_entry.header.stamp = 1600000001;
    // The DOS attribute bits in use are 0x01 read-only, 0x02 hidden, 0x04 system, 0x10 folder and
    // 0x20 archive. DIR with 0x12 is thus a hidden folder.
    std::vector<PackEntry> entries = {stored("PLAIN.TXT", "p"), read_only, hidden, system_file, unix_entry,
                                      folder("DIR", 0x12)};
    Bytes archive = archive_of(entries);
    std::string sfx = make_sfx(scratch_dir("sfx") + "/kit.exe", archive);
    std::string by_module = scratch_dir("module"), by_tool = scratch_dir("tool");
    ChildOptions o;
    o.args = {"-y"};
    // The module unpacks into its working directory, while the tool is told its target with -C.
    // Each gets a folder of its own and the same zone, so the results can be compared name by
    // name.
    o.cwd = by_module;
    o.tz = zone;
    ChildResult m = run_sfx(sfx, o);
    ASSERT_EQ(m.status, 0) << m.out;
    ChildResult t = unpack({"-C", by_tool, sfx}, "", zone);
    ASSERT_EQ(t.status, 0) << t.err;
    for (const char* name : {"PLAIN.TXT", "RO.TXT", "HIDDEN.TXT", "SYSTEM.TXT", "UNIX.TXT", "DIR"}) {
        SCOPED_TRACE(name);
        struct stat a, b;
        ASSERT_EQ(stat((by_module + "/" + name).c_str(), &a), 0);
        ASSERT_EQ(stat((by_tool + "/" + name).c_str(), &b), 0);
        EXPECT_EQ(a.st_mode, b.st_mode);
        // The time of a folder is left out; mode and attributes are still compared for it.
        if (!S_ISDIR(a.st_mode)) {
            EXPECT_EQ(a.st_mtime, b.st_mtime);
        }
        // Both start at 0 because getxattr writes nothing when it fails. Where neither side set
        // the attribute, both calls give -1 and both values stay 0, which counts as agreement;
        // where only one side set it, na and nb differ.
        char ka = 0, kb = 0;
        ssize_t na = getxattr((by_module + "/" + name).c_str(), "user.dos_attributes", &ka, 1);
        ssize_t nb = getxattr((by_tool + "/" + name).c_str(), "user.dos_attributes", &kb, 1);
        EXPECT_EQ(na, nb);
        EXPECT_EQ(ka, kb);
    }
}
#endif

#ifdef _WIN32
// On Windows the module sets the file's own attributes and time; the tool
// must set the same, in the zone both run in.
TEST(E2eUnpack, WindowsAttributesAndTimesAsTheModuleSetsThem) {
    std::vector<PackEntry> entries = {stored("PLAIN.TXT", "p"), stored("RO.TXT", "r", 0x21),
                                      stored("HIDDEN.TXT", "h", 0x22), stored("SYSTEM.TXT", "s", 0x24),
                                      folder("DIR", 0x12)};
    std::string sfx = make_sfx(scratch_dir("sfx") + "/kit.exe", archive_of(entries));
    std::string by_module = scratch_dir("module"), by_tool = scratch_dir("tool");
    ChildOptions o;
    o.args = {"-y"};
    o.cwd = by_module;
    // The module and the tool get the same zone setting. DOS stamps hold local time, so with
    // different zones the same stamp would become two different file times.
    o.tz = "";
    ASSERT_EQ(run_sfx(sfx, o).status, 0);
    ASSERT_EQ(unpack({"-C", by_tool, sfx}, "", "").status, 0);
    for (const char* name : {"PLAIN.TXT", "RO.TXT", "HIDDEN.TXT", "SYSTEM.TXT", "DIR"}) {
        SCOPED_TRACE(name);
        fs::path a = fs::path(by_module) / name, b = fs::path(by_tool) / name;
        // The whole attribute word is compared, so a bit that only one side sets fails the test,
        // also for the folder DIR.
        EXPECT_EQ(GetFileAttributesW(a.wstring().c_str()), GetFileAttributesW(b.wstring().c_str()));
        if (!fs::is_directory(a)) {
            EXPECT_EQ(fs::last_write_time(a), fs::last_write_time(b));
        }
    }
}
#endif

TEST(E2eUnpack, PatternsChooseAndPipeWritesTheData) {
    // Each text ends with a space, so the joined output shows which entries were written and in
    // what order. The folder DOCS\SUB adds nothing to it.
    std::string kit = write_kit("pipe.exe", archive_of({stored("DOCS\\A.TXT", "alpha "), compressed("DOCS\\B.txt", "beta "),
                                                        stored("OTHER\\C.TXT", "gamma "), folder("DOCS\\SUB")}));
    const struct {
        std::vector<std::string> args;
        int status;
        const char* out;
    } cases[] = {
        {{"-p", kit}, 0, "alpha beta gamma "},
        {{"-p", kit, "DOCS"}, 0, "alpha beta "},
        {{"-p", kit, "*/*.TXT"}, 0, "alpha gamma "},
        {{"-p", "-i", kit, "*/*.TXT"}, 0, "alpha beta gamma "},
        {{"-p", kit, "OTHER/C.TXT", "DOCS/A.TXT"}, 0, "alpha gamma "},  // archive order
        {{"-p", kit, "docs"}, 1, ""},                                    // case counts: nothing matches
        {{"-p", kit, "DOCS/?.TXT", "NOPE"}, 1, "alpha "},
    };
    for (const auto& c : cases) {
        ChildResult r = unpack(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
        // In this table status 1 always comes from a pattern that matched no entry, so the same
        // message is expected each time.
        if (c.status) {
            EXPECT_TRUE(contains(r.err, ": no entry matches")) << r.err;
        }
    }
}

TEST(E2eUnpack, PasswordsComeFromTheOptionOrAFile) {
    std::string kit = write_kit("pw.exe", archive_of({scrambled(compressed("S.TXT", text_of(4000)))}));
    std::string pw = scratch_dir("pw") + "/pw.txt";
    // The file ends in a line break, as an editor would leave it. It must not count as part of the
    // password, or the entry would not decode.
    write_file(pw, std::string(PASSWORD) + "\n");
    ChildResult by_file = unpack({"-p", "--password-file", pw, kit});
    EXPECT_EQ(by_file.status, 0) << by_file.err;
    EXPECT_EQ(by_file.out, text_of(4000));
    ChildResult by_option = unpack({"-p", "-g", PASSWORD, kit});
    EXPECT_EQ(by_option.out, text_of(4000));
    // No terminal to ask on: the entry fails and says how to give it.
    ChildResult none = unpack({"-t", kit});
    EXPECT_EQ(none.status, 1);
    EXPECT_TRUE(contains(none.out, "FAILED  S.TXT: scrambled; give its password with -g or --password-file")) << none.out;
    // Listing needs no password.
    EXPECT_EQ(unpack({"-l", kit}).status, 0);
}

TEST(E2eUnpack, HelpVersionAndTheManualPageAgree) {
    ChildResult h = unpack({"--help"});
    EXPECT_EQ(h.status, 0);
    ChildResult v = unpack({"--version"});
    EXPECT_EQ(v.out, "vaveza-unpack 2.78\n");
    // If the page cannot be opened, man stays empty and every lookup below fails, so a missing
    // page does not pass unnoticed.
    std::ifstream page(std::string(VAVEZA_SOURCE_DIR) + "/man/vaveza-unpack.1");
    std::string man((std::istreambuf_iterator<char>(page)), std::istreambuf_iterator<char>());
    // Every long option of the usage text has its entry, written as groff does.
    EXPECT_TRUE(contains(h.out, "--password-file"));
    size_t at = 0;
    while ((at = h.out.find("--", at)) != std::string::npos) {
        size_t end = h.out.find_first_of(" \n", at);
        std::string option = h.out.substr(at, end - at);
        // Moved on before the option is looked at, so the continue below cannot find the same one
        // again. At the very end of the text end is npos, and the next search then stops the loop.
        at = end;
        // The usage text also mentions --help inside quotes; with the closing quote attached it is
        // not an option of its own.
        if (option == "--help'") continue;
        std::string groff;
        // In groff source a literal hyphen is written \-, so --password-file has to appear in the
        // page as \-\-password\-file.
        for (char c : option) groff += c == '-' ? "\\-" : std::string(1, c);
        EXPECT_TRUE(contains(man, groff)) << option << " has no entry in man/vaveza-unpack.1";
    }
}

#ifndef _WIN32
namespace {

// Runs the tool on a terminal of its own (a pseudo-terminal from Python's
// pty module): answers are typed after each prompt; gives what the terminal
// showed and the exit status on its last line.
std::string on_terminal(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& dialogue) {
    // The first "--" parts the tool's command line from the dialogue, so args must not contain
    // one. Output is gathered until a prompt appears, and an answered prompt is put between < and
    // > in the returned text. A read error counts as the end, because Linux reports a closed
    // terminal that way. The tool's exit code follows on the last line, negative if a signal ended
    // it.
    std::string script =
        "import os, pty, sys\n"
        "args = sys.argv[1:sys.argv.index('--')]\n"
        "talk = sys.argv[sys.argv.index('--') + 1:]\n"
        "pid, fd = pty.fork()\n"
        "if pid == 0:\n"
        "    os.execv(args[0], args)\n"
        "seen = b''\n"
        "def more():\n"
        "    global seen\n"
        "    try:\n"
        "        b = os.read(fd, 4096)\n"
        "    except OSError:\n"
        "        b = b''\n"
        "    seen += b\n"
        "    return b\n"
        "for prompt, answer in zip(talk[0::2], talk[1::2]):\n"
        "    while prompt.encode() not in seen:\n"
        "        if not more(): break\n"
        "    seen = seen.replace(prompt.encode(), b'<' + prompt.encode() + b'>', 1)\n"
        "    os.write(fd, answer.encode() + b'\\n')\n"
        "while more(): pass\n"
        "_, status = os.waitpid(pid, 0)\n"
        "sys.stdout.write(seen.decode('utf-8', 'replace') + '\\nstatus %d\\n' % os.waitstatus_to_exitcode(status))\n";
    ChildOptions o;
    o.args = {"-c", script, VAVEZA_UNPACK_PATH};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.args.push_back("--");
    for (const auto& d : dialogue) {
        o.args.push_back(d.first);
        o.args.push_back(d.second);
    }
    ChildResult r = run_child("/usr/bin/python3", o);
    // This is Python's own status and shows only that the script ran; the tool's status has to be
    // read from the returned text.
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

}  // namespace

TEST(E2eUnpack, OnATerminalThePasswordIsAskedWithoutEchoAndReplacingIsAsked) {
    // The scrambled entry stands first and has no file in its way, so the password is the first
    // question and the two about replacing follow in archive order.
    std::string kit = write_kit("tty.exe", archive_of({scrambled(stored("S.TXT", "secret text")), stored("A.TXT", "new a"),
                                                       stored("B.TXT", "new b")}));
    std::string out = scratch_dir("out");
    write_file(out + "/A.TXT", "old a");
    write_file(out + "/B.TXT", "old b");
    std::string shown = on_terminal({"-C", out, kit}, {{"Password for ", PASSWORD},
                                                       {"replace A.TXT? [y]es, [n]o, [A]ll, [N]one, [q]uit: ", "n"},
                                                       {"replace B.TXT? ", "y"}});
    // The terminal repeats typed text unless the program turns that off, and the script does not
    // print the answers itself, so the password can appear here only as an echo.
    EXPECT_FALSE(contains(shown, PASSWORD)) << "the password was echoed:\n" << shown;
    // Keeping A.TXT by answering n is a choice and not a failure, unlike the run without a
    // terminal, where a file that could not be asked about gives status 1.
    EXPECT_TRUE(contains(shown, "\nstatus 0\n")) << shown;
    EXPECT_EQ(content_of(out + "/S.TXT"), "secret text");
    EXPECT_EQ(content_of(out + "/A.TXT"), "old a");
    EXPECT_EQ(content_of(out + "/B.TXT"), "new b");

    // Quit leaves this and every later file as it is, and says so.
    write_file(out + "/A.TXT", "old a");
    write_file(out + "/B.TXT", "old b");
    // S.TXT exists now from the first run, so it is the first file asked about. The password comes
    // with -g, which leaves the question about replacing as the only one.
    shown = on_terminal({"-g", PASSWORD, "-C", out, kit}, {{"replace S.TXT? ", "q"}});
    EXPECT_TRUE(contains(shown, "\nstatus 1\n")) << shown;
    EXPECT_EQ(content_of(out + "/A.TXT"), "old a");
    EXPECT_EQ(content_of(out + "/B.TXT"), "old b");
}
#endif
