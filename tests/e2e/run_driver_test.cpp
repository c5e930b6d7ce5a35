// The run as a user sees it: help, the lead-in lines and comment, the
// comment's options line, the questions of the run, the closing command,
// the silent mode, the error count and the exit status.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "run/expected_usage.h"
#include "support/test_support.h"

namespace {

// One packed module under test: pack() fills it, and lead() and run_in() read it. The folder is
// the run's current directory too, so the tests look in dir for extracted files and for what the
// closing command writes.
struct Sfx {
    std::string dir;   // where the program lies and runs
    std::string path;
};

// The table tests call this anew for each case, so a file extracted by one case cannot satisfy or
// spoil the existence check of the next. With no entries the archive holds just its main header,
// enough for listings that end in 0 file(s).
Sfx pack(const std::string& comment, const std::vector<PackEntry>& entries = {}) {
    Sfx s;
    s.dir = scratch_dir("run");
    s.path = make_sfx(s.dir + "/SETUP.EXE", write_archive(main_header(comment), entries));
    return s;
}

// Exact output up to the archive comment, built from the real path in DOS form. The name in the
// banner has to match the file name pack() uses, and the date is the one expected of the packed
// archive. Tests append the comment and totals to this text, or compare just a prefix of its
// length.
std::string lead(const Sfx& s) {
    return banner_text("SETUP.EXE") + "Processing archive: " + dos_form(s.path) + "\n" +
           "Archive date      : 2025-03-11 07:33:26\n";
}

ChildResult run_in(const Sfx& s, std::vector<std::string> args, const std::string& input = "") {
    ChildOptions o;
    o.args = std::move(args);
    o.input = input;
    o.cwd = s.dir;
    return run_sfx(s.path, o);
}

// The content is six bytes long, newline included; that 6 returns in the listing totals and in the
// arguments of the display program.
std::vector<PackEntry> one_file() { return {make_stored_entry("A.TXT", bytes_of("alpha\n"))}; }

// The size test must come first: with a tail longer than s the unsigned subtraction would wrap and
// compare would throw out_of_range.
bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(E2eRun, HelpExitsBeforeTheArchiveIsOpened) {
    // A module with nothing behind it: help must not look for an archive.
    std::string dir = scratch_dir("help");
    std::string path = dir + "/SETUP.EXE";
    write_file(path, module_bytes());
    // The execute bit is needed because the file is started as a program.
    chmod(path.c_str(), 0755);
    // Covers both switch characters, both letter cases, and a help letter that follows another
    // letter in the same switch.
    for (const char* arg : {"-?", "/h", "-yH"}) {
        ChildOptions o;
        o.args = {arg};
        ChildResult r = run_sfx(path, o);
        EXPECT_EQ(r.out, banner_text("SETUP.EXE") + EXPECTED_USAGE) << arg;
        EXPECT_EQ(r.status, 0) << arg;
        EXPECT_EQ(r.err, "");
    }
}

TEST(E2eRun, LeadLinesAndCommentWithAndWithoutFilter) {
    // Mixes an escape character, percent signs that look like printf conversions, a tab and two
    // bytes above 0x7F, so one string shows what the filter changes and what it must leave alone.
    const std::string comment = "Welcome \x1b[1m100%\x1b[0m %s %d\tdone\n\xe9\xff\n";
    Sfx s = pack(comment);
    ChildResult filtered = run_in(s, {"-l"});
    // Just the two escape characters turn into question marks; tab, newline and the high bytes
    // pass. The %s and %d come out literally, which would fail if the comment were ever used as a
    // format string.
    EXPECT_EQ(filtered.out, lead(s) + "Welcome ?[1m100%?[0m %s %d\tdone\n\xe9\xff\n" + "     0 file(s)\n");
    EXPECT_EQ(filtered.status, 0);
    // With -a the comment has to arrive byte for byte, escapes included.
    ChildResult raw = run_in(s, {"-a", "-l"});
    EXPECT_EQ(raw.out, lead(s) + comment + "     0 file(s)\n");
    EXPECT_EQ(raw.status, 0);
}

TEST(E2eRun, OwnFileIsTheRealOneHoweverTheProgramWasStarted) {
    // Through links and relative paths the module still reads, and names,
    // the file itself.
    Sfx s = pack("");
    // The links lie in a folder of their own, away from the module, so a program that trusts its
    // start name or current directory would name the wrong path.
    std::string top = scratch_dir("started");
    ASSERT_EQ(symlink(s.path.c_str(), (top + "/LINK.EXE").c_str()), 0);
    ASSERT_EQ(symlink(s.dir.c_str(), (top + "/folder").c_str()), 0);
    struct Start {
        std::string program, cwd;
    };
    const Start starts[] = {
        {top + "/LINK.EXE", ""},
        {"LINK.EXE", top},
        {"./folder/SETUP.EXE", top},
        // ".." after a link is the parent of where the link leads.
        {"folder/../" + s.dir.substr(s.dir.rfind('/') + 1) + "/SETUP.EXE", top},
        {"SETUP.EXE", s.dir},
    };
    for (const Start& start : starts) {
        ChildOptions o;
        o.args = {"-l"};
        o.cwd = start.cwd;
        ChildResult r = run_sfx(start.program, o);
        // The expected text is the same for each start: SETUP.EXE and its real path, even when the
        // program was called LINK.EXE.
        EXPECT_EQ(r.out, lead(s) + "     0 file(s)\n") << start.program;
        EXPECT_EQ(r.status, 0) << start.program;
    }
}

TEST(E2eRun, OptionsLineOnlyWithoutArguments) {
    Sfx s = pack("))-l\nShown text\n", one_file());
    ChildResult bare = run_in(s, {});
    EXPECT_EQ(bare.status, 0);
    // Listing mode from the options line: no question, the line itself hidden.
    EXPECT_EQ(bare.out.find("Continue extraction"), std::string::npos);
    // 11 is the length of "Shown text" with its newline. The comparison therefore fails if the
    // options line is printed ahead of it.
    EXPECT_EQ(bare.out.substr(0, lead(s).size() + 11), lead(s) + "Shown text\n");
    // The entry is stored, so packed and original size are both 6 and the ratio is 1.000.
    EXPECT_TRUE(ends_with(bare.out, "     1 files          6          6 1.000\n")) << bare.out;

    ChildResult with_argument = run_in(s, {"-t"});
    // Given an argument, the module prints the options line as ordinary comment text: 5 bytes for
    // it plus the 11 of the next line make 16. The -l in it has no effect either, as the run ends
    // with the file count of a test, not with listing totals.
    EXPECT_EQ(with_argument.out.substr(0, lead(s).size() + 16), lead(s) + "))-l\nShown text\n");
    EXPECT_TRUE(ends_with(with_argument.out, "     1 file(s)\n")) << with_argument.out;
    EXPECT_EQ(with_argument.status, 0);
}

TEST(E2eRun, FatalEndsOfTheRun) {
    Sfx plain = pack("C\n");
    // The explicit length is needed: built from the bare literal, the string would stop at the
    // first zero byte and hold 2 bytes instead of 8.
    std::string end_only = std::string("\x60\xEA\0\0\0\0\0\0", 8);
    Sfx no_header;
    no_header.dir = scratch_dir("bad");
    no_header.path = make_sfx(no_header.dir + "/SETUP.EXE", bytes_of(end_only));
    std::vector<std::string> too_many = {"-l"};
    // Together with -l this makes 66 arguments, enough to be refused; the test does not pin down
    // the exact limit.
    for (int i = 0; i < 65; ++i) too_many.push_back(std::to_string(i) + ".TXT");
    struct Case {
        const Sfx* sfx;
        std::vector<std::string> args;
        // The whole output, which also fixes how far each run gets: a bad switch stops it before
        // the archive is named, too many arguments after that but before the comment, and the
        // missing password after the comment.
        std::string expected;
    } cases[] = {
        {&plain, {"-yg"}, lead(plain) + "C\n\nPassword missing\n"},
        {&plain, {"-y", "-G"}, lead(plain) + "C\n\nPassword missing\n"},
        // The header search finds the end marker first: nothing was shown yet.
        {&no_header, {"-l"}, banner_text("SETUP.EXE") + "Processing archive: " + dos_form(no_header.path) + "\n" +
                                 "\nBad archive header\n"},
        {&plain, too_many, banner_text("SETUP.EXE") + "Processing archive: " + dos_form(plain.path) + "\n" +
                               "\nToo many arguments\n"},
        {&plain, {"-y", "-lq"}, banner_text("SETUP.EXE") + "Bad switch or command: Q\n\n" + EXPECTED_USAGE},
    };
    for (const Case& c : cases) {
        ChildResult r = run_in(*c.sfx, c.args);
        EXPECT_EQ(r.out, c.expected) << c.args[0];
        EXPECT_EQ(r.status, 1) << c.args[0];
    }
}

TEST(E2eRun, ContinueExtractionQuestion) {
    struct Case {
        std::vector<std::string> args;
        // Cases that expect no question get empty input. An answer that is neither yes nor no,
        // such as maybe, brings no decision, and the YES on the next line is then taken. Refusing
        // with n or q counts as a failed run, status 1.
        std::string input;
        bool asked;
        bool extracted;
        int status;
    } cases[] = {
        {{}, "n\n", true, false, 1},
        {{}, "q\n", true, false, 1},
        {{}, "maybe\nYES\n", true, true, 0},
        {{"-w"}, "", false, true, 0},
        {{"-y"}, "", false, true, 0},
        {{"-t"}, "", false, false, 0},
    };
    for (const Case& c : cases) {
        Sfx s = pack("", one_file());
        ChildResult r = run_in(s, c.args, c.input);
        // The cases without arguments differ in their input alone, so that serves as their label.
        std::string label = c.args.empty() ? c.input : c.args[0];
        EXPECT_EQ(r.out.find("\nContinue extraction? ") != std::string::npos, c.asked) << label << r.out;
        EXPECT_EQ(file_exists(s.dir + "/A.TXT"), c.extracted) << label << r.out;
        EXPECT_EQ(r.status, c.status) << label << r.out;
    }
}

// The table fixes a precedence that does not depend on the order of the letters: l wins over v, t
// and x, v wins over t, and t wins over x and e. For example -xl lists although x comes first, and
// -et tests although e does.
TEST(E2eRun, CommandLettersSettleTheRunMode) {
    const std::string plain = "Filename       Original";
    const std::string verbose = "Pathname/Comment\n";
    struct Case {
        std::vector<std::string> args;
        std::string shows;  // a piece of the output that marks the mode
        // Text of the mode that lost; its absence shows that the run did not do both.
        std::string never;
        bool extracted;
    } cases[] = {
        {{"-lv"}, plain, verbose, false},
        {{"-v", "-l"}, plain, verbose, false},
        {{"-lt"}, plain, "Testing", false},
        {{"-xl"}, plain, "Extracting", false},
        {{"-tv"}, verbose, "Testing", false},
        {{"-tx"}, "Testing A.TXT, ", "Extracting", false},
        {{"-et"}, "Testing A.TXT, ", "Extracting", false},
        {{"-ye"}, "Extracting A.TXT", "Testing", true},
    };
    for (const Case& c : cases) {
        Sfx s = pack("", one_file());
        ChildResult r = run_in(s, c.args);
        std::string label = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
        EXPECT_NE(r.out.find(c.shows), std::string::npos) << label << r.out;
        EXPECT_EQ(r.out.find(c.never), std::string::npos) << label << r.out;
        EXPECT_EQ(file_exists(s.dir + "/A.TXT"), c.extracted) << label;
        EXPECT_EQ(r.status, 0) << label << r.out;
    }
}

TEST(E2eRun, SecuredArchiveRunsLikeAnyOtherAndStillAsksBeforeTheCommand) {
    // Nothing here can vouch for an envelope's signature, so the closing
    // command keeps its question.
    for (const char* skip : {"-y", "-ys"}) {
        PackHeader h = main_header("");
        h.flags |= 0x40;
        h.file_crc = 0x12345;
        Sfx s;
        s.dir = scratch_dir("env");
        s.path = make_sfx(s.dir + "/SETUP.EXE", write_archive(h, one_file()));
        // Both switches already settle the extraction question, so the single y line is left for
        // the closing command.
        ChildResult r = run_in(s, {skip, "-!echo RAN > ran.txt"}, "y\n");
        EXPECT_EQ(read_text(s.dir + "/A.TXT"), "alpha\n") << skip << r.out;
        // The output ends right after the question, with no newline, because the command sends its
        // own text to ran.txt.
        EXPECT_TRUE(ends_with(r.out, "     1 file(s)\n\nOK to execute the command \"echo RAN > ran.txt\"? \r"))
            << skip << r.out;
        EXPECT_TRUE(file_exists(s.dir + "/ran.txt")) << skip;
        EXPECT_EQ(r.status, 0) << skip;
    }
}

TEST(E2eRun, SilentModeNeedsYes) {
    Sfx s = pack("Hello\n", one_file());
    // Silence takes both letters. Without y, as in the -l run below, the lead lines and comment
    // appear as usual.
    ChildResult silent = run_in(s, {"-*y"});
    EXPECT_EQ(silent.out, "");
    EXPECT_EQ(silent.status, 0);
    EXPECT_EQ(read_text(s.dir + "/A.TXT"), "alpha\n");

    ChildResult loud = run_in(s, {"-*", "-l"});
    EXPECT_EQ(loud.out.substr(0, lead(s).size() + 6), lead(s) + "Hello\n");
    EXPECT_EQ(loud.status, 0);
}

TEST(E2eRun, ClosingCommandIsAskedEvenWithYes) {
    struct Case {
        std::string command;
        std::string input;
        std::string shown;
        bool ran;
    } cases[] = {
        {"echo RAN > ran.txt", "n\n", "echo RAN > ran.txt", false},
        {"echo RAN > ran.txt", "y\n", "echo RAN > ran.txt", true},
        // Controls in the command cannot disguise what the question shows.
        {"echo RAN > ran.txt\r\x1b[2Kls", "n\n", "echo RAN > ran.txt??[2Kls", false},
    };
    for (const Case& c : cases) {
        Sfx s = pack("", one_file());
        ChildResult r = run_in(s, {"-y", "-!" + c.command}, c.input);
        EXPECT_TRUE(ends_with(r.out, "     1 file(s)\n\nOK to execute the command \"" + c.shown + "\"? \r")) << r.out;
        EXPECT_EQ(file_exists(s.dir + "/ran.txt"), c.ran) << c.input;
        // Declining the command is not an error: the status stays 0 for n as well as y.
        EXPECT_EQ(r.status, 0);
    }
    // The same from the comment's options line, and a bare ! runs nothing.
    Sfx from_comment = pack("))-y \"-!echo RAN > ran.txt\"\n", one_file());
    ChildResult r = run_in(from_comment, {}, "y\n");
    EXPECT_TRUE(file_exists(from_comment.dir + "/ran.txt")) << r.out;
    Sfx bare = pack("", one_file());
    // Nothing follows the exclamation mark, so the output must end at the file count, with no
    // question after it.
    r = run_in(bare, {"-y!"});
    EXPECT_TRUE(ends_with(r.out, "     1 file(s)\n")) << r.out;
    EXPECT_EQ(r.status, 0);
}

TEST(E2eRun, ClosingCommandRunsInADriveTarget) {
    Sfx s = pack("", one_file());
    std::string dest = s.dir + "/DEST";
    // The target is given in full DOS form. The redirection creates where.txt in whatever
    // directory the command runs in, so both its place and its content tell where that was.
    ChildResult r = run_in(s, {"-y", dos_form(dest) + "\\", "-!pwd > where.txt"}, "y\n");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(read_text(dest + "/A.TXT"), "alpha\n");
    // Stops the test here when the file is missing, before the next line tries to read it.
    ASSERT_TRUE(file_exists(dest + "/where.txt")) << r.out;
    EXPECT_EQ(read_text(dest + "/where.txt"), dest + "\n");

    // Without a drive letter the command stays in the current directory.
    Sfx t = pack("", one_file());
    r = run_in(t, {"-y", "REL\\", "-!pwd > where.txt"}, "y\n");
    EXPECT_EQ(r.status, 0) << r.out;
    // The two results part here: the extracted file goes to REL while the command's output stays
    // beside the module.
    EXPECT_TRUE(file_exists(t.dir + "/REL/A.TXT"));
    EXPECT_TRUE(file_exists(t.dir + "/where.txt"));
}

TEST(E2eRun, CountedErrorsEndWithStatusOneAndNoCommand) {
    for (const char* mode : {"-y", "-t"}) {
        std::vector<PackEntry> entries = one_file();
        // Flipping one bit of the recorded CRC guarantees a mismatch while the data itself stays
        // intact.
        entries[0].header.file_crc ^= 1;
        // A good entry after the bad one shows that the run goes on: 2 files are counted but 1
        // error.
        entries.push_back(make_stored_entry("B.TXT", bytes_of("beta\n")));
        Sfx s = pack("", entries);
        // The waiting y would let the command run if it were asked about, so a missing ran.txt
        // proves that the errors suppressed it.
        ChildResult r = run_in(s, {mode, "-!echo RAN > ran.txt"}, "y\n");
        EXPECT_TRUE(ends_with(r.out, "     2 file(s)\n\nFound     1 error(s)!\n")) << r.out;
        EXPECT_EQ(r.out.find("OK to execute"), std::string::npos);
        EXPECT_FALSE(file_exists(s.dir + "/ran.txt"));
        EXPECT_EQ(r.status, 1) << mode;
    }
}

TEST(E2eRun, InstallDirectoryQuestions) {
    struct Case {
        std::vector<std::string> args;
        // Blanks and tabs around a typed name are dropped, so "  games \t" yields GAMES. An empty
        // line means the current directory. After n to the proposed folder, the next line is taken
        // as the name to use instead.
        std::string input;
        std::string where;  // folder of the extracted file below the run's folder
    } cases[] = {
        {{"-yb"}, "  games \t\n", "GAMES"},
        {{"-ybj"}, "games\n", "games"},  // long names keep the case as typed
        {{"-yb"}, "\n", ""},
        {{"-yb", "KEEP\\"}, "y\n", "KEEP"},
        {{"-yb", "KEEP\\"}, "n\nother\n", "OTHER"},
    };
    for (const Case& c : cases) {
        Sfx s = pack("", one_file());
        ChildResult r = run_in(s, c.args, c.input);
        std::string file = s.dir + "/" + (c.where.empty() ? "" : c.where + "/") + "A.TXT";
        EXPECT_TRUE(file_exists(file)) << c.input << r.out;
        // Two arguments mean that a folder was given, which is offered for confirmation; otherwise
        // the module asks for a name.
        EXPECT_NE(r.out.find(c.args.size() > 1 ? "\nOK to install to directory KEEP\\ ? "
                                               : "\nEnter the install directory (blank = current): "),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(r.status, 0) << r.out;
    }
}

TEST(E2eRun, DisplayProgramGetsStartAndEndCalls) {
    std::string bin = scratch_dir("bin");
    std::string calls = bin + "/calls";
    write_file(bin + "/ruvuvez.EXE",
               "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done >> \"" + calls + "\"\necho >> \"" + calls + "\"\n");
    chmod((bin + "/ruvuvez.EXE").c_str(), 0755);
    // Put in front of the existing search path, so the script is found first while sh and the
    // usual tools stay reachable.
    setenv("PATH", (bin + ":" + getenv("PATH")).c_str(), 1);

    Sfx s = pack("", one_file());
    ChildResult r = run_in(s, {"-yd"});
    EXPECT_EQ(r.status, 0) << r.out;
    // No percent sign may appear in the module's own output while the display program is in use.
    EXPECT_EQ(r.out.find('%'), std::string::npos) << r.out;
    std::string log = read_text(calls);
    std::string archive = dos_form(s.path);
    archive = std::string(1, '[').append(archive).append("]");
    // Compares the first call alone. If the log has no newline, npos + 1 wraps to 0 and the empty
    // prefix fails the comparison.
    EXPECT_EQ(log.substr(0, log.find('\n') + 1), archive + "[+][0][0][0][+]\n");
    EXPECT_NE(log.find(archive + "[A.TXT][6][6][0][E]\n"), std::string::npos) << log;
    // The closing call has to be the last line of the log, after the calls made for the file.
    EXPECT_TRUE(ends_with(log, archive + "[A.TXT][6][0][0][-]\n")) << log;
}

TEST(E2eRun, BreakDuringExtractionLeavesNoPartialFile) {
    // A slow display program holds the extraction between blocks; the break
    // is sent once the file is open (its data waits in the output buffer).
    std::string bin = scratch_dir("slow");
    write_file(bin + "/ruvuvez.EXE", "#!/bin/sh\nsleep 0.3\n");
    chmod((bin + "/ruvuvez.EXE").c_str(), 0755);
    setenv("PATH", (bin + ":" + getenv("PATH")).c_str(), 1);

    // 8 times 26624 is 212992 bytes, large enough to keep the extraction busy over several blocks.
    Bytes big(8 * 26624, 'x');
    Sfx s = pack("", {make_stored_entry("BIG.DAT", big)});
    ChildOptions o;
    o.args = {"-yd"};
    o.cwd = s.dir;
    // Both conditions are needed: the word Extracting alone could appear before the output file is
    // open, and a break at that moment would leave no partial file to remove.
    o.interrupt_when = [&](const ChildResult& so_far, int pid) {
        return so_far.out.find("Extracting") != std::string::npos && writes_below(pid, s.dir, 0);
    };
    ChildResult r = run_sfx(s.path, o);
    EXPECT_TRUE(ends_with(r.out, "\nBreak signaled!\n")) << r.out;
    // Confirms that the break came during extraction; otherwise the missing file below would prove
    // nothing.
    EXPECT_NE(r.out.find("Extracting"), std::string::npos) << r.out;
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(file_exists(s.dir + "/BIG.DAT"));
}

}  // namespace
