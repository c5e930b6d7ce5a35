/*
 * Checks helpers of the packer at their edges: which names the output may take, how it is written,
 * how progress and messages are worded, and how times become archive stamps. The output tests work
 * on real files, each in a ScratchFolder of its own name. A failing helper explains itself in
 * text, and the tests compare that text whole, so a reworded message has to be changed here too.
 * FIFOs, links and setenv are used outside Windows only.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "pack/messages.h"
#include "pack/output.h"
#include "pack/progress.h"
#include "pack/stamps.h"
#include "scratch_folder.h"

using namespace vaveza::pack;

namespace fs = std::filesystem;

namespace {

TEST(PackOutput, OnlyARegularFileOrANewNameMayBeTheOutput) {
    ScratchFolder f("output-kinds");
    fs::create_directory(f.root / "dir");
    f.file("old.exe", "old");
    EXPECT_EQ(output_problem(f.path("new.exe")), "");
    EXPECT_EQ(output_problem(f.path("old.exe")), "");
    EXPECT_EQ(output_problem(f.path("dir")), "-o " + f.path("dir") + " is a folder");
#ifndef _WIN32
    ASSERT_EQ(mkfifo(f.path("fifo").c_str(), 0600), 0);
    EXPECT_EQ(output_problem(f.path("fifo")),
              "-o " + f.path("fifo") + " is a FIFO; the output must be a regular file (-o - writes to standard output)");
    fs::create_directory_symlink(f.root / "dir", f.root / "to-dir");
    EXPECT_EQ(output_problem(f.path("to-dir")), "-o " + f.path("to-dir") + " is a link to a folder");
    fs::create_symlink(f.root / "nowhere", f.root / "dangling");
    EXPECT_EQ(output_problem(f.path("dangling")), "");  // replaced as a link
#endif
}

TEST(PackOutput, TheOutputMustNotReplaceAnInput) {
    ScratchFolder f("output-inputs");
    f.file("a.txt", "a");
    // Only the path on disk and the name are filled in; the rest of the Source keeps its defaults.
    std::vector<Source> found(1);
    found[0].disk_path = f.path("a.txt");
    found[0].name = "a.txt";
    std::string why;
    EXPECT_TRUE(check_output_against(f.path("b.exe"), found, why));
    EXPECT_FALSE(check_output_against(f.path("a.txt"), found, why));
    EXPECT_EQ(why, "-o " + f.path("a.txt") + " names one of the inputs (" + f.path("a.txt") +
                       "), which the program would replace; write it outside the inputs");
}

TEST(PackOutput, WrittenBesideAndRenamedOverTheOutput) {
    ScratchFolder f("output-write");
    f.file("kit.exe", "the old program");
    StreamOutput out;
    std::string why;
    ASSERT_TRUE(open_output(f.path("kit.exe"), out, why)) << why;
    const std::string data = "new";
    ASSERT_TRUE(stream_write(out, reinterpret_cast<const uint8_t*>(data.data()), data.size(), why)) << why;
    // Until it is finished the old file is whole.
    {
        // The inner scope closes this reader before finish_output, as Windows does not let a file
        // that is open this way be replaced.
        std::ifstream before(f.root / "kit.exe");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(before), {}), "the old program");
    }
    ASSERT_TRUE(finish_output(out, f.path("kit.exe"), why)) << why;
    std::ifstream after(f.root / "kit.exe");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(after), {}), "new");
    // One entry left in the folder means that nothing written beside kit.exe stays behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(f.root), fs::directory_iterator()), 1);
}

TEST(PackProgress, TheLineFitsTheRoomDroppingWhatFitsLeast) {
    // Units step by 1000, not 1024: 1500 bytes are 1.5 KB, and below 1000 there is no decimal.
    EXPECT_EQ(size_text(999), "999 B");
    EXPECT_EQ(size_text(1500), "1.5 KB");
    EXPECT_EQ(size_text(12.3e6), "12.3 MB");
    // 1 MB of 4 MB in 2 s: 500 KB/s, 6 s left.
    struct Case {
        // Room in characters. The whole line takes 39, so at 30 the rate goes first (27 left), at
        // 20 the time left goes too (16), and at 4 even the size is cut.
        size_t room;
        const char* line;
    } cases[] = {
        {79, "1.0 MB of 4.0 MB, 500.0 KB/s, 0:06 left"},
        {30, "1.0 MB of 4.0 MB, 0:06 left"},
        {20, "1.0 MB of 4.0 MB"},
        {10, "1.0 MB"},
        {4, "1.0 "},
    };
    for (const Case& c : cases) EXPECT_EQ(progress_text(1000000, 4000000, 2.0, c.room), c.line) << c.room;
    // With no time passed and nothing done there is no rate to divide by: it shows as 0 and the
    // time left is omitted.
    EXPECT_EQ(progress_text(0, 4000000, 0.0, 79), "0 B of 4.0 MB, 0 B/s");
}

TEST(PackMessages, ControlCharactersAreShownAsQuestionMarks) {
    struct Case {
        const char* text;
        const char* shown;
    } cases[] = {
        {"plain", "plain"},     {"a\nb\tc", "a?b?c"},       {"\x1b[31mred", "?[31mred"},
        {"del\x7f", "del?"},    {"c1 \xc2\x9b x", "c1 ? x"}, {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
        {"nbsp\xc2\xa0", "nbsp\xc2\xa0"},
    };
    // The C1 control U+009B is two bytes in UTF-8 yet gives one question mark; U+00A0, the first
    // character after that range, stays.
    for (const Case& c : cases) EXPECT_EQ(printable(c.text), c.shown) << c.text;
}

TEST(PackStamps, TimesADosStampCannotHoldArePinnedToItsEnds) {
    // The high half is the date, year since 1980 << 9 | month << 5 | day, so 1 January 1980 is
    // 0x0021. Seconds are stored halved, hence 58 as the last one below.
    EXPECT_EQ(dos_stamp_of(0), 0x00210000u);             // 1970: 1980-01-01 00:00:00
    EXPECT_EQ(dos_stamp_of(7000000000LL), 0xFF9FBF7Du);  // 2191: 2107-12-31 23:59:58
    const uint32_t mid = dos_stamp_of(1700000000);       // 2023
    // The moment lies in mid-November, so the year is the same in every time zone.
    EXPECT_EQ(mid >> 25, 2023u - 1980u);
}

#ifndef _WIN32
TEST(PackStamps, SourceDateEpochIsTheArchiveTimeOrAnError) {
    const char* before = getenv("SOURCE_DATE_EPOCH");
    // Copied because setenv may invalidate what getenv returned; from here on `before` only tells
    // whether the variable was set.
    const std::string kept = before ? before : "";
    int64_t t = 0;
    std::string why;
    setenv("SOURCE_DATE_EPOCH", "1700000000", 1);
    EXPECT_TRUE(archive_time(t, why));
    EXPECT_EQ(t, 1700000000);
    // A sign, a trailing letter, and twenty digits, more than 64 bits can hold.
    for (const char* bad : {"-1", "12x", "99999999999999999999"}) {
        setenv("SOURCE_DATE_EPOCH", bad, 1);
        EXPECT_FALSE(archive_time(t, why)) << bad;
        EXPECT_EQ(why, std::string("SOURCE_DATE_EPOCH must be a number of seconds since 1970, not '") + bad + "'");
    }
    // Later tests in the process share the environment. The checks above are EXPECTs, so a failure
    // still gets here, and an unset variable is unset again rather than left empty.
    if (before) setenv("SOURCE_DATE_EPOCH", kept.c_str(), 1);
    else unsetenv("SOURCE_DATE_EPOCH");
}
#endif

}  // namespace
