// Streams by DOS name: text and binary modes, devices, DOS open rules.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/host.h"
#include "platform/platform.h"
#include "support/test_support.h"
#include "fresh_machine.h"

namespace {

class Streams : public FreshMachine {
protected:
    void SetUp() override {
        FreshMachine::SetUp();
        dir = scratch_dir("streams");
        ASSERT_EQ(0, chdir(dir.c_str()));
    }
    std::string dir;
};

void put(const char* name, const char* mode, const std::string& text) {
    FILE* f = dos_fopen(name, mode);
    ASSERT_NE(nullptr, f) << name << " " << mode;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

size_t open_descriptors() {
    size_t n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return 0;
    while (readdir(d)) n++;
    closedir(d);
    return n;
}

// INT 21h with a name at DS:DX.
DosRegisters call_with_name(uint16_t ax, char* name) {
    DosRegisters r;
    r.ax = ax;
    r.ds = name;
    r.dx = 0;
    dos_int21(r);
    return r;
}

}  // namespace

// A file a run makes keeps its descriptor past its stream's close, for the
// open that sets its stamp: that stream starts at the file's beginning and
// reads, writes, seeks and takes a stamp like any other, and in the end
// nothing is left open or closed twice.
TEST_F(Streams, FilesARunMakesOpenAgainAtTheirStart) {
    size_t before = open_descriptors();
    host_start_run();
    struct Case {
        const char* name;
        const char* mode;
        std::string written, stored;
    } cases[] = {
        {"NEW.BIN", "wb", "abcdef", "abcdef"},
        {"NEW.TXT", "w", "ab\ncd", "ab\r\ncd"},
    };
    const uint16_t date = uint16_t((40 << 9) | (6 << 5) | 15), time_word = uint16_t((12 << 11) | (34 << 5));
    for (const Case& c : cases) {
        put(c.name, c.mode, c.written);
        FILE* f = dos_fopen(c.name, "rb+");
        ASSERT_NE(nullptr, f) << c.name;
        EXPECT_EQ('a', dos_getc(f)) << c.name;
        ASSERT_EQ(0, dos_fseek(f, 1, SEEK_SET));
        fputc('X', f);
        ASSERT_EQ(0, dos_fseek(f, 0, SEEK_END));
        EXPECT_EQ(int64_t(c.stored.size()), dos_ftell(f)) << c.name;
        DosRegisters r;
        r.ax = 0x5701;
        r.bx = uint16_t(dos_file_handle(f));
        r.cx = time_word;
        r.dx = date;
        dos_int21(r);
        EXPECT_EQ(0, r.carry) << c.name;
        EXPECT_EQ(0, fclose(f)) << c.name;
        std::string want = c.stored;
        want[1] = 'X';
        EXPECT_EQ(want, read_text(dir + "/" + c.name)) << c.name;
        f = dos_fopen(c.name, "rb");
        ASSERT_NE(nullptr, f);
        r = DosRegisters();
        r.ax = 0x5700;
        r.bx = uint16_t(dos_file_handle(f));
        dos_int21(r);
        EXPECT_EQ(0, r.carry);
        EXPECT_EQ(date, r.dx) << c.name;
        EXPECT_EQ(time_word, r.cx) << c.name;
        fclose(f);
    }
    // Removed while its stream is still open: the stream's close closes it.
    FILE* f = dos_fopen("GONE.BIN", "wb");
    ASSERT_NE(nullptr, f);
    fputs("x", f);
    char gone[] = "GONE.BIN";
    EXPECT_EQ(0, call_with_name(0x4100, gone).carry);
    EXPECT_EQ(0, fclose(f));
    put("NEXT.BIN", "wb", "next");
    EXPECT_EQ("next", read_text(dir + "/NEXT.BIN"));
    host_reset();
    EXPECT_EQ(before, open_descriptors());
}

TEST_F(Streams, TextModeWritesCrLf) {
    struct Case {
        const char* mode;
        std::string written;
    } cases[] = {
        {"w", "a\nb\n\n"},
        {"wt", "a\nb\n\n"},
        {"wb", "a\nb\n\n"},
    };
    for (const Case& c : cases) {
        put("OUT.TXT", c.mode, "a\nb\n\n");
        std::string want = std::string(c.mode) == "wb" ? "a\nb\n\n" : "a\r\nb\r\n\r\n";
        EXPECT_EQ(want, read_text(dir + "/OUT.TXT")) << c.mode;
    }
    // Longer than any internal buffer, all line feeds.
    std::string many(20000, '\n');
    put("out.txt", "w", many);
    std::string expected;
    for (int i = 0; i < 20000; i++) expected += "\r\n";
    EXPECT_EQ(expected, read_text(dir + "/OUT.TXT"));

    put("out.txt", "a", "c\n");
    EXPECT_EQ(expected + "c\r\n", read_text(dir + "/OUT.TXT"));
}

TEST_F(Streams, ReadsAndHandles) {
    write_file(dir + "/Data.Bin", std::string("\x00\xff\r\n", 4));
    FILE* f = dos_fopen("DATA.BIN", "rb");
    ASSERT_NE(nullptr, f);
    std::string got;
    for (int c; (c = dos_getc(f)) != EOF;) got += char(c);
    EXPECT_EQ(std::string("\x00\xff\r\n", 4), got);
    EXPECT_GE(dos_file_handle(f), 0);
    fclose(f);

    // A text stream has no host descriptor of its own; its handle still
    // serves the handle services.
    FILE* t = dos_fopen("text.txt", "w");
    ASSERT_NE(nullptr, t);
    DosRegisters r;
    r.ax = 0x5700;
    r.bx = uint16_t(dos_file_handle(t));
    dos_int21(r);
    EXPECT_EQ(0, r.carry);
    fclose(t);
}

TEST_F(Streams, DosOpenRules) {
    write_file(dir + "/ro.txt", "keep");
    chmod((dir + "/ro.txt").c_str(), 0444);
    mkdir((dir + "/Sub").c_str(), 0777);
    struct Case {
        const char* name;
        const char* mode;
        int error;
    } cases[] = {
        {"missing.txt", "rb", ENOENT},
        {"nodir\\x.txt", "wb", ENOENT},
        {"D:\\x.txt", "rb", ENOENT},
        {"RO.TXT", "wb", EACCES},  // also when the host user could
        {"ro.txt", "rb+", EACCES},
        {"ro.txt", "w", EACCES},
        {"sub", "rb", EACCES},
    };
    for (const Case& c : cases) {
        errno = 0;
        FILE* f = dos_fopen(c.name, c.mode);
        EXPECT_EQ(nullptr, f) << c.name << " " << c.mode;
        if (f) fclose(f);
        EXPECT_EQ(c.error, errno) << c.name << " " << c.mode;
    }
    EXPECT_EQ("keep", read_text(dir + "/ro.txt"));
    FILE* f = dos_fopen("ro.txt", "rb");
    EXPECT_NE(nullptr, f);
    if (f) fclose(f);
}

TEST_F(Streams, NulAndCon) {
    for (const char* name : {"NUL", "nul", "NUL:"}) {
        FILE* f = dos_fopen(name, "w");
        ASSERT_NE(nullptr, f) << name;
        fputs("gone\n", f);
        fclose(f);
        f = dos_fopen(name, "rb");
        ASSERT_NE(nullptr, f);
        EXPECT_EQ(EOF, dos_getc(f));
        fclose(f);
    }
    EXPECT_FALSE(file_exists(dir + "/NUL"));
    EXPECT_FALSE(file_exists(dir + "/nul"));

    fflush(stdout);
    StdoutCapture captured;
    printf("one\n");
    ASSERT_EQ(stdout, dos_freopen_stdout("NUL"));
    printf("hidden\n");
    FILE* con = dos_fopen("CON", "w");  // the console the process started with
    ASSERT_NE(nullptr, con);
    fputs("direct\n", con);
    fclose(con);
    ASSERT_EQ(stdout, dos_freopen_stdout("CON"));
    printf("two\n");
    fflush(stdout);
    EXPECT_EQ("one\ndirect\ntwo\n", captured.text());
    EXPECT_EQ(nullptr, dos_freopen_stdout("PRN"));
}

// 'x' opens only a new file: a name already there, under any spelling, is
// left whole and reported as existing; a write-only file can be opened for
// appending (the probe before a replacement) and keeps its contents.
TEST_F(Streams, ExclusiveOpensMakeOnlyNewFiles) {
    write_file(dir + "/Old.Txt", "kept");
    for (const char* mode : {"wbx", "wx"}) {
        SCOPED_TRACE(mode);
        errno = 0;
        EXPECT_EQ(nullptr, dos_fopen("OLD.TXT", mode));
        EXPECT_EQ(EEXIST, errno);
        EXPECT_EQ("kept", read_text(dir + "/Old.Txt"));
        std::string fresh = std::string("NEW") + mode + ".TMP";
        put(fresh.c_str(), mode, "a\n");
        EXPECT_EQ(std::string(mode) == "wx" ? "a\r\n" : "a\n", read_text(dir + "/" + fresh));
    }
    write_file(dir + "/WO.TXT", "write only");
    ASSERT_EQ(0, chmod((dir + "/WO.TXT").c_str(), 0200));
    FILE* probe = dos_fopen("WO.TXT", "ab");
    ASSERT_NE(nullptr, probe);
    fclose(probe);
    chmod((dir + "/WO.TXT").c_str(), 0600);
    EXPECT_EQ("write only", read_text(dir + "/WO.TXT"));
}

// The own program file is read ahead below the stream's buffer: every read
// and seek on it, across its 64 KiB pieces, gives what the same calls give
// on a plain stream of the file.
TEST(ProgramStream, ReadsAsAPlainStreamDoes) {
    machine_reset();
    std::string host = host_executable_path();
    ASSERT_FALSE(host.empty());
    char dos[DOS_NAME_BUFFER_SIZE];
    dos_path_from_host(host.c_str(), dos, sizeof dos);
    FILE* ours = dos_fopen(dos, "rb");
    FILE* plain = fopen(host.c_str(), "rb");
    ASSERT_NE(nullptr, ours);
    ASSERT_NE(nullptr, plain);
    static char buffers[2][2048];
    setvbuf(ours, buffers[0], _IOFBF, sizeof buffers[0]);
    setvbuf(plain, buffers[1], _IOFBF, sizeof buffers[1]);
    struct stat st;
    ASSERT_EQ(0, stat(host.c_str(), &st));
    const int64_t size = int64_t(st.st_size);
    ASSERT_GT(size, 1 << 20);  // large enough to be read ahead

    // A step: a seek (whence, offset) when whence >= 0, then a read of n.
    struct Step {
        int whence;
        int64_t offset;
        size_t n;
    };
    std::vector<Step> steps;
    for (int i = 0; i < 40; i++) steps.push_back({-1, 0, 2048});  // as the archive stream reads
    const Step more[] = {
        {-1, 0, 1},           {-1, 0, 70000},        {-1, 0, 3000},          {SEEK_CUR, -5000, 100},
        {SEEK_CUR, 65536, 2048}, {SEEK_SET, 65530, 20}, {SEEK_SET, 131072 - 3, 2048}, {-1, 0, 40000},
        {SEEK_CUR, -200000, 10}, {SEEK_END, -1000, 2048}, {-1, 0, 2048},        {SEEK_END, 10, 5},
        {SEEK_SET, size - 70000, 100000}, {SEEK_SET, 4096, 5000}, {SEEK_CUR, 0, 65536},
    };
    steps.insert(steps.end(), std::begin(more), std::end(more));
    std::vector<char> a(200000), b(200000);
    for (size_t i = 0; i < steps.size(); i++) {
        const Step& s = steps[i];
        if (s.whence >= 0) {
            errno = 0;
            int ra = dos_fseek(ours, s.offset, s.whence);
            int ea = errno;
            errno = 0;
            int rb = fseeko(plain, off_t(s.offset), s.whence);
            ASSERT_EQ(rb, ra) << "step " << i;
            if (rb != 0) {
                EXPECT_EQ(errno, ea) << "step " << i;
            }
        }
        size_t na = fread(a.data(), 1, s.n, ours);
        size_t nb = fread(b.data(), 1, s.n, plain);
        ASSERT_EQ(nb, na) << "step " << i;
        ASSERT_EQ(0, memcmp(a.data(), b.data(), na)) << "step " << i;
        ASSERT_EQ(int64_t(ftello(plain)), dos_ftell(ours)) << "step " << i;
        ASSERT_EQ(feof(plain) != 0, feof(ours) != 0) << "step " << i;
        ASSERT_EQ(0, ferror(ours)) << "step " << i;
        clearerr(ours);
        clearerr(plain);
    }
    fclose(plain);
    fclose(ours);
}
