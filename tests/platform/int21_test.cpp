// INT 21h services: files, directories, attributes, stamps, devices and the
// long-name family.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "platform/host.h"
#include "platform/platform.h"
#include "support/test_support.h"
#include "fresh_machine.h"

namespace {

// A call with a name at DS:DX (and DS:SI for 716Ch and 7160h).
DosRegisters call(uint16_t ax, const std::string& name = "", uint16_t bx = 0, uint16_t cx = 0, uint16_t dx = 0) {
    static char name_buffer[1024];
    static char out_buffer[DOS_NAME_BUFFER_SIZE];
    snprintf(name_buffer, sizeof name_buffer, "%s", name.c_str());
    DosRegisters r;
    r.ax = ax;
    r.bx = bx;
    r.cx = cx;
    r.dx = dx;
    r.ds = name_buffer;
    r.es = out_buffer;
    r.carry = 1;
    dos_int21(r);
    return r;
}

// A rename: the old name at DS:DX, the new one at ES:DI.
DosRegisters rename_call(uint16_t ax, const std::string& from, const std::string& to) {
    static char from_buffer[1024], to_buffer[1024];
    snprintf(from_buffer, sizeof from_buffer, "%s", from.c_str());
    snprintf(to_buffer, sizeof to_buffer, "%s", to.c_str());
    DosRegisters r;
    r.ax = ax;
    r.ds = from_buffer;
    r.es = to_buffer;
    r.carry = 1;
    dos_int21(r);
    return r;
}

std::set<std::string> names_in(const std::string& dir) {
    std::set<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

bool host_keeps_xattrs(const std::string& dir) {
    std::string f = dir + "/xattr-probe";
    write_file(f, "");
    char v = 1;
    bool ok = setxattr(f.c_str(), "user.probe", &v, 1, 0) == 0;
    unlink(f.c_str());
    return ok;
}

class Int21 : public FreshMachine {
protected:
    void SetUp() override {
        FreshMachine::SetUp();
        dir = scratch_dir("int21");
        ASSERT_EQ(0, chdir(dir.c_str()));
        write_file(dir + "/File.Txt", "hello");
        mkdir((dir + "/Sub").c_str(), 0777);
    }
    std::string dir;
};

}  // namespace

TEST_F(Int21, FailuresGiveCarryAndDosError) {
    write_file(dir + "/ro.txt", "");
    chmod((dir + "/ro.txt").c_str(), 0444);
    write_file(dir + "/CON", "host file");
    write_file(dir + "/nul", "host file");
    struct Case {
        uint16_t ax;
        const char* name;
        uint16_t dx;
        uint16_t error;
    } cases[] = {
        {0x4300, "missing.txt", 0, 2},
        {0x4300, "nodir\\missing.txt", 0, 3},
        {0x4300, "D:\\x", 0, 15},
        {0x3900, "SUB", 0, 5},           // exists
        {0x3900, "nodir\\new", 0, 3},
        {0x3B00, "missing", 0, 3},
        {0x3B00, "file.txt", 0, 3},
        {0x4100, "missing.txt", 0, 2},
        {0x4100, "sub", 0, 5},           // a directory
        {0x4100, "ro.txt", 0, 5},        // read-only, also for root
        {0x716C, "file.txt", 0x10, 80},  // create only, but present
        {0x716C, "missing.txt", 0x01, 2},  // open only, but absent
        {0x716C, "ro.txt", 0x12, 5},
        {0x4302, "file.txt", 0, 1},
        {0x4100, "CON", 0, 5},           // devices, not the host file of that name
        {0x4100, "nul:", 0, 5},
        {0x7141, "con", 0, 5},
    };
    for (const Case& c : cases) {
        DosRegisters r;
        r.ax = c.ax;
        if (c.ax == 0x716C) {
            // The extended open takes its name at DS:SI.
            r.ds = const_cast<char*>(c.name);
            r.bx = 1;
            r.dx = c.dx;
        } else {
            r.ds = const_cast<char*>(c.name);
        }
        r.carry = 1;
        dos_int21(r);
        EXPECT_EQ(1, r.carry) << std::hex << c.ax << " " << c.name;
        EXPECT_EQ(c.error, r.ax) << std::hex << c.ax << " " << c.name;
    }
    EXPECT_TRUE(file_exists(dir + "/ro.txt"));
    EXPECT_EQ("hello", read_text(dir + "/File.Txt"));
    EXPECT_EQ("host file", read_text(dir + "/CON"));
    EXPECT_EQ("host file", read_text(dir + "/nul"));
    DosRegisters set = call(0x4301, "CON", 0, 0x01);
    EXPECT_EQ(1, set.carry);
    EXPECT_EQ(5, set.ax);
    struct stat st;
    ASSERT_EQ(0, stat((dir + "/CON").c_str(), &st));
    EXPECT_NE(0u, st.st_mode & 0200) << "read-only applied to the host file";
}

TEST_F(Int21, LongNameServicesNeedDos7AndSupport) {
    struct Setting {
        uint8_t major;
        bool services;
    } settings[] = {{6, true}, {7, false}, {2, true}};
    for (const Setting& s : settings) {
        machine.dos_major = s.major;
        machine.long_name_services = s.services;
        for (uint16_t ax : std::initializer_list<uint16_t>{0x71A0, 0x7139, 0x7141, 0x7143, 0x7160, 0x716C}) {
            DosRegisters r = call(ax, ax == 0x71A0 ? "C:" : "newdir");
            EXPECT_EQ(1, r.carry) << std::hex << ax;
            EXPECT_EQ(0x7100, r.ax) << std::hex << ax;
        }
    }
    EXPECT_FALSE(file_exists(dir + "/newdir"));
    machine.dos_major = 7;
    machine.long_name_services = true;
    DosRegisters r = call(0x71A0, "C:");
    EXPECT_EQ(0, r.carry);
    EXPECT_TRUE(r.bx & 0x4000);
    EXPECT_EQ(15, call(0x71A0, "D:\\").ax);
}

TEST_F(Int21, DirectoriesAndDeletion) {
    for (uint16_t mk : std::initializer_list<uint16_t>{0x3900, 0x7139}) {
        std::string name = mk == 0x3900 ? "sub\\Plain" : "SUB\\Long Name Dir";
        DosRegisters r = call(mk, name);
        EXPECT_EQ(0, r.carry);
    }
    EXPECT_TRUE(file_exists(dir + "/Sub/Plain"));
    EXPECT_TRUE(file_exists(dir + "/Sub/Long Name Dir"));

    EXPECT_EQ(0, call(0x3B00, "SUB\\PLAIN").carry);
    DosRegisters r = call(0x4700, "", 0, 0, 0);
    ASSERT_EQ(0, r.carry);
    // The current directory comes back without drive and leading backslash.
    std::string expected = dos_form(dir + "/Sub/Plain").substr(3);
    EXPECT_STREQ(expected.c_str(), r.ds);
    EXPECT_EQ(15, call(0x4700, "", 0, 0, 4).ax);
    ASSERT_EQ(0, chdir(dir.c_str()));

    write_file(dir + "/a.txt", "");
    write_file(dir + "/Long File Name.text", "");
    EXPECT_EQ(0, call(0x4100, "A.TXT").carry);
    DosRegisters lr;
    lr.ax = 0x7141;
    lr.ds = const_cast<char*>("long file name.TEXT");
    lr.cx = 0x25;
    dos_int21(lr);
    EXPECT_EQ(0, lr.carry);
    EXPECT_FALSE(file_exists(dir + "/a.txt"));
    EXPECT_FALSE(file_exists(dir + "/Long File Name.text"));
}

// A rename replaces a plain file under the new name in one step; what is not
// a plain writable file, and a new name DOS could not hold, are refused.
TEST_F(Int21, RenameReplacesOnlyPlainFiles) {
    for (uint16_t ax : std::initializer_list<uint16_t>{0x5600, 0x7156}) {
        SCOPED_TRACE(ax);
        write_file(dir + "/new.txt", "new data");
        write_file(dir + "/Old.txt", "old data");
        EXPECT_EQ(0, rename_call(ax, "NEW.TXT", "old.TXT").carry);
        EXPECT_FALSE(file_exists(dir + "/new.txt"));
        EXPECT_EQ(read_text(dir + "/Old.txt"), "new data");
        EXPECT_EQ(0, rename_call(ax, "old.txt", "sub\\Moved.txt").carry);
        EXPECT_EQ(read_text(dir + "/Sub/Moved.txt"), "new data");
        unlink((dir + "/Sub/Moved.txt").c_str());
    }

    write_file(dir + "/data.txt", "data");
    write_file(dir + "/ro.txt", "read-only");
    chmod((dir + "/ro.txt").c_str(), 0444);
    ASSERT_EQ(0, mkfifo((dir + "/fifo").c_str(), 0644));
    struct Case {
        const char* from;
        const char* to;
        uint16_t error;
    } cases[] = {
        {"data.txt", "ro.txt", 5}, {"data.txt", "sub", 5},     {"data.txt", "fifo", 5},
        {"data.txt", "CON", 5},    {"data.txt", "a?b.txt", 5}, {"data.txt", "a\x01.txt", 5},
        {"missing", "x.txt", 2},   {"sub", "x.txt", 5},        {"fifo", "x.txt", 5},
    };
    for (const Case& c : cases) {
        DosRegisters r = rename_call(0x5600, c.from, c.to);
        EXPECT_EQ(1, r.carry) << c.from << " -> " << c.to;
        EXPECT_EQ(c.error, r.ax) << c.from << " -> " << c.to;
    }
    EXPECT_EQ(read_text(dir + "/data.txt"), "data");
    EXPECT_EQ(read_text(dir + "/ro.txt"), "read-only");
    struct stat st;
    ASSERT_EQ(0, lstat((dir + "/fifo").c_str(), &st));
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// During a run a folder is read once; the names the run makes, renames and
// deletes are found (or not) under any spelling all the same, and a name
// another program makes meanwhile is found as spelled.
TEST_F(Int21, RunKeepsFoldedListingsTrue) {
    host_start_run();
    auto found = [](const std::string& name) { return call(0x4300, name).carry == 0; };
    EXPECT_TRUE(found("FILE.TXT"));
    EXPECT_EQ(0, call(0x3900, "NewDir").carry);
    EXPECT_TRUE(found("newdir"));
    EXPECT_EQ(0, call(0x716C, "NEWDIR\\Made.Txt", 1, 0x20, 0x12).carry);
    EXPECT_TRUE(found("newdir\\MADE.TXT"));
    EXPECT_EQ(0, rename_call(0x5600, "newdir\\made.txt", "NEWDIR\\Moved.txt").carry);
    EXPECT_FALSE(found("newdir\\MADE.TXT"));
    EXPECT_TRUE(file_exists(dir + "/NewDir/Moved.txt"));
    EXPECT_EQ(0, call(0x4100, "NEWDIR\\MOVED.TXT").carry);
    EXPECT_FALSE(found("newdir\\moved.txt"));
    // Many names made, each found under another spelling, one made again
    // after its removal; names never made are not found.
    for (int i = 0; i < 300; i++) {
        std::string name = "NewDir\\Many" + std::to_string(i) + ".Txt";
        DosRegisters made = call(0x716C, name, 1, 0x20, 0x12);
        ASSERT_EQ(0, made.carry) << name;
        call(0x3E00, "", made.ax);
        ASSERT_TRUE(found("NEWDIR\\MANY" + std::to_string(i) + ".TXT")) << i;
        ASSERT_FALSE(found("newdir\\many" + std::to_string(i) + ".txt2")) << i;
    }
    EXPECT_EQ(0, call(0x4100, "newdir\\many7.txt").carry);
    EXPECT_FALSE(found("NEWDIR\\MANY7.TXT"));
    DosRegisters again = call(0x716C, "NEWDIR\\mAnY7.tXt", 1, 0x20, 0x12);
    EXPECT_EQ(0, again.carry);
    call(0x3E00, "", again.ax);
    EXPECT_TRUE(found("newdir\\many7.txt"));
    for (int i = 0; i < 300; i++) ASSERT_EQ(0, call(0x4100, "newdir\\MANY" + std::to_string(i) + ".txt").carry) << i;
    write_file(dir + "/Other.txt", "");
    EXPECT_TRUE(found("Other.txt"));
    // What a run keeps of the root folder is not taken for the current one.
    char host[1024];
    ASSERT_EQ(0, dos_map_path("C:\\tmp", host, sizeof host));
    ASSERT_EQ(0, dos_map_path("C:file.txt", host, sizeof host));
    EXPECT_EQ(dir + "/File.Txt", host);
    // Names DOS refuses are not made, by any of the creating services.
    EXPECT_EQ(5, call(0x3900, "bad|dir").ax);
    EXPECT_EQ(5, call(0x716C, "bad\x1b.txt", 1, 0x20, 0x12).ax);
    EXPECT_EQ(nullptr, dos_fopen("bad*.txt", "wb"));
    EXPECT_EQ(nullptr, dos_fopen("bad:x.txt", "w"));
    EXPECT_EQ(std::set<std::string>({".", "..", "File.Txt", "NewDir", "Other.txt", "Sub"}), names_in(dir));
}

// A folder a run found missing, then made by a program the run waited for,
// is there for the names below it; and the run's own make of it is seen too.
TEST_F(Int21, FolderFoundMissingIsLookedForAgain) {
    host_start_run();
    EXPECT_EQ(3, call(0x4300, "Later\\a.txt").ax);
    EXPECT_EQ(3, call(0x4300, "Later\\deep\\b.txt").ax);
    ASSERT_EQ(0, host_run_command("mkdir Later && echo x > Later/c.txt"));
    EXPECT_EQ(0, call(0x4300, "Later\\c.txt").carry);
    EXPECT_EQ(3, call(0x4300, "Made\\a.txt").ax);
    ASSERT_EQ(0, call(0x3900, "Made").carry);
    EXPECT_EQ(2, call(0x4300, "Made\\b.txt").ax);
}

TEST_F(Int21, AttributesKeepDosBits) {
    bool kept = host_keeps_xattrs(dir);
    std::string f = dir + "/File.Txt";
    EXPECT_EQ(0x20, call(0x4300, "file.txt").cx);
    EXPECT_EQ(0x10, call(0x4300, "sub").cx);

    ASSERT_EQ(0, call(0x4301, "FILE.TXT", 0, 0x01).carry);
    struct stat st;
    stat(f.c_str(), &st);
    EXPECT_EQ(0u, st.st_mode & 0222);
    EXPECT_EQ(kept ? 0x01 : 0x21, call(0x4300, "file.txt").cx);
    // Writable again, the owner's write bit back.
    ASSERT_EQ(0, call(0x4301, "FILE.TXT", 0, 0x20).carry);
    stat(f.c_str(), &st);
    EXPECT_TRUE(st.st_mode & S_IWUSR);
    EXPECT_EQ(0x20, call(0x4300, "file.txt").cx);

    DosRegisters r = call(0x7143, "File.Txt", 1, 0x27);
    EXPECT_EQ(0, r.carry);
    EXPECT_EQ(0x27, r.cx);
    EXPECT_EQ(kept ? 0x27 : 0x21, call(0x7143, "File.Txt", 0).cx);
    call(0x4301, "FILE.TXT", 0, 0x20);

    // A read-only directory stays writable on the host: under DOS the bit
    // does not stop files being made in it.
    ASSERT_EQ(0, call(0x4301, "SUB", 0, 0x01).carry);
    stat((dir + "/Sub").c_str(), &st);
    EXPECT_TRUE(st.st_mode & S_IWUSR);
    EXPECT_EQ(kept ? 0x11 : 0x10, call(0x4300, "sub").cx);
}

TEST_F(Int21, FileTimeFollowsLocalTime) {
    setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
    tzset();
    int fd = open((dir + "/File.Txt").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // 2020-06-15 12:34:56 local, summer time: 16:34:56 UTC.
    uint16_t date = (40 << 9) | (6 << 5) | 15, time_word = (12 << 11) | (34 << 5) | 28;
    DosRegisters r = call(0x5701, "", uint16_t(fd), time_word, date);
    EXPECT_EQ(0, r.carry);
    struct stat st;
    fstat(fd, &st);
    EXPECT_EQ(1592238896, st.st_mtime);
    r = call(0x5700, "", uint16_t(fd));
    EXPECT_EQ(0, r.carry);
    EXPECT_EQ(time_word, r.cx);
    EXPECT_EQ(date, r.dx);
    close(fd);

    // Before 1980 there is no DOS date; the earliest one stands in.
    struct timespec old[2] = {{0, UTIME_OMIT}, {86400 * 365, 0}};
    utimensat(AT_FDCWD, (dir + "/File.Txt").c_str(), old, 0);
    fd = open((dir + "/File.Txt").c_str(), O_RDONLY);
    r = call(0x5700, "", uint16_t(fd));
    EXPECT_EQ((1 << 5) | 1, r.dx);
    close(fd);
    EXPECT_EQ(6, call(0x5700, "", 999).ax);

    // Setting the time of a device's handle changes nothing on the host.
    fd = open("/dev/null", O_RDWR);
    ASSERT_GE(fd, 0);
    struct stat before, after;
    fstat(fd, &before);
    EXPECT_EQ(0, call(0x5701, "", uint16_t(fd), time_word, date).carry);
    fstat(fd, &after);
    EXPECT_EQ(before.st_mtime, after.st_mtime);
    close(fd);
}

// Local times are converted once a minute and reused for its seconds, and
// the last second is kept as it came out: every second around changes of
// offset (whole hours, half an hour, a zone change between calls), asked
// for once and again, must give what mktime gives.
TEST_F(Int21, LocalTimeConversionAgreesWithMktime) {
    struct Zone {
        const char* tz;
        int year, mon, mday, hour;  // a local hour with a change of offset
    };
    const Zone zones[] = {
        {"EST5EDT,M3.2.0,M11.1.0", 2021, 3, 14, 2},    // spring: 02:xx does not exist
        {"EST5EDT,M3.2.0,M11.1.0", 2021, 11, 7, 1},    // autumn: 01:xx twice
        {"UTC0", 2021, 11, 7, 1},  // the same minutes again in another zone
        {"LHST-10:30LHDT-11,M10.1.0,M4.1.0/3", 2021, 10, 3, 2},  // half-hour step
    };
    for (const Zone& z : zones) {
        SCOPED_TRACE(z.tz);
        setenv("TZ", z.tz, 1);
        tzset();
        for (int hour = z.hour - 1; hour <= z.hour + 1; hour++)
            for (int min = 0; min < 60; min++)
                for (int sec = 58; sec >= 0; sec -= 2) {
                    struct tm a = {}, b = {};
                    a.tm_year = z.year - 1900;
                    a.tm_mon = z.mon - 1;
                    a.tm_mday = z.mday;
                    a.tm_hour = hour;
                    a.tm_min = min;
                    a.tm_sec = sec;
                    a.tm_isdst = -1;
                    b = a;
                    int64_t fresh = int64_t(mktime(&b));
                    for (int again = 0; again < 2; again++) {
                        struct tm c = a;
                        int64_t kept = host_make_local_time(&c);
                        ASSERT_EQ(fresh, kept) << hour << ":" << min << ":" << sec << " #" << again;
                        EXPECT_EQ(b.tm_gmtoff, c.tm_gmtoff);
                        EXPECT_EQ(b.tm_isdst, c.tm_isdst);
                        EXPECT_EQ(b.tm_hour, c.tm_hour);
                    }
                }
    }
}

TEST_F(Int21, DeviceInformation) {
    int fd = open((dir + "/File.Txt").c_str(), O_RDONLY);
    DosRegisters r = call(0x4400, "", uint16_t(fd));
    EXPECT_EQ(0, r.carry);
    EXPECT_EQ(0, r.dx & 0x80);  // a file, not a device
    close(fd);

    int master, slave;
    ASSERT_EQ(0, openpty(&master, &slave, nullptr, nullptr, nullptr));
    r = call(0x4400, "", uint16_t(slave));
    EXPECT_EQ(0x80, r.dx & 0xA0);  // a device in cooked mode
    struct termios t;
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    r = call(0x4400, "", uint16_t(slave));
    EXPECT_EQ(0xA0, r.dx & 0xA0);
    close(master);
    close(slave);

    // The machine can claim a raw console for the standard input.
    int in = open((dir + "/File.Txt").c_str(), O_RDONLY);
    int saved = dup(0);
    dup2(in, 0);
    EXPECT_EQ(0, call(0x4400, "", 0).dx & 0xA0);
    machine.raw_console = true;
    EXPECT_EQ(0xA0, call(0x4400, "", 0).dx & 0xA0);
    dup2(saved, 0);
    close(saved);
    close(in);
    EXPECT_EQ(6, call(0x4400, "", 999).ax);
}

TEST_F(Int21, ShortNameAndExtendedCreate) {
    DosRegisters r;
    char out[DOS_NAME_BUFFER_SIZE];
    r.ax = 0x7160;
    r.cx = 1;
    r.ds = const_cast<char*>("sub\\..\\FILE.TXT");
    r.es = out;
    dos_int21(r);
    ASSERT_EQ(0, r.carry);
    // The full DOS path, in the spelling the host has.
    EXPECT_EQ(dos_form(dir + "/File.Txt"), out);
    r.ax = 0x7160;
    r.ds = const_cast<char*>("missing.txt");
    dos_int21(r);
    EXPECT_EQ(1, r.carry);
    EXPECT_EQ(2, r.ax);

    r = DosRegisters();
    r.ax = 0x716C;
    r.ds = const_cast<char*>("sub\\A Long Name.Text");
    r.bx = 1;
    r.cx = 0x20;
    r.dx = 0x12;
    r.di = 1;
    dos_int21(r);
    ASSERT_EQ(0, r.carry);
    EXPECT_EQ(2, r.cx);  // created
    EXPECT_EQ(3, write(r.ax, "abc", 3));
    DosRegisters c;
    c.ax = 0x3E00;
    c.bx = r.ax;
    dos_int21(c);
    EXPECT_EQ(0, c.carry);
    EXPECT_EQ("abc", read_text(dir + "/Sub/A Long Name.Text"));
    dos_int21(c);  // closed already
    EXPECT_EQ(6, c.ax);

    r.ax = 0x716C;
    r.cx = 0x20;
    r.dx = 0x12;
    dos_int21(r);
    ASSERT_EQ(0, r.carry);
    EXPECT_EQ(3, r.cx);  // truncated
    close(r.ax);
    EXPECT_EQ("", read_text(dir + "/Sub/A Long Name.Text"));
}
