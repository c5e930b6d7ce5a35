// Extraction of one entry read from an archive stream: the file and what it
// carries, refused names, an output that cannot be opened, a close that fails.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "archive/crc32.h"
#include "archive/headers.h"
#include "extract/extract.h"
#include "extract_helpers.h"
#include "run/run.h"

namespace {

constexpr int64_t ENTRY_TIME = 1600000000;
const std::string AFTER = "NEXT";  // what follows the entry's data in the stream

// Puts a stored entry of `content` as the current one, with the archive stream
// standing at its data.
void stage_entry(const std::string& name, const std::string& content, uint16_t attributes = 0x20) {
    crc32_make_table();
    entry = EntryHeader{};
    std::strcpy(entry.name, name.c_str());
    entry.base_name = entry.name;
    entry.host_os = HOST_MSDOS;
    entry.file_type = TYPE_BINARY;
    entry.method = 0;
    entry.compressed_size = uint32_t(content.size());
    entry.original_size = uint32_t(content.size());
    entry.file_crc = pack_crc32(bytes_of(content));
    entry.stamps.dos_stamp = pack_dos_stamp(ENTRY_TIME);
    entry.stamps.unix_time = int32_t(ENTRY_TIME);
    entry.attributes = attributes;
    std::string archive = scratch_dir("arc") + "/archive.bin";
    write_file(archive, content + AFTER);
    run = RunState{};
    run.archive = fopen(archive.c_str(), "rb");
    ASSERT_NE(run.archive, nullptr);
}

std::string rest_of_stream() {
    std::string rest;
    for (int c; (c = fgetc(run.archive)) != EOF;) rest += char(c);
    return rest;
}

TEST(ExtractEntry, WritesTheFileWithStampAndAttributes) {
    std::string dir = enter_scratch("ok");
    set_switches("y");
    stage_entry("SUB\\HELLO.TXT", "hello, world\n", 0x21);
    Captured got = capture(extract_entry);
    EXPECT_EQ(got.result, 1);
    EXPECT_EQ(got.out.rfind("Extracting SUB\\HELLO.TXT, ", 0), 0u) << got.out;
    EXPECT_TRUE(got.out.ends_with("OK   \n")) << got.out;
    EXPECT_EQ(read_text(dir + "/SUB/HELLO.TXT"), "hello, world\n");
    struct stat st;
    ASSERT_EQ(stat((dir + "/SUB/HELLO.TXT").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, ENTRY_TIME);
    EXPECT_EQ(st.st_mode & 0222, 0u) << "read-only attribute";
    EXPECT_EQ(partial_file_name[0], '\0');
    EXPECT_EQ(output_file, nullptr);
    EXPECT_EQ(rest_of_stream(), AFTER);
}

TEST(ExtractEntry, AnnouncesTheTargetWhenThereIsATargetDirectory) {
    std::string dir = enter_scratch("to");
    set_switches("y");
    std::strcpy(options.target_directory, "OUT\\");
    stage_entry("A.BIN", "x");
    Captured got = capture(extract_entry);
    EXPECT_EQ(got.result, 1);
    EXPECT_EQ(got.out.rfind("Extracting A.BIN        to OUT\\A.BIN", 0), 0u) << got.out;
    EXPECT_EQ(read_text(dir + "/OUT/A.BIN"), "x");
}

// Names that would write outside the target are reported, skipped and counted.
TEST(ExtractEntry, RefusesNamesThatLeaveTheTarget) {
    const char* hostile[] = {
        "\\EVIL.TXT", "/EVIL.TXT", "C:EVIL.TXT", "C:\\EVIL.TXT", "..\\EVIL.TXT", "../EVIL.TXT",
        "DIR\\..\\..\\EVIL.TXT", "DIR/../EVIL.TXT", "DIR\\..", "..",
    };
    for (const char* name : hostile) {
        SCOPED_TRACE(name);
        std::string root = enter_scratch("hostile");
        std::string work = root + "/in/work";
        ASSERT_TRUE(std::filesystem::create_directories(work));
        std::string target = dos_form(work) + "\\";
        set_switches("y");
        std::strcpy(options.target_directory, target.c_str());
        stage_entry(name, "payload");
        Captured got = capture(extract_entry);
        EXPECT_EQ(got.result, 0);
        EXPECT_EQ(got.out, std::string("Path leaves the target directory, Skipped ") + name + "\n");
        EXPECT_EQ(run.error_count, 1);
        EXPECT_EQ(rest_of_stream(), AFTER);
        EXPECT_TRUE(std::filesystem::is_empty(root + "/in/work"));
        EXPECT_FALSE(file_exists(root + "/in/EVIL.TXT"));
        EXPECT_FALSE(file_exists(root + "/EVIL.TXT"));
    }
}

// A symbolic link already in the target folder must not carry a stored name
// out of it, whether it stands for a folder on the way or for the file itself.
TEST(ExtractEntry, LinksInTheTargetLeadingOutAreNotFollowed) {
    struct Case {
        const char* label;
        const char* link;     // made in the target folder
        const char* points;   // relative to the scratch root
        const char* name;     // stored name
        const char* lands;    // where the file comes out, relative to the scratch root; null: refused
    };
    const Case cases[] = {
        {"folder link out", "LINK", "outside", "LINK\\EVIL.TXT", nullptr},
        {"found without regard to case", "Link", "outside", "link/EVIL.TXT", nullptr},
        {"deeper folder", "DIR/LINK", "outside", "DIR\\LINK\\EVIL.TXT", nullptr},
        {"file link out", "EVIL.TXT", "outside/EVIL.TXT", "EVIL.TXT", nullptr},
        {"dangling link out", "EVIL.TXT", "outside/NEW.TXT", "EVIL.TXT", nullptr},
        {"link to the target folder itself", "SELF", "in/work", "SELF\\OK.TXT", "in/work/OK.TXT"},
        {"link to a folder inside", "ALIAS", "in/work/REAL", "ALIAS\\OK.TXT", "in/work/REAL/OK.TXT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string root = enter_scratch("links");
        std::string work = root + "/in/work";
        ASSERT_TRUE(std::filesystem::create_directories(work + "/DIR"));
        ASSERT_TRUE(std::filesystem::create_directories(work + "/REAL"));
        ASSERT_TRUE(std::filesystem::create_directories(root + "/outside"));
        write_file(root + "/outside/EVIL.TXT", "theirs");
        ASSERT_EQ(symlink((root + "/" + c.points).c_str(), (work + "/" + c.link).c_str()), 0);
        set_switches("y");
        std::strcpy(options.target_directory, (dos_form(work) + "\\").c_str());
        stage_entry(c.name, "payload");
        Captured got = capture(extract_entry);
        if (!c.lands) {
            EXPECT_EQ(got.result, 0);
            EXPECT_EQ(got.out, std::string("Path leaves the target directory, Skipped ") + c.name + "\n");
            EXPECT_EQ(run.error_count, 1);
            EXPECT_EQ(rest_of_stream(), AFTER);
        } else {
            EXPECT_EQ(got.result, 1) << got.out;
            EXPECT_EQ(run.error_count, 0);
            EXPECT_EQ(read_text(root + "/" + c.lands), "payload");
        }
        EXPECT_EQ(read_text(root + "/outside/EVIL.TXT"), "theirs");
        EXPECT_FALSE(file_exists(root + "/outside/NEW.TXT"));
    }
}

// Dots or spaces after ".." make an ordinary name on this host, not a way up.
TEST(ExtractEntry, NamesWithDotsInsideComponentsAreKept) {
    for (const char* name : {"..EVIL.TXT", "A..B", "DIR\\...\\X", "./DOT.TXT", ".. \\X", "...\\X", "..."}) {
        SCOPED_TRACE(name);
        std::string dir = enter_scratch("dots");
        set_switches("y");
        stage_entry(name, "fine");
        Captured got = capture(extract_entry);
        EXPECT_EQ(got.result, 1) << got.out;
        EXPECT_EQ(run.error_count, 0);
        std::string host = name;
        for (char& ch : host) ch = ch == '\\' ? '/' : ch;
        EXPECT_EQ(read_text(dir + "/" + host), "fine");
    }
}

TEST(ExtractEntry, TargetNameTooLongIsCountedNotCut) {
    enter_scratch("long");
    set_switches("y");
    std::string target(300, 'D');
    target += "\\";
    std::strcpy(options.target_directory, target.c_str());
    stage_entry(std::string(220, 'N'), "data");
    Captured got = capture(extract_entry);
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(got.out.rfind("Target name too long, Skipped ", 0), 0u) << got.out;
    EXPECT_EQ(run.error_count, 1);
    EXPECT_EQ(rest_of_stream(), AFTER);
}

// An output that cannot be opened is reported, skipped past its data and
// counted, and nothing is left named for removal: left set, the exit
// clean-up would delete whatever has that name.
TEST(ExtractEntry, OutputThatCannotBeOpenedIsSkippedAndCounted) {
    struct Case {
        const char* label;
        const char* switches;
        const char* input;
        const char* name;
        bool folder_in_the_way;  // a folder of the entry's name stands there
        const char* out;
    };
    const Case cases[] = {
        {"declined directory", "", "n\n", "NEW\\A.TXT", false,
         "NEW\\A.TXT, Create this directory? \rCan't open NEW\\A.TXT\nSkipped NEW\\A.TXT\n"},
        {"existing target that cannot be opened", "o", "", "A.TXT", true, "Can't open A.TXT\nSkipped A.TXT\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string dir = enter_scratch("cantopen");
        if (c.folder_in_the_way) {
            ASSERT_EQ(mkdir((dir + "/" + c.name).c_str(), 0755), 0);
        }
        set_switches(c.switches);
        feed_stdin(c.input);
        stage_entry(c.name, "data");
        Captured got = capture(extract_entry);
        EXPECT_EQ(got.result, 0);
        EXPECT_EQ(got.out, c.out);
        EXPECT_EQ(run.error_count, 1);
        EXPECT_EQ(partial_file_name[0], '\0');
        EXPECT_EQ(rest_of_stream(), AFTER);
        if (c.folder_in_the_way)
            EXPECT_TRUE(is_directory(dir + "/" + c.name));
        else
            EXPECT_FALSE(file_exists(dir + "/NEW"));
    }
}

// The last buffered bytes reach the file only at the close: a failure there is
// a write failure, and the partial file goes.
TEST(ExtractEntry, FailedCloseIsAWriteFailure) {
    std::string dir = enter_scratch("full");
    set_switches("y");
    stage_entry("BIG.BIN", std::string(3000, 'b'));
    dos_atexit(exit_cleanup);
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
    rlim_t before = limit.rlim_cur;
    limit.rlim_cur = 2000;  // the captured output stays far below this
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    Captured got = capture(extract_entry);
    limit.rlim_cur = before;
    setrlimit(RLIMIT_FSIZE, &limit);
    EXPECT_EQ(got.exit_status, 1);
    EXPECT_NE(got.out.find("Can't write file!  Disk full?"), std::string::npos) << got.out;
    EXPECT_FALSE(file_exists(dir + "/BIG.BIN"));
}

}  // namespace
