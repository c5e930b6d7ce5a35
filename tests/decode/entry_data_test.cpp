// One entry's data: refusal, stored copy, unscrambling, the output writer
// and the verdict.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>

#include "common/filesys.h"
#include "decode/stream_builder.h"
#include "pack/compressor.h"
#include "support/test_support.h"

using namespace sb;

namespace {

// Runs the entry-data code in-process on small hand-made archives and checks the printed text, the
// bytes written, the archive position and the error count. A test wraps its bytes in a DecodeRun,
// lets set_header fill the global entry, adjusts options, then calls the code inside capture,
// which also catches a fatal end. The order matters: the DecodeRun constructor sets options.i and
// opens the archive, so a test's own settings come after it. The entry, options and run records
// are global and outlive a case, so tests reset the fields they changed.
void set_header(const Bytes& content, uint16_t method, uint32_t compressed) {
    entry.method = method;
    entry.file_type = TYPE_BINARY;
    entry.host_os = HOST_MSDOS;
    entry.compressed_size = compressed;
    entry.original_size = uint32_t(content.size());
    entry.file_crc = pack_crc32(content);
    std::strcpy(entry.name, "DIR\\FILE.DAT");
}

// The shifted term moves the sequence on by one every 512 bytes, so blocks are not copies of each
// other. With a window of 26,624 bytes, byte 0 is 0 but byte 26,624 is 52, and a second read that
// repeated the first block would show in the comparison.
Bytes pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = uint8_t(i * 7 + (i >> 9));
    return b;
}

}  // namespace

TEST(EntryData, StoredCopyAndVerdict) {
    struct Case {
        size_t size;
        const char* progress;  // reports while copying, then the end report
    };
    // The empty entry expects 0% twice and no 100%, since no block is copied between the opening
    // report and the end report.
    const Case cases[] = {
        {0, "   0%\b\b\b\b\b   0%\b\b\b\b\b"},
        {2, "   0%\b\b\b\b\b 100%\b\b\b\b\b 100%\b\b\b\b\b"},
        // Two reads: 26,624 of 26,625 rounds to 100 as well.
        {WINDOW_SIZE + 1, "   0%\b\b\b\b\b 100%\b\b\b\b\b 100%\b\b\b\b\b 100%\b\b\b\b\b"},
    };
    for (const Case& c : cases) {
        Bytes content = pattern(c.size);
        Bytes file = content;
        file.push_back(0x99);  // the next header's first byte stays unread
        DecodeRun r(file);
        // Has to follow the constructor, which sets this switch; cleared, it lets the progress
        // reports be printed.
        options.i = false;
        set_header(content, 0, uint32_t(content.size()));
        // The run object owns this stream and closes it in its destructor; output_file merely
        // points to it.
        r.out = tmpfile();
        output_file = r.out;
        r.capture([] { process_entry_data(); });
        EXPECT_EQ(r.printed, std::string(c.progress) + "OK   \n") << c.size;
        EXPECT_TRUE(r.written() == content) << c.size;
        EXPECT_EQ(ftell(r.archive), long(c.size));
        // The size field is used as the count of bytes still to read, so a full copy leaves it at
        // zero.
        EXPECT_EQ(entry.compressed_size, 0u);
        EXPECT_EQ(run.error_count, 0);
    }
}

TEST(EntryData, CrcMismatchIsCountedAndTheRunGoesOn) {
    // Method 7 gets the same compressed data as method 1 and must end the same way: a nonzero
    // method goes through the decoder.
    for (uint16_t method : std::initializer_list<uint16_t>{0, 1, 7}) {
        Bytes content = bytes_of("some text that will not match its crc");
        Bytes data = method == 0 ? content : compress_data(content);
        DecodeRun r(data);
        set_header(content, method, uint32_t(data.size()));
        // One bit of the expected CRC is flipped after set_header computed it. The data itself
        // stays intact, so decoding runs to its end and the verdict alone fails.
        entry.file_crc ^= 1;
        run.error_count = 0;
        r.capture([] { test_entry(); });
        EXPECT_EQ(r.printed, "Testing DIR\\FILE.DAT, Data error!\n") << method;
        // Still -1 means that no fatal end was caught, so a data error is counted and control
        // returns to the caller.
        EXPECT_EQ(r.exit_status, -1);
        EXPECT_EQ(run.error_count, 1);
    }
}

// Directories and entries of TYPE_NO_DATA still get a verdict. The CRC of no bytes is 0, so a
// header CRC of 0 gives OK and 5 gives the data error. The ten bytes in the archive and the
// compressed size of 10 must stay untouched.
TEST(EntryData, EntriesWithoutDataReadNothing) {
    for (uint16_t type : {TYPE_DIRECTORY, TYPE_NO_DATA}) {
        for (uint32_t crc : {0u, 5u}) {
            DecodeRun r(Bytes(10, 0xAB));
            set_header({}, 1, 10);
            entry.file_type = type;
            entry.original_size = 1234;
            entry.file_crc = crc;
            options.k = true;
            run.error_count = 0;
            r.capture([] { process_entry_data(); });
            // DecodeRun does not reset this switch, so it would otherwise add the size text to the
            // output of later tests.
            options.k = false;
            EXPECT_EQ(r.printed, std::string("      1234 bytes, ") + (crc == 0 ? "OK   \n" : "Data error!\n"));
            EXPECT_EQ(ftell(r.archive), 0);
            EXPECT_EQ(entry.compressed_size, 10u);
        }
    }
}

// The first read of a full window succeeds; the second wants 100 bytes and finds 50. That ends the
// run with status 1 before any verdict is printed.
TEST(EntryData, ShortStoredDataIsFatal) {
    Bytes content = pattern(WINDOW_SIZE + 100);
    Bytes cut(content.begin(), content.begin() + WINDOW_SIZE + 50);
    DecodeRun r(cut);
    set_header(content, 0, uint32_t(content.size()));
    r.capture([] { process_entry_data(); });
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.printed, "\nCan't read file!  Damaged file?\n");
}

// Decrypting zero bytes leaves the key bytes themselves in the buffer, so the expected array is
// the key: password byte plus modifier, modulo 256.
TEST(EntryData, KeyRunsOverThePasswordWithTheModifier) {
    options.password = "aZ\xF0";
    // 0xF0 + 0x20 wraps to 0x10; the key restarts with each entry.
    for (int entry_no = 0; entry_no < 2; entry_no++) {
        // Seven bytes of a three-byte key leave the position at 1, so the second round would begin
        // with 'Z' + 0x20 if this call did not go back to the start.
        start_decryption(0x20);
        uint8_t bytes[7] = {};
        decrypt_bytes(bytes, 2);
        // An empty call must not move the key position; the next call goes on at the third
        // password byte.
        decrypt_bytes(bytes + 2, 0);
        decrypt_bytes(bytes + 2, 5);
        const uint8_t expected[7] = {'a' + 0x20, 'Z' + 0x20, 0x10, 'a' + 0x20, 'Z' + 0x20, 0x10, 'a' + 0x20};
        EXPECT_EQ(0, std::memcmp(bytes, expected, 7)) << entry_no;
    }
}

TEST(EntryData, ScrambledEntriesRoundTrip) {
    Bytes content;
    for (int i = 0; i < 3000; i++) content.push_back(uint8_t("scrambled data "[i % 15]));
    // The padding takes the content past one window, so the key position has to carry over from
    // one block to the next.
    content.resize(WINDOW_SIZE + 500, 0x11);
    struct Case {
        uint16_t method;
        const char* password;
        bool ok;
        size_t slack;  // compressed data longer than needed; the decoder leaves it unread
    };
    const Case cases[] = {{0, "Key", true, 0}, {1, "Key", true, 0}, {1, "Key", true, 40},
                          {0, "kEY", false, 0}, {1, "kEY", false, 0}};
    for (const Case& c : cases) {
        Bytes data = c.method == 0 ? content : compress_data(content);
        // The slack is added before scrambling, so it is scrambled too and counts in the
        // compressed size.
        data.resize(data.size() + c.slack, 0);
        // The data is scrambled with "Key" in all cases, while the case's password is the one used
        // for reading. "kEY" therefore also shows that letter case matters.
        garble_bytes(data, "Key", 0xE1);
        DecodeRun r(data);
        set_header(content, c.method, uint32_t(data.size()));
        entry.garbled = true;
        entry.garble_modifier = 0xE1;
        options.g = true;
        options.password = c.password;
        run.error_count = 0;
        r.out = tmpfile();
        output_file = r.out;
        r.capture([] { process_entry_data(); });
        if (c.ok) {
            EXPECT_EQ(r.printed, "OK   \n") << c.method;
            EXPECT_TRUE(r.written() == content) << c.method;
        } else {
            // A wrong key gives the data error, or the table error with the
            // password hint when the code tables come out inconsistent.
            EXPECT_TRUE(r.printed == "Data error!\n" || r.printed == "\nBad file data or bad password\n")
                << c.method << ": " << r.printed;
        }
    }
    // Neither set_header nor DecodeRun clears these, and the tests that follow expect plain data.
    entry.garbled = false;
    options.g = false;
}

TEST(EntryData, TextFromOtherHostsKeepsSevenBits) {
    Bytes content = {'a', 0xE9, '\n', 0x80, 'z', 0xFF};
    struct Case {
        uint16_t type;
        uint8_t host;
        bool seven_bit;
    };
    // The last two cases each meet one condition only: text from MS-DOS, and binary from another
    // host. Both must come out unchanged.
    const Case cases[] = {
        {TYPE_TEXT, HOST_UNIX, true}, {TYPE_TEXT, HOST_WIN32, true}, {TYPE_TEXT, HOST_WIN95, true},
        {TYPE_TEXT, HOST_MSDOS, false}, {TYPE_BINARY, HOST_UNIX, false},
    };
    for (const Case& c : cases) {
        DecodeRun r(content);
        set_header(content, 0, uint32_t(content.size()));
        entry.file_type = c.type;
        entry.host_os = c.host;
        r.out = tmpfile();
        output_file = r.out;
        r.capture([] { process_entry_data(); });
        Bytes expected = content;
        // For example 0xE9 becomes 0x69, 0x80 becomes 0 and 0xFF becomes 0x7F, while the line feed
        // stays as it is.
        if (c.seven_bit)
            for (uint8_t& b : expected) b &= 0x7F;
        EXPECT_TRUE(r.written() == expected) << int(c.host);
        // The CRC is that of the bytes as stored.
        EXPECT_EQ(r.printed, "OK   \n") << int(c.host);
    }
}

TEST(EntryData, FailedWritesAreFatal) {
    // Also an entry that fits in the output's buffer: its failed write shows
    // before the verdict, not as OK.
    for (size_t size : {size_t(3 * WINDOW_SIZE), size_t(100)})
    for (uint16_t type : {TYPE_BINARY, TYPE_TEXT}) {
        Bytes content = pattern(size);
        DecodeRun r(content);
        set_header(content, 0, uint32_t(content.size()));
        entry.file_type = type;
        entry.host_os = HOST_UNIX;
        // This device opens normally and fails writes with a disk-full error. Because stdio
        // buffers, the 100-byte entry meets the failure when the buffer is flushed, not when its
        // bytes are handed over.
        r.out = fopen("/dev/full", "wb");
        ASSERT_NE(r.out, nullptr);
        output_file = r.out;
        r.capture([] { process_entry_data(); });
        EXPECT_EQ(r.exit_status, 1) << type;
        EXPECT_EQ(r.printed, "\nCan't write file!  Disk full?\n") << type;
        clearerr(r.out);
        output_file = nullptr;
    }
}

TEST(EntryData, RefusedEntriesAreSkipped) {
    struct Case {
        const char* what;
        bool garbled, g, j;
        uint8_t host;
        const char* reason;  // nullptr: processed
    };
    // The second case meets both grounds for refusal and expects the encryption text, so that
    // check comes first. WIN32 entries need no switch, unlike WIN95 ones.
    const Case cases[] = {
        {"garbled without password", true, false, false, HOST_MSDOS, "File is encrypted, "},
        {"garbled WIN95 without password", true, false, false, HOST_WIN95, "File is encrypted, "},
        {"garbled with password", true, true, false, HOST_MSDOS, nullptr},
        {"WIN95 without j", false, false, false, HOST_WIN95, "Requires WIN95 DOS support or -j option, "},
        {"WIN95 with j", false, false, true, HOST_WIN95, nullptr},
        {"WIN32 without j", false, false, false, HOST_WIN32, nullptr},
    };
    for (const Case& c : cases) {
        Bytes content = bytes_of("abc");
        Bytes file = content;
        // The archive is longer than the three-byte entry, so a position of 3 after a skip shows
        // that exactly the entry's data was passed over.
        file.resize(20, 0);
        DecodeRun r(file);
        set_header(content, 0, 3);
        entry.garbled = c.garbled;
        entry.garble_modifier = 0;
        entry.host_os = c.host;
        options.g = c.g;
        options.j = c.j;
        options.password = "p";
        long_names = 0;
        // The scrambled bytes replace the plain ones in the archive already opened. set_header
        // took the CRC from the plain content before this, so OK requires correct unscrambling.
        // The rewind puts the position back to the start and allows reading after the write.
        if (c.garbled) {
            garble_bytes(content, "p", 0);
            std::fseek(r.archive, 0, SEEK_SET);
            std::fwrite(content.data(), 1, 3, r.archive);
            std::rewind(r.archive);
        }
        // Neither result of test_entry is -1, so a call that ended early without returning would
        // be noticed.
        int tested = -1;
        run.error_count = 0;
        r.capture([&] { tested = test_entry(); });
        if (c.reason) {
            EXPECT_EQ(tested, 0) << c.what;
            // One line: the reason, then the skip report; the data is passed over.
            EXPECT_EQ(r.printed, std::string(c.reason) + "Skipped DIR\\FILE.DAT\n") << c.what;
            EXPECT_EQ(ftell(r.archive), 3) << c.what;
        } else {
            EXPECT_EQ(tested, 1) << c.what;
            EXPECT_EQ(r.printed, "Testing DIR\\FILE.DAT, OK   \n") << c.what;
        }
        EXPECT_EQ(run.error_count, 0) << c.what;
    }
    entry.garbled = false;
    options.g = options.j = false;
}

// A Ctrl-C that arrives while a long entry is being written is taken at the
// next block, not when the entry is done.
TEST(EntryData, PendingBreakStopsTheNextBlock) {
    static int breaks;  // the handler takes no captures
    breaks = 0;
    dos_set_break_handler([] {
        ++breaks;
        dos_exit(1);
    });
    Bytes content = pattern(3 * WINDOW_SIZE);
    DecodeRun r(content);
    set_header(content, 0, uint32_t(content.size()));
    // Raised outside capture on purpose: the signal is merely noted here, and the handler runs
    // once the copy loop looks for it. Its dos_exit is then caught by capture, because DecodeRun
    // has set trap_exit.
    raise(SIGINT);
    r.capture([] { process_entry_data(); });
    EXPECT_EQ(breaks, 1);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.printed.find("OK"), std::string::npos) << r.printed;
    dos_restore_break_default();
}
