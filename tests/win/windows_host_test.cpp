// The Windows host: drive-letter paths, native attributes and times, devices,
// names Windows reads specially, renames, programs, and self-extractors run
// here. (A break from the console is in cross_host.sh: wine delivers a Unix
// SIGINT as Ctrl-C, but no console event raised from inside.)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "common/filesys.h"
#include "pack/writer.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

std::wstring wide(const std::string& s) { return fs::path(s).wstring(); }

DWORD attributes_of(const std::string& path) { return GetFileAttributesW(wide(path).c_str()); }

int64_t mtime_of(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA d;
    if (!GetFileAttributesExW(wide(path).c_str(), GetFileExInfoStandard, &d)) return -1;
    int64_t t = int64_t((uint64_t(d.ftLastWriteTime.dwHighDateTime) << 32) | d.ftLastWriteTime.dwLowDateTime);
    return (t - 116444736000000000LL) / 10000000;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

PackEntry entry_of(const std::string& name, const std::string& content, uint8_t type, int64_t when,
                   uint16_t attributes) {
    PackEntry e = make_stored_entry(name, bytes_of(content));
    e.header.file_type = type;
    e.header.stamp = pack_dos_stamp(when);
    e.header.attributes = attributes;
    return e;
}

std::set<std::string> files_below(const std::string& root) {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        out.insert(fs::relative(e.path(), root).generic_string());
    return out;
}

constexpr int64_t SUMMER = 1719835262;  // 2024-07-01, daylight saving time where there is any
constexpr int64_t WINTER = 1706795042;  // 2024-02-01

}  // namespace

// Stamps are local times of the zone both this test and the child run in
// (the children inherit it): the module's conversion and the writer's agree.
TEST(WinKit, ExtractsIntoADriveLetterTargetWithStampsAndAttributes) {
    std::vector<PackEntry> entries = {
        entry_of("DOCS\\README.TXT", "one\ntwo\n", 1, SUMMER, 0x20),
        entry_of("RO.BIN", "read only", 0, WINTER, 0x21),
        entry_of("HIDDEN.BIN", "hidden", 0, SUMMER, 0x22),
        entry_of("EMPTY", "", 3, SUMMER, 0x10),
    };
    entries[3].header.compressed_size = entries[3].header.original_size = 0;
    std::string sfx = make_sfx(scratch_dir("sfx") + "/files.exe", write_archive(main_header(), entries));
    std::string out = scratch_dir("out");
    std::string target = dos_form(out) + "\\";
    ASSERT_EQ(target[1], ':');

    ChildOptions o;
    o.tz = "";
    o.args = {"-y", target};
    o.cwd = scratch_dir("elsewhere");
    ChildResult r = run_sfx(sfx, o);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "     4 file(s)\n")) << r.out;
    EXPECT_EQ(read_text(out + "/DOCS/README.TXT"), "one\r\ntwo\r\n");
    EXPECT_EQ(read_text(out + "/RO.BIN"), "read only");
    EXPECT_EQ(mtime_of(out + "/DOCS/README.TXT"), SUMMER - SUMMER % 2);
    EXPECT_EQ(mtime_of(out + "/RO.BIN"), WINTER - WINTER % 2);
    EXPECT_TRUE(attributes_of(out + "/RO.BIN") & FILE_ATTRIBUTE_READONLY);
    EXPECT_FALSE(attributes_of(out + "/DOCS/README.TXT") & FILE_ATTRIBUTE_READONLY);
    EXPECT_TRUE(attributes_of(out + "/HIDDEN.BIN") & FILE_ATTRIBUTE_HIDDEN);
    EXPECT_TRUE(attributes_of(out + "/EMPTY") & FILE_ATTRIBUTE_DIRECTORY);

    // The listing and the test say what they say on Linux; only the paths differ.
    o.args = {"-t"};
    r = run_sfx(sfx, o);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "Processing archive: " + dos_form(sfx) + "\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "Testing RO.BIN,")) << r.out;
}

// Device names are named as such, as on every host (trailing spaces and dots
// are no part of a DOS name); the other names Windows reads specially leave
// the target; DEL is refused like any control character.
TEST(WinKit, NamesWindowsReadsSpeciallyAreRefused) {
    const std::vector<std::string> devices = {"CON",      "con.txt", "SUB\\aux.c", "NUL.tar.gz",
                                              "COM1",     "lpt9.doc", "COM1 ",      "AUX.",
                                              "CON .TXT"};
    const std::vector<std::string> special = {"TRAIL.", "TRAIL ", "DIR.\\X", "ADS.TXT:hidden"};
    std::vector<PackEntry> entries;
    for (const auto& name : devices) entries.push_back(entry_of(name, "must not appear\n", 0, SUMMER, 0x20));
    for (const auto& name : special) entries.push_back(entry_of(name, "must not appear\n", 0, SUMMER, 0x20));
    entries.push_back(entry_of("DEL\x7f.TXT", "must not appear\n", 0, SUMMER, 0x20));
    entries.push_back(entry_of("GOOD.TXT", "inside\n", 0, SUMMER, 0x20));
    std::string sfx = make_sfx(scratch_dir("sfx") + "/special.exe", write_archive(main_header(), entries));
    std::string out = scratch_dir("out");
    ChildOptions o;
    o.args = {"-y"};
    o.cwd = out;
    ChildResult r = run_sfx(sfx, o);
    EXPECT_EQ(r.status, 1);
    for (const auto& name : devices)
        EXPECT_TRUE(contains(r.out, "Name of a device, Skipped " + name + "\n")) << name << "\n" << r.out;
    for (const auto& name : special)
        EXPECT_TRUE(contains(r.out, "Path leaves the target directory, Skipped " + name + "\n")) << name << "\n" << r.out;
    EXPECT_TRUE(contains(r.out, "Can't open DEL?.TXT\nSkipped DEL?.TXT\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "Found    14 error(s)!\n")) << r.out;
    EXPECT_EQ(files_below(out), std::set<std::string>{"GOOD.TXT"});
}

// An existing file is replaced by a whole new one (renamed over it after a
// good CRC); a damaged entry leaves the old file as it was. No standard
// input at all is no hindrance with -y.
TEST(WinKit, ReplacesOnlyWithAWholeFileAndRunsWithoutStandardInput) {
    std::string out = scratch_dir("out");
    write_file(out + "/A.TXT", "old");
    write_file(out + "/B.TXT", "old");
    PackEntry good = entry_of("A.TXT", "new contents", 0, SUMMER, 0x20);
    PackEntry bad = entry_of("B.TXT", "damaged", 0, SUMMER, 0x20);
    bad.header.file_crc ^= 1;
    std::string sfx = make_sfx(scratch_dir("sfx") + "/replace.exe", write_archive(main_header(), {good, bad}));
    ChildOptions o;
    o.args = {"-y"};
    o.cwd = out;
    o.close_input = true;
    ChildResult r = run_sfx(sfx, o);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(read_text(out + "/A.TXT"), "new contents");
    EXPECT_EQ(read_text(out + "/B.TXT"), "old");
    EXPECT_EQ(files_below(out), (std::set<std::string>{"A.TXT", "B.TXT"}));
}

// A replaced file keeps the attributes the entry does not set: an entry
// from a UNIX host sets none, so hidden and system stay; an entry from a DOS
// host sets its own.
TEST(WinKit, ReplacedFileKeepsTheAttributesTheEntryDoesNotSet) {
    std::string out = scratch_dir("out");
    PackEntry from_unix = entry_of("UNIX.SH", "new\n", 0, SUMMER, 0);
    from_unix.header.host_os = 2;
    PackEntry from_dos = entry_of("DOS.BAT", "new\r\n", 0, SUMMER, 0x20);
    for (const char* name : {"UNIX.SH", "DOS.BAT"}) {
        write_file(out + "/" + name, "old");
        ASSERT_TRUE(SetFileAttributesW(wide(out + "/" + name).c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
    }
    std::string sfx = make_sfx(scratch_dir("sfx") + "/keep.exe", write_archive(main_header(), {from_unix, from_dos}));
    ChildOptions o;
    o.args = {"-y"};
    o.cwd = out;
    ChildResult r = run_sfx(sfx, o);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(read_text(out + "/UNIX.SH"), "new\n");
    EXPECT_EQ(read_text(out + "/DOS.BAT"), "new\r\n");
    // (The archive bit is the system's: writing a file sets it.)
    const DWORD kept = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
    EXPECT_EQ(attributes_of(out + "/UNIX.SH") & kept, DWORD(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
    EXPECT_EQ(attributes_of(out + "/DOS.BAT") & (kept | FILE_ATTRIBUTE_ARCHIVE), DWORD(FILE_ATTRIBUTE_ARCHIVE));
    EXPECT_EQ(files_below(out), (std::set<std::string>{"DOS.BAT", "UNIX.SH"}));
}

TEST(WinHost, RenameReplacesOnlyAPlainWritableFile) {
    std::string dir = dos_form(scratch_dir("ren"));
    std::string from = dir + "\\FROM.TMP", to = dir + "\\TO.TXT", ro = dir + "\\RO.TXT";
    write_file(from, "new");
    write_file(to, "old");
    write_file(ro, "keep");
    SetFileAttributesW(wide(ro).c_str(), FILE_ATTRIBUTE_READONLY);
    auto rename = [](const std::string& a, const std::string& b) {
        DosRegisters r;
        r.ax = 0x5600;
        r.ds = const_cast<char*>(a.c_str());
        r.es = const_cast<char*>(b.c_str());
        dos_int21(r);
        return r.carry ? int(r.ax) : 0;
    };
    EXPECT_EQ(rename(from, to), 0);
    EXPECT_EQ(read_text(to), "new");
    EXPECT_FALSE(file_exists(from));
    EXPECT_EQ(rename(to, ro), 5);
    EXPECT_EQ(read_text(ro), "keep");
    EXPECT_EQ(rename(to, dir), 5);  // a directory in the way
    EXPECT_EQ(rename(to, dir + "\\BAD?.TXT"), 5);
    EXPECT_EQ(read_text(to), "new");
}

TEST(WinHost, SpecialNamesAreTellingApart) {
    struct Case {
        const char* name;
        bool special;
    } cases[] = {
        {"CON", true},          {"Con.Txt", true},      {"A\\B\\PRN", true},   {"aux.", true},
        {"CONIN$", true},       {"COM0.X", true},       {"LPT3", true},        {"NUL .TXT", true},
        {"X.TXT:S", true},      {"X:Y\\Z", true},       {"END ", true},        {"A.\\B", true},
        {"CONSOLE.TXT", false}, {"COM10", false},       {"LPTX", false},       {"NULL", false},
        {"A\\B\\C.TXT", false}, {".\\A.TXT", false},    {"..X", false},        {"AUXILIARY\\F", false},
    };
    for (const Case& c : cases) EXPECT_EQ(dos_name_is_special(c.name), c.special) << c.name;
}

TEST(WinHost, DrivePathsMapToLongFormAndBack) {
    std::string dir = scratch_dir("map");
    std::string dos = dos_form(dir);
    char host[1024];
    ASSERT_EQ(dos_map_path((dos + "\\sub\\..\\file.txt").c_str(), host, sizeof host), 0);
    EXPECT_EQ(std::string(host), "\\\\?\\" + dos + "\\file.txt");
    char back[1024];
    dos_path_from_host(host, back, sizeof back);
    EXPECT_EQ(std::string(back), dos + "\\file.txt");

    // A drive that is not there is DOS error 15.
    char missing = 0;
    for (char d = 'Y'; d > 'D' && !missing; d--) {
        wchar_t root[] = {wchar_t(d), L':', L'\\', 0};
        if (GetDriveTypeW(root) == DRIVE_NO_ROOT_DIR) missing = d;
    }
    if (missing) {
        EXPECT_EQ(dos_map_path((std::string(1, missing) + ":\\x").c_str(), host, sizeof host), 15);
    }

    // Past MAX_PATH the long form still serves.
    std::string deep = dos;
    while (deep.size() < 400) {
        deep += "\\" + std::string(40, 'd');
        ASSERT_EQ(fs_make_dir(deep.c_str()), 0) << deep;
    }
    FILE* f = dos_fopen((deep + "\\LONG.TXT").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs("far down", f);
    fclose(f);
    EXPECT_EQ(fs_exists((deep + "\\LONG.TXT").c_str()), 1);
}

TEST(WinHost, AttributesAreNative) {
    std::string file = dos_form(scratch_dir("attr")) + "\\A.TXT";
    write_file(file, "x");
    DosRegisters set;
    set.ax = 0x4301;
    set.cx = 0x23;
    set.ds = const_cast<char*>(file.c_str());
    dos_int21(set);
    ASSERT_EQ(set.carry, 0);
    DWORD a = attributes_of(file);
    EXPECT_TRUE(a & FILE_ATTRIBUTE_READONLY);
    EXPECT_TRUE(a & FILE_ATTRIBUTE_HIDDEN);
    EXPECT_TRUE(a & FILE_ATTRIBUTE_ARCHIVE);
    DosRegisters get;
    get.ax = 0x4300;
    get.ds = const_cast<char*>(file.c_str());
    dos_int21(get);
    EXPECT_EQ(get.carry, 0);
    EXPECT_EQ(get.cx, 0x23);
    // DOS deletes no read-only file.
    DosRegisters del;
    del.ax = 0x4100;
    del.ds = const_cast<char*>(file.c_str());
    dos_int21(del);
    EXPECT_EQ(del.carry, 1);
    EXPECT_EQ(del.ax, 5);
}

TEST(WinHost, NulIsADeviceButNoConsole) {
    FILE* nul = dos_fopen("NUL", "wb");
    ASSERT_NE(nul, nullptr);
    DosRegisters r;
    r.ax = 0x4400;
    r.bx = uint16_t(dos_file_handle(nul));
    dos_int21(r);
    EXPECT_EQ(r.carry, 0);
    EXPECT_TRUE(r.dx & 0x80);
    EXPECT_EQ(r.dx & 0x03, 0);
    fclose(nul);

    std::string file = scratch_dir("dev") + "/F";
    FILE* f = dos_fopen(dos_form(file).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    r = DosRegisters();
    r.ax = 0x4400;
    r.bx = uint16_t(dos_file_handle(f));
    dos_int21(r);
    EXPECT_EQ(r.dx, 0x02);
    fclose(f);
}

// long is 32 bits here: positions from 2 GiB on must still land.
TEST(WinHost, SeeksAndTellsTake64BitPositions) {
    FILE* f = dos_fopen(dos_form(scratch_dir("seek") + "/F").c_str(), "wb+");
    ASSERT_NE(f, nullptr);
    const int64_t beyond = (int64_t(1) << 32) + 6;
    EXPECT_EQ(dos_fseek(f, beyond, SEEK_SET), 0);
    EXPECT_EQ(dos_ftell(f), beyond);
    fclose(f);
}

TEST(WinHost, CommandsGoThroughCmdAndBatchFilesAreNoDisplayProgram) {
    EXPECT_EQ(dos_run_command("exit 7"), 7);
    std::string dir = scratch_dir("prog");
    std::string marker = dos_form(dir) + "\\RAN";
    write_file(dir + "/ruvuvez.bat", "@echo ran > \"" + marker + "\"\r\n");
    std::string previous = fs::current_path().string();
    fs::current_path(dir);
    const char* argv[] = {"ruvuvez.bat", "a b", nullptr};
    EXPECT_EQ(dos_run_program(argv), -1);
    const char* missing[] = {"no-such-program-here", nullptr};
    EXPECT_EQ(dos_run_program(missing), -1);
    fs::current_path(previous);
    EXPECT_FALSE(file_exists(dir + "/RAN"));
}

// The display program gets its values as separate arguments: each arrives
// as given, spaces, quotes and backslashes included. The packer stands in
// for it here and stores one argument as the archive comment.
TEST(WinHost, ProgramArgumentsArriveAsGiven) {
    std::string dir = scratch_dir("args");
    write_file(dir + "/IN.TXT", "x");
    const std::string comment = "say \"hi\" \\\" a\\b \\\\\"  end \\";
    std::string packer = dos_form(VAVEZA_PACK_PATH);
    std::string out = dos_form(dir) + "\\kit with space.exe";
    std::string in = dos_form(dir) + "\\IN.TXT";
    const char* argv[] = {packer.c_str(), "-c", comment.c_str(), "-o", out.c_str(), in.c_str(), nullptr};
    ASSERT_EQ(dos_run_program(argv), 0);
    std::string kit = read_text(dir + "/kit with space.exe");
    EXPECT_NE(kit.find(comment + "\n"), std::string::npos);
}


// Streams below the target of a run are opened by handle and checked there:
// 'x' makes only a new file, a file already there is truncated only once it
// is known to be the one named, text streams still write CR LF, and a
// write-only probe for appending leaves the contents whole.
TEST(WinHost, StreamsBelowTheTargetAreOpenedByHandle) {
    std::string dir = dos_form(scratch_dir("handles"));
    write_file(dir + "\\OLD.TXT", "old contents");
    ASSERT_FALSE(dos_path_leaves_through_link((dir + "\\").c_str(), (dir + "\\OLD.TXT").c_str()));
    errno = 0;
    EXPECT_EQ(dos_fopen((dir + "\\old.txt").c_str(), "wbx"), nullptr);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(read_text(dir + "\\OLD.TXT"), "old contents");
    FILE* probe = dos_fopen((dir + "\\OLD.TXT").c_str(), "ab");
    ASSERT_NE(probe, nullptr);
    fclose(probe);
    EXPECT_EQ(read_text(dir + "\\OLD.TXT"), "old contents");
    FILE* fresh = dos_fopen((dir + "\\VZ0A1B2C.TMP").c_str(), "wx");
    ASSERT_NE(fresh, nullptr);
    fputs("a\nb\n", fresh);
    fclose(fresh);
    EXPECT_EQ(read_text(dir + "\\VZ0A1B2C.TMP"), "a\r\nb\r\n");
    FILE* over = dos_fopen((dir + "\\OLD.TXT").c_str(), "wb");
    ASSERT_NE(over, nullptr);
    fputs("new", over);
    fclose(over);
    EXPECT_EQ(read_text(dir + "\\OLD.TXT"), "new");
    EXPECT_EQ(files_below(dir), (std::set<std::string>{"OLD.TXT", "VZ0A1B2C.TMP"}));
}
