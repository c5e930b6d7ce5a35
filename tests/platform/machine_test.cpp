// The machine record: environment block, PSP, BIOS data area, version.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "support/test_support.h"
#include "fresh_machine.h"

namespace {

using Machine = FreshMachine;

// The environment scan as the module does it under DOS 3 and later.
std::string path_behind_environment() {
    DosRegisters r;
    r.ax = 0x6200;
    dos_int21(r);
    uint16_t env = bios_peek_word(r.bx, 0x2C);
    const uint8_t* p = dos_far_pointer(env, 0);
    size_t i = 0;
    while (!(p[i] == 0 && p[i + 1] == 0)) i++;
    return reinterpret_cast<const char*>(p + i + 4);
}

}  // namespace

TEST_F(Machine, EnvironmentBlockLayout) {
    const char* strings[] = {"PATH=C:\\DOS", "A=1", nullptr};
    machine_set_environment(strings, "C:\\TOOLS\\SETUP.EXE");
    static const char expected[] = "PATH=C:\\DOS\0A=1\0\0\1\0C:\\TOOLS\\SETUP.EXE";
    EXPECT_EQ(0, memcmp(expected, dos_far_pointer(machine.env_segment, 0), sizeof expected));
    EXPECT_EQ("C:\\TOOLS\\SETUP.EXE", path_behind_environment());

    // No strings at all still give the two NULs the scan looks for; empty
    // strings are left out rather than ending the block early.
    const char* odd[] = {"", "B=2", nullptr};
    machine_set_environment(odd, "C:\\X.EXE");
    static const char expected_odd[] = "B=2\0\0\1\0C:\\X.EXE";
    EXPECT_EQ(0, memcmp(expected_odd, dos_far_pointer(machine.env_segment, 0), sizeof expected_odd));
    machine_set_environment(nullptr, "C:\\X.EXE");
    static const char expected_empty[] = "\0\0\1\0C:\\X.EXE";
    EXPECT_EQ(0, memcmp(expected_empty, dos_far_pointer(machine.env_segment, 0), sizeof expected_empty));
    // Nothing of the longer blocks before is left behind the last one.
    const uint8_t* block = dos_far_pointer(machine.env_segment, 0);
    EXPECT_EQ(DOS_ENV_SIZE - sizeof expected_empty,
              size_t(std::count(block + sizeof expected_empty, block + DOS_ENV_SIZE, 0)));
}

TEST_F(Machine, OversizedEnvironmentKeepsTheProgramPath) {
    std::string big(20000, 'x');
    std::string a = "A=" + big, b = "B=" + big;
    const char* strings[] = {a.c_str(), b.c_str(), "C=3", nullptr};
    machine_set_environment(strings, "C:\\P.EXE");
    EXPECT_EQ("C:\\P.EXE", path_behind_environment());
    const char* first = reinterpret_cast<const char*>(dos_far_pointer(machine.env_segment, 0));
    EXPECT_EQ(a, first);
    EXPECT_STREQ("C=3", first + a.size() + 1);
}

TEST_F(Machine, StartFillsFromTheHost) {
    machine_start();
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = 0;
    EXPECT_EQ(dos_form(exe), path_behind_environment());
    EXPECT_EQ(0, strcmp(environ[0], reinterpret_cast<const char*>(dos_far_pointer(machine.env_segment, 0))));
    EXPECT_EQ(7, machine.dos_major);
    EXPECT_EQ(10, machine.dos_minor);

    // Where DOS 2.11 leaves the path: memory size in KiB * 64 - 56, offset 9.
    uint16_t kib = bios_peek_word(0x40, 0x13);
    EXPECT_EQ(640, kib);
    EXPECT_EQ(dos_form(exe), reinterpret_cast<const char*>(dos_far_pointer(uint16_t(kib * 64 - 56), 9)));
}

TEST_F(Machine, VersionAndDrive) {
    struct Case {
        uint8_t major, minor;
        uint16_t ax;
    } cases[] = {{7, 10, 0x0A07}, {6, 22, 0x1606}, {2, 11, 0x0B02}};
    for (const Case& c : cases) {
        machine.dos_major = c.major;
        machine.dos_minor = c.minor;
        DosRegisters r;
        r.ax = 0x3000;
        dos_int21(r);
        EXPECT_EQ(c.ax, r.ax);
        EXPECT_EQ(0, r.carry);
    }
    DosRegisters r;
    r.ax = 0x1900;
    dos_int21(r);
    EXPECT_EQ(2, r.ax & 0xFF);  // C:
    r.ax = 0xFF00;
    dos_int21(r);
    EXPECT_EQ(1, r.carry);
    EXPECT_EQ(1, r.ax);
}

TEST_F(Machine, TickCountAdvances) {
    machine.fake_ticks = true;
    uint32_t t = bios_peek_dword(0x40, 0x6C);
    EXPECT_EQ(t + 1, bios_peek_dword(0x40, 0x6C));

    machine.fake_ticks = false;
    uint32_t start = bios_peek_dword(0x40, 0x6C);
    bool changed = false;
    // A read naps at most a millisecond; a tick is due every 55.
    for (int i = 0; i < 5000 && !changed; i++) changed = bios_peek_dword(0x40, 0x6C) != start;
    EXPECT_TRUE(changed);
}

namespace {

// The plain formatter's text, or "declined".
std::string plain_text(size_t size, const char* format, ...) {
    std::string buffer(size, '\xAA');
    size_t length = 0;
    va_list values;
    va_start(values, format);
    bool plain = dos_format_plain(buffer.data(), size, length, format, values);
    va_end(values);
    return plain ? buffer.substr(0, length) : "declined";
}

// vsnprintf's text of the same.
std::string c_text(const char* format, ...) {
    char buffer[512];
    va_list values;
    va_start(values, format);
    int n = vsnprintf(buffer, sizeof buffer, format, values);
    va_end(values);
    return std::string(buffer, size_t(n));
}

}  // namespace

// Every message conversion the module uses gives vsnprintf's text, at the
// edges of each number's range too; what it does not know it leaves to
// vsnprintf, before it takes any value.
TEST(Messages, PlainFormatsMatchTheCLibrary) {
#define SAME(...) EXPECT_EQ(c_text(__VA_ARGS__), plain_text(256, __VA_ARGS__)) << #__VA_ARGS__
    SAME("no conversion at all");
    SAME("");
    SAME("100%% done %%");
    SAME("Extracting %s, ", "F0000001.TXT");
    SAME("%-12s %s", "A.TXT", "exists, ");
    SAME("%-12s|", "A_NAME_LONGER_THAN_TWELVE.TXT");
    SAME("%12s|%4s|%-8s|", "right", "", "x");
    SAME("%s%s%s", "", "a", "");
    SAME("%c%c%-3c|%3c", 'Y', '\n', 'a', 'b');
    SAME("%4d%%\b\b\b\b\b", 100);
    SAME("%4d|%4d|%-4d|%04d|%-04d|%d", 0, -5, -5, -5, 7, INT_MIN);
    SAME("%d %i %d", INT_MAX, -1, 12345);
    SAME("%10ld bytes, %ld %ld", 123456L, LONG_MAX, LONG_MIN);
    SAME("%u %u %03u %3u %lu", 0u, UINT_MAX, 7u, 1234u, ULONG_MAX);
    SAME("%x %X %08lX %lx %02x", 0xABCDEFu, 0xABCDEFu, 0x1234ABCDul, ULONG_MAX, 0u);
    SAME("%5d%%%-5u|%05u", 42, 42u, 42u);
#undef SAME
    // A text is kept whole or not at all: the caller then asks vsnprintf.
    EXPECT_EQ("declined", plain_text(8, "%s", "123456789"));
    EXPECT_EQ("declined", plain_text(8, "%9d", 1));
    EXPECT_EQ("declined", plain_text(3, "abcd"));
    EXPECT_EQ("abc", plain_text(3, "abc"));
    for (const char* other : {"%.3s", "%*d", "%p", "%f", "%ls", "%lc", "%lld", "%hd", "%zu", "%+d", "% d", "%#x", "%", "a %"})
        EXPECT_EQ("declined", plain_text(256, other, 1, 2)) << other;
    EXPECT_EQ("declined", plain_text(256, "%s", static_cast<const char*>(nullptr)));
    EXPECT_EQ("declined", plain_text(256, "%05s", "x"));
}
