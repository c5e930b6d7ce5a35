// Exit clean-up, break handler, skipping entry data and where the closing
// command runs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "archive/headers.h"
#include "common/console.h"
#include "common/filesys.h"
#include "common/options.h"
#include "extract/extract.h"
#include "listing/listing.h"
#include "platform/platform.h"
#include "run/run.h"
#include "support/test_support.h"

namespace {

TEST(ExitCleanup, ClosesAndRemovesTheHalfWrittenFile) {
    std::string dir = scratch_dir("part");
    std::string host = dir + "/HALF.TXT";
    std::string dos = dos_form(host);
    // Sets up by hand the state of an extraction broken off midway: an open output_file with its
    // DOS name in partial_file_name. Clean-up needs both, one to close and the other to remove.
    output_file = fs_open(dos.c_str(), "wb");
    ASSERT_NE(output_file, nullptr);
    fputs("partial", output_file);
    strcpy(partial_file_name, dos.c_str());
    exit_cleanup();
    EXPECT_EQ(output_file, nullptr);
    EXPECT_FALSE(file_exists(host));
    EXPECT_EQ(partial_file_name[0], 0);

    // A file that was never ours is left alone.
    write_file(dir + "/KEEP.TXT", "keep");
    // The first call cleared both globals, so a repeated clean-up has nothing to close or remove.
    exit_cleanup();
    EXPECT_TRUE(file_exists(dir + "/KEEP.TXT"));
}

TEST(BreakHandler, AnnouncesAndEndsWithStatusOne) {
    Trapped t = trapped([] { break_handler(); });
    EXPECT_EQ(t.out, "\nBreak signaled!\n");
    EXPECT_EQ(t.status, 1);
}

TEST(ReportSkipped, NamesTheStoredEntryAndSeeksPastItsData) {
    std::string path = scratch_dir("skip") + "/data.bin";
    write_file(path, "0123456789");
    run.archive = fopen(path.c_str(), "rb");
    ASSERT_NE(run.archive, nullptr);
    // Reading starts at offset 2, as if something before the data had already been read. Skipping
    // compressed_size, 5 bytes, from there leads to offset 7, where the byte is '7'. A seek
    // counted from the start of the file would give '5'.
    fseek(run.archive, 2, SEEK_SET);
    // The percent signs must come out unchanged, so the name has to be printed as data and never
    // used as a format string.
    strcpy(entry.name, "DIR\\%s%n.TXT");
    entry.compressed_size = 5;
    Trapped t = trapped([] { report_skipped(); });
    EXPECT_EQ(t.out, "Skipped DIR\\%s%n.TXT\n");
    EXPECT_EQ(fgetc(run.archive), '7');
    fclose(run.archive);
}

TEST(RunCommand, ChangesOnlyIntoADriveQualifiedTarget) {
    std::string dir = scratch_dir("cmd");
    ASSERT_EQ(chdir(dir.c_str()), 0);
    ASSERT_EQ(mkdir((dir + "/APP").c_str(), 0755), 0);
    std::string app = dos_form(dir + "/APP");
    // A target is changed into only if it has a drive letter, a closing separator of either kind,
    // and more than the root. Each of the other rows lacks at least one of these, and its command
    // runs in the current directory.
    struct Case {
        std::string target;
        std::string ran_in;  // host folder where the command's file appears
    } cases[] = {
        {app + "\\", dir + "/APP"},
        {app + "/", dir + "/APP"},
        {"APP\\", dir},        // no drive letter
        {app, dir},            // no closing separator
        {"C:\\", dir},         // a bare root is not changed into
        {"", dir},
    };
    int n = 0;
    for (const Case& c : cases) {
        strcpy(options.target_directory, c.target.c_str());
        // A new name per case, ran1, ran2 and so on, keeps a file left by an earlier case from
        // satisfying the check.
        std::string name = "ran" + std::to_string(++n);
        Trapped t = trapped([&] { run_command(("touch " + name).c_str()); });
        // The status is -1 when run_command comes back, against the 1 expected below when a
        // missing directory ends the run.
        EXPECT_EQ(t.status, -1) << c.target;
        EXPECT_TRUE(file_exists(c.ran_in + "/" + name)) << c.target;
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        EXPECT_EQ(std::string(cwd), dir) << c.target;  // the previous directory is back
    }
}

TEST(RunCommand, MissingTargetDirectoryStopsInsteadOfRunningElsewhere) {
    std::string dir = scratch_dir("cmd");
    ASSERT_EQ(chdir(dir.c_str()), 0);
    std::string missing = dos_form(dir + "/GONE");
    strcpy(options.target_directory, (missing + "\\").c_str());
    // With the banner marked as shown, the output is expected to hold the message alone. The
    // message names the directory without the closing separator that the option carries.
    run.banner_shown = true;
    Trapped t = trapped([] { run_command("touch ran"); });
    EXPECT_EQ(t.status, 1);
    EXPECT_EQ(t.out, "\nCan't change to directory " + missing + "\n");
    // The current directory is where the command would have left its file had it been run in spite
    // of the failed change.
    EXPECT_FALSE(file_exists(dir + "/ran"));
}

}  // namespace

// The closing line of a run; listing totals of 2 GiB and more stay positive,
// and past 4 GiB they neither wrap nor lose the ratio.
TEST(PrintTotals, ListingTotalsOrTheEntryCount) {
    // A listing with entries prints the totals and compressed divided by original: 1000 / 3000
    // gives 0.333. Other modes print just the count, even with totals set, and so does an empty
    // listing, which has no original size to divide by. 3000000000 would turn negative as a signed
    // 32-bit number, and 12000000000 would wrap to 3410065408 in an unsigned one. Its eleven
    // digits widen the column rather than being cut.
    struct Case {
        RunMode mode;
        uint32_t count;
        uint64_t original, compressed;
        const char* expected;
    } cases[] = {
        {RunMode::list, 0, 0, 0, "     0 file(s)\n"},
        {RunMode::test, 3, 10, 5, "     3 file(s)\n"},
        {RunMode::list, 2, 3000, 1000, "------------ ---------- ---------- -----\n     2 files       3000       1000 0.333\n"},
        {RunMode::list, 2, 3000000000u, 2500000000u,
         "------------ ---------- ---------- -----\n     2 files 3000000000 2500000000 0.833\n"},
        {RunMode::list, 3, 12000000000u, 4000000000u,
         "------------ ---------- ---------- -----\n     3 files 12000000000 4000000000 0.333\n"},
    };
    for (const Case& c : cases) {
        run.run_mode = c.mode;
        run.entry_count = c.count;
        total_original = c.original;
        total_compressed = c.compressed;
        EXPECT_EQ(trapped([] { sfx::print_totals(); }).out, c.expected) << c.original;
    }
}
