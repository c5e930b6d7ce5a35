// Standard output to a plain file is buffered past the progress reports; it
// must still come out byte for byte as on a pipe, in order with questions and
// with what a closing command prints. And what the run keeps about names and
// attributes between entries must not leak from one entry into the next.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

// Builds self-extractors from stored entries that share one time stamp, runs them, and checks what
// reaches standard output and the disk. The first test runs each command twice, through run_sfx
// and through run_into_file, and compares the two results. The second extracts entries with
// alternating attributes and reads back mode, time and extended attribute for each. The stamp is
// even because DOS times count in steps of two seconds, so an odd value could not come back
// unchanged.
constexpr int64_t WHEN = 1705000000;  // even seconds

// DOS stamps carry no time zone, so the zone is set to UTC before WHEN is packed. The setting
// stays in force for the rest of the test process.
PackEntry entry(const std::string& name, const std::string& content, uint8_t type, uint16_t attributes) {
    setenv("TZ", "UTC", 1);
    tzset();
    PackEntry e = make_stored_entry(name, bytes_of(content));
    e.header.host_os = 0;
    e.header.file_type = type;
    e.header.stamp = pack_dos_stamp(WHEN);
    e.header.attributes = attributes;
    return e;
}

// The module with stdout sent to a plain file by the shell.
ChildResult run_into_file(const std::string& sfx, ChildOptions o, const std::string& file) {
    // The shell takes the word after the script as $0 and the rest as $@, and the quotes keep an
    // argument with blanks, such as the closing command, in one piece. With exec the module
    // replaces the shell, so the status is its own and it reads the given input directly.
    std::vector<std::string> args = {"-c", "exec \"$0\" \"$@\" > \"$OUT_FILE\"", sfx};
    args.insert(args.end(), o.args.begin(), o.args.end());
    o.args = args;
    setenv("OUT_FILE", file.c_str(), 1);
    ChildResult r = run_child("/bin/sh", o);
    unsetenv("OUT_FILE");
    // The redirection leaves the pipe without the module's output, so the file's text takes its
    // place and callers can compare both kinds of run alike.
    r.out = read_text(file);
    return r;
}

TEST(E2eOutput, PlainFileGetsTheSameBytesAsAPipe) {
    std::vector<PackEntry> entries;
    // Forty files of 200 to 239 bytes give a long run of progress reports, and the last entry adds
    // a text file in a subdirectory.
    for (int i = 0; i < 40; i++) {
        std::string name = "F";
        name += std::to_string(i);
        name += ".TXT";
        entries.push_back(entry(name, std::string(size_t(200 + i), 'x'), 0, 0x20));
    }
    entries.push_back(entry("SUB\\LAST.TXT", "last\n", 1, 0x20));
    std::string sfx = make_sfx(scratch_dir("sfx") + "/out.exe", write_archive(main_header("A comment.\n"), entries));

    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string input;
        bool extracted_before;  // the files are there already: questions
    };
    const std::vector<Case> cases = {
        {"fresh, closing command", {"-y", "-!echo closing command speaks"}, "", false},
        {"overwrite questions", {"-!echo after the questions"}, "y\nn\nyes\nq\n", true},
        {"list", {"-v"}, "", false},
        {"test", {"-t"}, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ChildOptions o;
        o.args = c.args;
        o.input = c.input;
        o.cwd = scratch_dir("pipe");
        if (c.extracted_before) run_sfx(sfx, ChildOptions{{"-y"}, "", false, "UTC", o.cwd});
        ChildResult piped = run_sfx(sfx, o);

        // The second run gets its own directory, prepared in the same way, so that files left by
        // the piped run cannot change its questions. The log goes to a third one, apart from the
        // extracted files.
        o.cwd = scratch_dir("file");
        if (c.extracted_before) run_sfx(sfx, ChildOptions{{"-y"}, "", false, "UTC", o.cwd});
        ChildResult filed = run_into_file(sfx, o, scratch_dir("log") + "/out.txt");
        EXPECT_EQ(filed.status, piped.status);
        EXPECT_EQ(filed.out, piped.out);
        // Two runs that both print next to nothing would also be equal; the minimum length rules
        // that out.
        EXPECT_GT(piped.out.size(), 300u);
    }
}

// Support depends on the file system, so the probe is made in the very directory the test extracts
// into, and is removed again.
bool keeps_user_attributes(const std::string& dir) {
    std::string probe = dir + "/probe";
    write_file(probe, "");
    uint8_t v = 2;
    bool ok = setxattr(probe.c_str(), "user.dos_attributes", &v, 1, 0) == 0;
    unlink(probe.c_str());
    return ok;
}

// A missing attribute and one longer than a byte both give -1, whereas a stored zero gives 0.
int kept_attributes(const std::string& path) {
    uint8_t v = 0;
    return getxattr(path.c_str(), "user.dos_attributes", &v, 1) == 1 ? v : -1;
}

TEST(E2eOutput, AttributesOfEachEntryAreItsOwn) {
    std::string out = scratch_dir("attr");
    if (!keeps_user_attributes(out)) GTEST_SKIP() << "no user extended attributes here";
    // Plain entries follow hidden, system and read-only ones, so a value carried over from the
    // entry before would show up on them.
    std::vector<PackEntry> entries = {
        entry("PLAIN1.TXT", "a", 0, 0x20),
        entry("HIDDEN.TXT", "b", 0, 0x22),
        entry("PLAIN2.TXT", "c", 0, 0x20),
        entry("SYSRO.TXT", "d", 0, 0x25),
        entry("PLAIN3.TXT", "e", 0, 0x20),
        entry("DIR", "", 3, 0x12),
        entry("DIR\\IN1.TXT", "f", 0, 0x20),
        entry("DIR\\IN2.TXT", "g", 0, 0x02),
        entry("DIR\\IN3.TXT", "h", 0, 0x20),
    };
    std::string sfx = make_sfx(scratch_dir("sfx") + "/attr.exe", write_archive(main_header(), entries));
    ChildOptions o;
    o.args = {"-y"};
    o.cwd = out;
    ChildResult r = run_sfx(sfx, o);
    ASSERT_EQ(r.status, 0) << r.out;

    struct Want {
        const char* name;
        int kept;  // -1: nothing kept (the plain attributes)
        bool writable;
    };
    // The read-only bit becomes the file mode and is not kept: 0x25 leaves 0x24 and no write
    // permission. The directory bit is dropped likewise, so 0x12 leaves 0x02, and a bare 0x20
    // keeps nothing.
    const Want wants[] = {
        {"PLAIN1.TXT", -1, true}, {"HIDDEN.TXT", 0x22, true}, {"PLAIN2.TXT", -1, true},
        {"SYSRO.TXT", 0x24, false}, {"PLAIN3.TXT", -1, true},   {"DIR", 0x02, true},
        {"DIR/IN1.TXT", -1, true},  {"DIR/IN2.TXT", 0x02, true}, {"DIR/IN3.TXT", -1, true},
    };
    for (const Want& w : wants) {
        SCOPED_TRACE(w.name);
        std::string path = out + "/" + w.name;
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(kept_attributes(path), w.kept);
        EXPECT_EQ((st.st_mode & 0200) != 0, w.writable);
        // Creating files inside a directory changes its modification time, so the stamp is
        // compared for files alone.
        if (!S_ISDIR(st.st_mode)) {
            EXPECT_EQ(int64_t(st.st_mtime), WHEN);
        }
    }
}

}  // namespace
