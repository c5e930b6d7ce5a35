// Break, exit handlers, programs and the host's time conversions.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/platform.h"
#include "support/test_support.h"
#include "fresh_machine.h"

namespace {

using Break = FreshMachine;
using BreakDeathTest = FreshMachine;
using Exit = FreshMachine;
using ExitDeathTest = FreshMachine;
using Programs = FreshMachine;
using HostTime = FreshMachine;

// The handlers take no arguments and return nothing, so what ran is recorded in these globals. A
// test that needs a fresh count or an empty string sets it back itself before the next step.
int breaks = 0;
void count_break() { breaks++; }

std::string exit_order;
void first_handler() { exit_order += "1"; }
void second_handler() { exit_order += "2"; }
// Ends the program from inside a handler, with a status different from the one the outer dos_exit
// was given, so a test can tell which of the two wins.
void exiting_handler() {
    exit_order += "x";
    dos_exit(7);
}

}  // namespace

TEST_F(Break, SignalRunsHandlerAtNextServiceCall) {
    dos_set_break_handler(count_break);
    // Each of the four signals has to act as a break. Function 19h only asks for the current
    // drive, so the count shows nothing but the break check made on the way in. The second call
    // raises nothing new and must leave the count at 1: a break is used up once handled.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        breaks = 0;
        raise(sig);
        EXPECT_EQ(0, breaks);  // nothing runs inside the signal
        DosRegisters r;
        r.ax = 0x1900;
        dos_int21(r);
        EXPECT_EQ(1, breaks);
        dos_int21(r);
        EXPECT_EQ(1, breaks);
    }
    // Console reads and stream opens check too.
    breaks = 0;
    // The count is not reset between the two halves: the open brings it to 1 and the console read
    // to 2.
    raise(SIGINT);
    FILE* f = dos_fopen("NUL", "rb");
    if (f) fclose(f);
    EXPECT_EQ(1, breaks);
    raise(SIGINT);
    // The real stdin is put back afterwards, since the stream is shared by the whole process and
    // later tests may read it.
    FILE* saved = stdin;
    stdin = fopen("/dev/null", "r");
    EXPECT_EQ(EOF, dos_console_getc());
    fclose(stdin);
    stdin = saved;
    EXPECT_EQ(2, breaks);
}

TEST_F(Break, ConsoleReadDropsCarriageReturns) {
    std::string d = scratch_dir("con");
    write_file(d + "/in", "y\r\nno\r\n");
    FILE* saved = stdin;
    stdin = fopen((d + "/in").c_str(), "r");
    std::string got;
    for (int c; (c = dos_console_getc()) != EOF;) got += char(c);
    fclose(stdin);
    stdin = saved;
    EXPECT_EQ("y\nno\n", got);
}

// The block runs in a child process. Its exit(0) is reached only if dos_check_break returns, and
// an ordinary exit does not satisfy KilledBySignal, so a count_break handler still in place would
// fail the test.
TEST_F(BreakDeathTest, DefaultRestoredEndsTheProcess) {
    EXPECT_EXIT(
        {
            dos_set_break_handler(count_break);
            dos_restore_break_default();
            raise(SIGINT);
            dos_check_break();
            exit(0);
        },
        testing::KilledBySignal(SIGINT), "");
}

TEST_F(Exit, TrapRunsHandlersLastFirstAndOnce) {
    // With the trap set, dos_exit throws DosExitTrap carrying the status instead of ending the
    // process, which lets the test look at the order afterwards.
    machine.trap_exit = true;
    dos_atexit(first_handler);
    dos_atexit(second_handler);
    try {
        dos_exit(3);
        FAIL() << "no trap";
    } catch (const DosExitTrap& t) {
        EXPECT_EQ(3, t.status);
    }
    EXPECT_EQ("21", exit_order);
    // The handlers are used up by the first exit, so this one still throws but adds nothing to
    // "21".
    EXPECT_THROW(dos_exit(1), DosExitTrap);
    EXPECT_EQ("21", exit_order);

    // A handler that ends the program itself does not stop the others.
    exit_order.clear();
    dos_atexit(first_handler);
    // Registered last, this one runs first: it adds "x" and calls dos_exit(7). The handler still
    // waiting then adds "1", and 7 replaces the outer status 1.
    dos_atexit(exiting_handler);
    try {
        dos_exit(1);
    } catch (const DosExitTrap& t) {
        EXPECT_EQ(7, t.status);
    }
    EXPECT_EQ("x1", exit_order);
}

TEST_F(ExitDeathTest, HandlersRunOnRealExit) {
    // Outside the scratch folders, which the child's own exit removes.
    static std::string marker;
    // The child's memory is lost to the parent, so the handler proves it ran by writing a file.
    // The name is kept in a static because the lambda captures nothing.
    char name[] = "/tmp/vaveza-exit-XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    marker = name;
    EXPECT_EXIT(
        {
            dos_atexit([] { write_file(marker, "yes"); });
            dos_exit(4);
        },
        testing::ExitedWithCode(4), "");
    EXPECT_EQ("yes", read_text(marker));
    unlink(marker.c_str());
}

// Statuses are plain exit codes, not the shifted value that system() returns, where 3 would read
// as 768. A program that cannot be started gives -1, which no exit code can equal.
TEST_F(Programs, CommandAndProgramStatus) {
    EXPECT_EQ(0, dos_run_command("true"));
    EXPECT_EQ(3, dos_run_command("exit 3"));
    const char* prog[] = {"sh", "-c", "exit 5", nullptr};
    EXPECT_EQ(5, dos_run_program(prog));
    const char* missing[] = {"no-such-program-here", nullptr};
    EXPECT_EQ(-1, dos_run_program(missing));
}

TEST_F(Programs, ArgumentsReachTheProgramUnchanged) {
    std::string d = scratch_dir("args");
    // Names out of an archive must not be read by a shell.
    std::string name = d + "/a;b $(echo x) `id` & c";
    // A shell would end the touch command at the semicolon and create "a", which the last check
    // would find. Passed as a single argument, the whole name becomes one file.
    const char* argv[] = {"touch", name.c_str(), nullptr};
    EXPECT_EQ(0, dos_run_program(argv));
    EXPECT_TRUE(file_exists(name));
    EXPECT_FALSE(file_exists(d + "/a"));
}

TEST_F(Programs, OutputOrderKept) {
    // Text left over in the buffer must go out before the capture starts, or it would be counted
    // as captured. Inside the capture, "before " may still sit in stdout's buffer while the child
    // writes straight to the descriptor, so dos_run_command has to flush first to keep the order.
    fflush(stdout);
    StdoutCapture captured;
    printf("before ");
    dos_run_command("printf child");
    printf(" after");
    fflush(stdout);
    EXPECT_EQ("before child after", captured.text());
}

TEST_F(HostTime, LocalTimeFollowsTz) {
    // The rule puts the zone five hours behind UTC, and four from the second Sunday in March to
    // the first in November. June is in daylight time, so 16:34 UTC becomes 12:34 with tm_isdst 1.
    // tm_year counts from 1900, hence 120.
    setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
    tzset();
    struct tm tm;
    ASSERT_TRUE(dos_local_time(1592238896, &tm));  // 2020-06-15 16:34:56 UTC
    EXPECT_EQ(12, tm.tm_hour);
    EXPECT_EQ(1, tm.tm_isdst);
    ASSERT_TRUE(dos_utc_time(1592238896, &tm));
    EXPECT_EQ(16, tm.tm_hour);
    EXPECT_EQ(120, tm.tm_year);
}
