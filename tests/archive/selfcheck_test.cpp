/*
 * Builds self-extracting files in memory as module, optional gap, eight-byte trailer and archive,
 * and checks how the self-check finds the archive and verifies what lies before it. The module's
 * MZ words give the offset where the search for a main header starts; a passing check leaves the
 * stream on that header for the next read. The tests share the globals run.archive, machine and
 * options, so each sets what it depends on before calling in. The last test is separate: it plants
 * DOS structures in emulated memory and looks up the program's own path there.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "archive/headers.h"
#include "archive/selfcheck.h"
#include "archive_test_util.h"
#include "common/options.h"
#include "run/run.h"

namespace {

const char DAMAGED[] = "Damaged self-extractor. Could be virus damage.";
const char READ_ERROR[] = "Can't read file!  Damaged file?";

// A stand-in module of 1000 bytes whose MZ words give exactly that image end.
Bytes small_module() {
    // The size follows from the words as (pages - 1) * 512 + last page, here 512 + 488 = 1000.
    // Offsets in the tests below count on this length.
    Bytes m(1000, 0x90);
    m[0] = 'M';
    m[1] = 'Z';
    m[2] = 488 & 0xFF;  // bytes in the last page
    m[3] = 488 >> 8;
    m[4] = 2;           // pages
    m[5] = 0;
    return m;
}

Bytes small_archive() {
    std::vector<PackEntry> entries = {make_stored_entry("A.TXT", bytes_of("alpha"))};
    return write_archive(main_header("the comment"), entries);
}

// Puts the bytes behind run.archive, which the self-check and the header readers use, and makes
// fatal exits trappable. The stream closes with the object, so run.archive is good only while it
// lives.
struct Sfx {
    Bytes bytes;
    FILE* f = nullptr;
    explicit Sfx(Bytes b) : bytes(std::move(b)) {
        crc32_make_table();
        machine.trap_exit = true;
        f = open_bytes(bytes);
        run.archive = f;
    }
    ~Sfx() { fclose(f); }
};

TEST(SelfCheck, ImageEndFromMzWords) {
    // 63 * 512 + 389 = 0x7F85. A last-page word of 0 adds nothing, so 64 pages give 0x7E00, and
    // zero pages wrap below zero in 32 bits to 0xFFFFFE00.
    struct Case {
        uint16_t last_page, pages;
        uint32_t end;
    } cases[] = {{389, 64, 0x7F85}, {0, 64, 0x7E00}, {488, 2, 1000}, {511, 1, 511}, {0, 0, 0xFFFFFE00}};
    for (const Case& c : cases) {
        Bytes b(32, 0);
        b[2] = uint8_t(c.last_page);
        b[3] = uint8_t(c.last_page >> 8);
        b[4] = uint8_t(c.pages);
        b[5] = uint8_t(c.pages >> 8);
        Sfx s(b);
        EXPECT_EQ(mz_image_size(s.f), c.end) << c.last_page << " " << c.pages;
        EXPECT_EQ(ftell(s.f), 6);
    }
}

TEST(SelfCheck, IntactFilesPassAndLeaveTheStreamAtTheMainHeader) {
    // A candidate with the right id and a size of 10, followed by ten bytes and a CRC that does
    // not match them, so the search has to go on past it.
    Bytes stray = {0x60, 0xEA, 0x0A, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0xDE, 0xAD, 0xBE, 0xEF};
    struct Case {
        const char* what;
        SfxOptions o;
    } cases[] = {
        {"as packed", {}},
        {"marker 2", {0, 2, false, {}}},
        {"first word set", {0xBEEF, 0xABC0, false, {}}},
        {"gap of odd bytes", {0, 0xABC0, false, Bytes{0x60, 0x60, 0x11, 0xEA, 0x60}}},
        {"gap with a header of wrong CRC", {0, 0xABC0, false, stray}},
        {"gap with an oversized header", {0, 0xABC0, false, Bytes{0x60, 0xEA, 0x1D, 0x0A, 0, 0, 0, 0}}},
    };
    for (Case& c : cases) {
        Sfx s(write_sfx(small_module(), small_archive(), c.o));
        // The switch is global and other tests leave it set, so it is cleared before each check.
        options.s = false;
        self_check();
        // Module, gap, then the eight trailer bytes: 1008 with no gap, 1026 with the 18-byte stray
        // header.
        long p = long(1000 + c.o.gap.size() + 8);
        EXPECT_EQ(ftell(s.f), p) << c.what;
        EXPECT_EQ(read_basic_header(true), 1) << c.what;
        EXPECT_STREQ(entry.comment, "the comment") << c.what;
    }
}

TEST(SelfCheck, DamageInFrontOfTheTrailerIsFatalUnlessSkipped) {
    SfxOptions with_gap;
    with_gap.gap = Bytes(20, 0x33);
    // With the 20-byte gap the trailer starts at 1020, its CRC at 1024 and the main header at
    // 1028.
    Bytes good = write_sfx(small_module(), small_archive(), with_gap);
    struct Case {
        const char* what;
        size_t offset;
        uint8_t flip;
    } cases[] = {
        {"MZ signature", 0, 0x01},
        {"last-page word", 2, 0x01},
        {"module body", 500, 0x80},
        {"last module byte", 999, 0x01},
        {"gap", 1019, 0x40},
        {"stored CRC", 1020 + 4, 0x01},
    };
    for (const Case& c : cases) {
        for (bool skip : {false, true}) {
            Bytes b = good;
            // One flipped bit per case. In the last-page word it turns 488 into 489, moving the
            // image end to 1001; the search then starts inside the gap and still reaches the
            // header at 1028.
            b[c.offset] ^= c.flip;
            Sfx s(b);
            options.s = skip;
            if (!skip) {
                std::string out = fatal_output([] { self_check(); });
                EXPECT_TRUE(ends_with_message(out, DAMAGED)) << c.what << ": " << out;
            } else {
                StdoutCapture capture;
                self_check();
                EXPECT_EQ(capture.text(), "") << c.what;
                EXPECT_EQ(ftell(s.f), 1028) << c.what;
            }
        }
    }
}

// The search reads through the archive readers, so running out of file is
// the read error, also inside a candidate's claimed header; the s switch
// does not help, as nothing has been checked yet.
TEST(SelfCheck, SearchMeetsTheEndOfTheFile) {
    Bytes trailer(8, 0);
    // The claimed header wants 0x20 bytes and only three follow; the CRC case has two of its four
    // bytes, the size word one of its two.
    struct Case {
        const char* what;
        Bytes after_module;
    } cases[] = {
        {"bare module", {}},
        {"only the trailer", trailer},
        {"claimed header runs past the end", Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0x60, 0xEA, 0x20, 0x00, 1, 2, 3}},
        {"ends inside the candidate's CRC", Bytes{0x60, 0xEA, 0x02, 0x00, 'a', 'b', 0x11, 0x22}},
        {"ends inside the size word", Bytes{0x60, 0xEA, 0x02}},
    };
    for (const Case& c : cases) {
        for (bool skip : {false, true}) {
            Bytes b = small_module();
            append(b, c.after_module);
            Sfx s(b);
            options.s = skip;
            std::string out = fatal_output([] { self_check(); });
            EXPECT_TRUE(ends_with_message(out, READ_ERROR)) << c.what << (skip ? " with s" : "") << ": " << out;
        }
    }
}

// Nothing that passes below 0x40000: the check fails, and with the s switch
// the main-header read finds the end of the file.
TEST(SelfCheck, NoHeaderBelowTheSearchLimit) {
    // The valid header is appended at offset SEARCH_LIMIT exactly, the first position the search
    // no longer accepts.
    Bytes b(SEARCH_LIMIT, 0);
    Bytes module = small_module();
    std::copy(module.begin(), module.end(), b.begin());
    append(b, write_basic_header(main_header("too far")));
    {
        Sfx s(b);
        options.s = false;
        EXPECT_TRUE(ends_with_message(fatal_output([] { self_check(); }), DAMAGED));
    }
    {
        Sfx s(b);
        options.s = true;
        self_check();
        EXPECT_TRUE(ends_with_message(fatal_output([] { read_basic_header(true); }), READ_ERROR));
    }
    {
        Sfx s(b);
        fseek(s.f, long(SEARCH_LIMIT), SEEK_SET);  // image end at the limit
        // Even with a valid header right at this position the search reports -1, and it leaves the
        // stream where it was.
        EXPECT_EQ(find_first_header(s.f), -1);
        EXPECT_EQ(ftell(s.f), long(SEARCH_LIMIT));
    }
}

TEST(SelfCheck, SearchStepsPastFalseCandidates) {
    Bytes header = write_basic_header(main_header("x"));
    // A rejected candidate must not use up the bytes it claims: the one with size 0x20 spans the
    // real header at offset 4, which still has to be found. After a run of 0x60 bytes, the last
    // one must still pair with the 0xEA.
    struct Case {
        const char* what;
        Bytes before;
    } cases[] = {
        {"none", {}},
        {"lone id bytes", {0x11, 0x60, 0x60}},
        {"reversed id", {0xEA, 0x60, 0x00}},
        {"candidate whose claimed header covers the real one", {0x60, 0xEA, 0x20, 0x00}},
        {"candidate above the size limit", {0x60, 0xEA, 0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        Bytes b = c.before;
        append(b, header);
        append(b, Bytes(64, 0));  // room for the false candidates' claimed bytes
        Sfx s(b);
        EXPECT_EQ(find_first_header(s.f), int32_t(c.before.size())) << c.what;
        EXPECT_EQ(ftell(s.f), long(c.before.size())) << c.what;
    }
}

// The program path from an environment block written straight into memory.
void set_environment(const std::string& block, uint16_t env) {
    for (size_t i = 0; i < block.size(); ++i) *dos_far_pointer(env, uint16_t(i)) = uint8_t(block[i]);
    // The word at offset 0x2C of the PSP holds the environment's segment, low byte first.
    machine.psp_segment = DOS_PSP_SEGMENT;
    *dos_far_pointer(DOS_PSP_SEGMENT, 0x2C) = uint8_t(env);
    *dos_far_pointer(DOS_PSP_SEGMENT, 0x2D) = uint8_t(env >> 8);
}

void set_dos211_text(const std::string& text) {
    uint16_t kib = 512;
    *dos_far_pointer(0x40, 0x13) = uint8_t(kib);
    *dos_far_pointer(0x40, 0x14) = uint8_t(kib >> 8);
    // The BIOS word at 0x40:0x13 counts memory in KiB, and a KiB is 64 paragraphs. The text goes
    // 56 paragraphs below the top, 512 * 64 - 56 = 0x7FC8, at offset 9.
    uint16_t segment = uint16_t(kib * 64 - 56);
    std::memcpy(dos_far_pointer(segment, 9), text.c_str(), text.size() + 1);
}

TEST(SelfCheck, OwnProgramPath) {
    using namespace std::string_literals;
    std::string long_path = "C:\\" + std::string(597, 'P');
    // In the case without a double NUL, the block's single NUL is byte 0x7FFF and the next zero
    // lies just past the 32 KiB, so the fallback name results. In the wrapping case the NULs sit
    // at 0xFFFFD and 0xFFFFE, the count word straddles 1 MiB, and the path starts at address 1.
    struct Case {
        const char* what;
        uint8_t major, minor;
        std::string environment;
        std::string dos211;
        std::string want;
        uint16_t env = 0x2000;
    } cases[] = {
        {"DOS 3.30", 3, 30, "PATH=C:\\DOS\0PROMPT=$P$G\0\0\x01\0C:\\TOOLS\\SETUP.EXE\0"s, "", "C:\\TOOLS\\SETUP.EXE"},
        {"empty environment", 6, 22, "\0\0\x01\0C:\\A.EXE\0"s, "", "C:\\A.EXE"},
        {"600 characters", 7, 10, "X=1\0\0\x01\0"s + long_path + "\0"s, "", long_path.substr(0, 500)},
        {"no double NUL in 32 KiB", 5, 0, std::string(0x7FFF, 'A') + "\0"s, "", "vaveza.EXE"},
        {"double NUL in the block's last two bytes", 5, 0, std::string(0x7FFE, 'A') + "\0\0\x01\0C:\\X.EXE\0"s, "", "C:\\X.EXE"},
        // The block runs past the top of memory and goes on at its bottom.
        {"block wrapping at 1 MiB", 5, 0, std::string(0xFFD, 'A') + "\0\0\x01\0C:\\W.EXE\0"s, "", "C:\\W.EXE", 0xFF00},
        {"DOS 2.11", 2, 11, "", "C:\\OLD\\SFX.EXE", "C:\\OLD\\SFX.EXE"},
        {"DOS 2.11, lower-case suffix", 2, 11, "", "C:\\SFX.exe", "vaveza.EXE"},
        {"DOS 2.11, no suffix", 2, 11, "", "EXE", "vaveza.EXE"},
        {"DOS 2.10", 2, 10, "", "C:\\SFX.EXE", "vaveza.EXE"},
    };
    crc32_make_table();
    for (const Case& c : cases) {
        // Clears what the previous case planted, so that a path can come only from the current
        // one.
        std::memset(machine.memory, 0, DOS_MEMORY_SIZE);
        machine.dos_major = c.major;
        machine.dos_minor = c.minor;
        if (!c.environment.empty()) set_environment(c.environment, c.env);
        if (!c.dos211.empty()) set_dos211_text(c.dos211);
        char buffer[PROGRAM_PATH_SIZE];
        // The filler makes a missing terminator show up as extra characters in the comparison.
        std::memset(buffer, 'z', sizeof buffer);
        find_own_program_path(buffer);
        EXPECT_EQ(std::string(buffer), c.want) << c.what;
    }
}

}  // namespace
