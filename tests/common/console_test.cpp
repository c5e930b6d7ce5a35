// Console dialogue: ratio arithmetic, progress, questions and line input,
// comment filter, fatal errors, tick delay, display program hand-off.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "archive/headers.h"
#include "common/console.h"
#include "common/options.h"
#include "decode/progress.h"
#include "platform/platform.h"
#include "run/run.h"
#include "support/test_support.h"

namespace {

// The console routines are called directly under trapped(), which hands back their printed text
// and exit status, with -1 standing for a normal return. For the dialogue tests, the text to be
// read goes into a scratch file and stdin is reopened on it, so this must happen before the
// question is asked. The routines take their settings from shared globals such as options, run,
// machine and entry, which the tests set up before the call.
void feed_stdin(const std::string& text) {
    std::string path = scratch_dir("in") + "/stdin.txt";
    write_file(path, text);
    // ASSERT_NE works only in a void function and leaves just this helper when it fails; the
    // calling test still goes on.
    ASSERT_NE(freopen(path.c_str(), "r", stdin), nullptr);
}

// Expected values are part * 1000 / whole to the nearest unit: 2 of 3 is 666.67, hence 667. For
// 3,000,000,000 of 4,000,000,000 the product no longer fits 32 bits, yet 750 must come out.
TEST(CompressionRatio, ThousandthsRoundedHalfUpWithWrap) {
    struct Case {
        uint32_t part, whole;
        uint16_t expected;
    } cases[] = {
        {0, 0, 0},
        {7, 0, 0},           // no whole at all
        {7, 1, 0},           // a whole of 1 vanishes in the rounding step
        {1, 2, 500},
        {1000, 1000, 1000},
        {1, 3, 333},
        {2, 3, 667},
        {1, 2000, 1},        // exactly half a thousandth rounds up
        {1000, 10, 34464},   // 100,000 kept modulo 65,536
        {3000000000u, 4000000000u, 750},
        {0xFFFFFFFFu, 0xFFFFFFFFu, 1000},  // the rounding sum overflows
        {0xFFFFFFFFu, 1, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(compression_ratio(c.part, c.whole), c.expected) << c.part << " / " << c.whole;
}

// The field is five characters wide, and five backspaces put the cursor back at its start so that
// the next report overwrites it. A total of 1 shows 0% even when done, because compression_ratio
// gives 0 for a whole of 1.
TEST(ReportProgress, PercentFieldAndSwitches) {
    struct Case {
        uint32_t total, done;
        bool no_indicator;
        const char* expected;
    } cases[] = {
        {200, 100, false, "  50%\b\b\b\b\b"},
        {200, 200, false, " 100%\b\b\b\b\b"},
        {3, 2, false, "  66%\b\b\b\b\b"},   // 667 thousandths, remainder dropped
        {1, 1, false, "   0%\b\b\b\b\b"},
        {0, 0, false, "   0%\b\b\b\b\b"},
        {200, 100, true, ""},
    };
    for (const Case& c : cases) {
        options.i = c.no_indicator;
        progress_total = c.total;
        Trapped t = trapped([&] { report_progress(c.done); });
        EXPECT_EQ(t.out, c.expected) << c.total << " " << c.done;
    }
}

// Leading blanks and case do not matter and a shortened "Ye" is accepted, but a trailing blank or
// extra letters are refused. The last row has six refused lines, the empty and the blank one among
// them, before N answers, hence six prompts.
TEST(AskYesNoQuit, RepliesAndRefusals) {
    struct Case {
        const char* input;
        int status;  // -1: returned
        int result;
        const char* prompts;  // refusals printed before the answer was taken
    } cases[] = {
        {"y\n", -1, 1, ""},
        {"Ye\n", -1, 1, ""},
        {"yes\n", -1, 1, ""},
        {"   YES\n", -1, 1, ""},
        {"n\n", -1, 0, ""},
        {"no\n", -1, 0, ""},
        {"q\n", 1, 0, ""},
        {"quit\n", 1, 0, ""},
        {"yes \nyeah\nok\n\n   \nnope\nN\n", -1, 0,
         "Yes, No, or Quit? Yes, No, or Quit? Yes, No, or Quit? Yes, No, or Quit? "
         "Yes, No, or Quit? Yes, No, or Quit? "},
    };
    for (const Case& c : cases) {
        feed_stdin(c.input);
        int result = -1;
        Trapped t = trapped([&] { result = ask_yes_no_quit(); });
        EXPECT_EQ(t.status, c.status) << c.input;
        // After a quit the call never returns, so result still holds its starting -1 and says
        // nothing about the answer.
        if (c.status < 0) {
            EXPECT_EQ(result, c.result) << c.input;
        }
        // Every line read ends with a carriage return on the console.
        std::string without_cr;
        for (char ch : t.out)
            if (ch != '\r') without_cr += ch;
        EXPECT_EQ(without_cr, c.prompts) << c.input;
    }
}

// Of the 50 x's, 39 fit beside the terminating zero in the 40-byte buffer. The other 11 must be
// read and dropped, or the second call would return them instead of "second".
TEST(LineInput, LongLineIsCutAndItsRestConsumed) {
    std::string long_line(50, 'x');
    feed_stdin(long_line + "\nsecond\n");
    char buffer[40];
    // The filler makes sure that the text and its terminator come from line_input and not from
    // whatever the stack held.
    memset(buffer, '#', sizeof buffer);
    Trapped t = trapped([&] { line_input(buffer, sizeof buffer); });
    EXPECT_EQ(t.status, -1);
    EXPECT_EQ(std::string(buffer), std::string(39, 'x'));
    EXPECT_EQ(t.out, "\r");
    t = trapped([&] { line_input(buffer, sizeof buffer); });
    EXPECT_EQ(std::string(buffer), "second");
}

// The file holds a single line: the first question uses it up and the second meets the end of
// input, which must end the run and not ask forever. With banner_shown set, the expected text is
// the message alone.
TEST(LineInput, EndOfInputAfterOneAnswerIsFatal) {
    feed_stdin("Y\n");
    run.banner_shown = true;
    Trapped first = trapped([] { EXPECT_TRUE(ask_yes_no_quit()); });
    EXPECT_EQ(first.status, -1);
    Trapped second = trapped([] { ask_yes_no_quit(); });
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.out, "\nCan't read file!  Damaged file?\n");
}

// Variant 0 is a raw console under DOS 7, variant 1 a normal console under DOS 2, so either
// condition alone must cause the refusal. A valid answer is waiting in both, which rules out
// missing input as the reason.
TEST(LineInput, RawConsoleAndOldDosRefuseToAsk) {
    for (int variant = 0; variant < 2; ++variant) {
        feed_stdin("y\n");
        machine.raw_console = variant == 0;
        machine.dos_major = variant == 0 ? 7 : 2;
        run.banner_shown = true;
        Trapped t = trapped([] { ask_yes_no_quit(); });
        EXPECT_EQ(t.status, 1) << variant;
        EXPECT_EQ(t.out, "\nCan't accept input in RAW mode.  Try /y switch.\n") << variant;
    }
}

TEST(TextHelpers, UpperCaseAndTrim) {
    struct Case {
        const char* in;
        const char* upper;
        const char* trimmed;
    } cases[] = {
        {"c:\\games", "C:\\GAMES", "c:\\games"},
        {" \t a b \t", " \t A B \t", "a b"},
        {" \t \t", " \t \t", ""},
        {"", "", ""},
        {"\xe4z{", "\xe4Z{", "\xe4z{"},  // only a to z change
    };
    for (const Case& c : cases) {
        // Both helpers change their string in place, so each gets its own copy of the input.
        char a[64], b[64];
        strcpy(a, c.in);
        strcpy(b, c.in);
        upper_case(a);
        trim(b);
        EXPECT_STREQ(a, c.upper);
        EXPECT_STREQ(b, c.trimmed);
    }
}

// Tab, carriage return and line feed pass through, as do 0x7F and the bytes above it; escape and
// 0x01 are replaced. The percent sign must come out as plain text.
TEST(CommentFilter, ControlsBecomeQuestionMarks) {
    Trapped t = trapped([] { comment_filter("\x1b[1mBold\x1b[0m\t100%\r\n\x01\x7f\xe9\xff end"); });
    EXPECT_EQ(t.out, "?[1mBold?[0m\t100%\r\n?\x7f\xe9\xff end");
}

TEST(FatalError, BannerAndArchiveLineOnlyBeforeTheRunShowsThem) {
    run.program_name = "SETUP.EXE";
    strcpy(run.own_program_path, "C:\\TMP\\SETUP.EXE");
    run.banner_shown = false;
    Trapped early = trapped([] { fatal_error("Too many %s", "arguments"); });
    EXPECT_EQ(early.status, 1);
    EXPECT_EQ(early.out, banner_text("SETUP.EXE") + "Processing archive: C:\\TMP\\SETUP.EXE\n\nToo many arguments\n");
    run.banner_shown = true;
    Trapped late = trapped([] { fatal_error("Found %5d error(s)!", 3); });
    EXPECT_EQ(late.out, "\nFound     3 error(s)!\n");
}

TEST(Delay, CountsTickChanges) {
    machine.fake_ticks = true;  // every read moves the count on by one
    for (int seconds : {2, 5}) {
        uint32_t before = bios_peek_dword(0x40, 0x6C);
        delay_seconds(seconds);
        uint32_t after = bios_peek_dword(0x40, 0x6C);
        // Each waited change costs two reads; one more for the reading above.
        uint32_t changes = (after - before - 1) / 2;
        // For 2 seconds at about 18.2 ticks each, 36.4 is cut to 36. Those 36 changes cost 72
        // reads and the closing reading one more, so the count moves by 73 and (73 - 1) / 2 gives
        // 36.
        EXPECT_EQ(changes, seconds == 2 ? 36u : 91u);
    }
}

// A stand-in display program on the search path that records its arguments.
std::string install_display_program() {
    std::string dir = scratch_dir("bin");
    std::string script = dir + "/" + DISPLAY_PROGRAM;
    // The script puts brackets around each argument and a line feed after each call, so a name
    // split at its blanks would show up as several bracket pairs.
    write_file(script, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done >> \"" + dir + "/calls\"\necho >> \"" +
                           dir + "/calls\"\n");
    chmod(script.c_str(), 0755);
    // Put in front of the old path, the scratch directory is searched first, and child processes
    // inherit the setting.
    setenv("PATH", (dir + ":" + getenv("PATH")).c_str(), 1);
    // The script itself creates this file, so its absence means that the program was not run.
    return dir + "/calls";
}

TEST(DisplayHandOff, ArgumentsReachTheProgramUnchangedAndNoPercentIsShown) {
    std::string calls = install_display_program();
    strcpy(run.own_program_path, "C:\\TMP\\SETUP.EXE");
    strcpy(entry.name, "a b;$(touch x) 'q'.txt");
    entry.compressed_size = 77;
    progress_total = 1000;
    run.run_mode = RunMode::extract;
    options.d = true;
    options.i = true;
    Trapped t = trapped([] { report_progress(250); });
    EXPECT_EQ(t.out, "");
    // The order is own path, entry name, total size, bytes done, compressed size left and the mode
    // letter. The name sits in one bracket pair with its $(...) and quotes intact, so no shell has
    // interpreted it.
    EXPECT_EQ(read_text(calls), "[C:\\TMP\\SETUP.EXE][a b;$(touch x) 'q'.txt][1000][250][77][E]\n");
    options.i = false;
    // With the indicator allowed again, the hand-off alone must still keep the percent field off
    // the console.
    t = trapped([] { report_progress(300); });
    EXPECT_EQ(t.out, "");
}

TEST(DisplayHandOff, NeverForTheDisplayProgramItself) {
    std::string calls = install_display_program();
    options.d = true;
    // The name is compared without regard to case, so three spellings are tried; a single match
    // missed would create the calls file.
    for (const char* name : {"ruvuvez.EXE", "RUVUVEZ.exe", "RuVuVeZ.ExE"}) {
        strcpy(entry.name, name);
        trapped([] { report_progress(1); });
    }
    EXPECT_FALSE(file_exists(calls));
}

}  // namespace
