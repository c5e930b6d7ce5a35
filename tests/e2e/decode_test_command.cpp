// The test command over packed self-extractors: verdicts per entry, counted
// data errors, scrambled entries with and without the password.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "archive/headers.h"
#include "support/test_support.h"

namespace {

// Packs generated entries into self-extractors on disk, runs them as child processes and checks
// exit status, printed lines and, in the last test, the extracted files. Contents come from a
// seeded generator, so they are the same on each run. Damage and scrambling are applied to a
// finished entry, after its header was made and before write_archive puts it in the archive, so
// the header keeps describing the original content. Most runs go through run_test, which tests
// without extracting.
Bytes text_content(size_t n, uint32_t seed) {
    static const char* words[] = {"window ", "block ", "the ", "entry ", "code\n", "table ", "of ", "QOV "};
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < n) s += words[rng() % 8];
    s.resize(n);
    return bytes_of(s);
}

// About one byte in five is random; the others form runs of 97 equal values that step up by one
// and wrap, so index 97 gives 1 and index 24,832 gives 0 again. The result compresses but still
// contains scattered literals.
Bytes binary_content(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = uint8_t(rng() % 5 == 0 ? rng() : i / 97);
    return b;
}

// Works on its own copy of the entry. The modifier goes into the header because the extractor
// needs it, with the password, to rebuild the key. The header CRC is left alone, so it still
// belongs to the unscrambled content.
PackEntry scrambled(PackEntry e, const std::string& password, uint8_t modifier) {
    e.header.flags |= FLAG_GARBLED;
    e.header.garble_modifier = modifier;
    garble_bytes(e.data, password, modifier);
    return e;
}

// The -i switch keeps progress reports out of the output, so a name and its verdict can be matched
// as one string. Extra arguments may be switches or the names of entries to select.
ChildResult run_test(const std::string& sfx, std::vector<std::string> extra = {}) {
    ChildOptions o;
    o.args = {"-t", "-y", "-i"};
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    return run_sfx(sfx, o);
}

}  // namespace

TEST(E2eDecode, TestRunReportsEveryEntryOk) {
    // The two binary entries are larger than the decoder's window, one compressed and one stored,
    // and the last entry has no content at all.
    std::vector<PackEntry> entries = {
        make_compressed_entry("DOCS\\README.TXT", text_content(90000, 1)),
        make_compressed_entry("DATA.BIN", binary_content(200000, 2)),
        make_stored_entry("STORED.DAT", binary_content(30000, 3)),
        make_compressed_entry("EMPTY.TXT", {}),
    };
    std::string sfx = make_sfx(scratch_dir() + "/ok.exe", write_archive(main_header(), entries));
    ChildResult r = run_test(sfx);
    EXPECT_EQ(r.status, 0) << r.out;
    for (const char* line : {"Testing DOCS\\README.TXT, OK   \n", "Testing DATA.BIN, OK   \n",
                             "Testing STORED.DAT, OK   \n", "Testing EMPTY.TXT, OK   \n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    EXPECT_EQ(r.out.find("error"), std::string::npos) << r.out;

    // With the progress indicator and the k switch: size, percentages that
    // step back over themselves, then the verdict.
    ChildOptions o;
    // Here -i is left out so that percentages appear, and the name limits the run to one entry.
    o.args = {"-t", "-y", "-k", "DATA.BIN"};
    ChildResult k = run_sfx(sfx, o);
    EXPECT_EQ(k.status, 0) << k.out;
    // The size is padded to ten columns, and five backspaces step back over the five characters of
    // the percentage.
    EXPECT_NE(k.out.find("Testing DATA.BIN,     200000 bytes,    0%\b\b\b\b\b"), std::string::npos) << k.out;
    EXPECT_NE(k.out.find(" 100%\b\b\b\b\bOK   \n"), std::string::npos) << k.out;
}

TEST(E2eDecode, DamagedEntriesAreCountedAndTheRunGoesOn) {
    PackEntry good = make_compressed_entry("GOOD.TXT", text_content(50000, 4));
    PackEntry stored = make_stored_entry("STORED.BIN", binary_content(4000, 5));
    // A flipped bit in stored data spoils one byte and nothing else. In compressed data it could
    // upset the code tables and end the run instead.
    stored.data[1234] ^= 0x40;
    PackEntry wrong_crc = make_compressed_entry("WRONG.TXT", text_content(20000, 6));
    wrong_crc.header.file_crc ^= 0x80000000u;
    // The good entry stands between the two bad ones, so its OK shows that the run went on after
    // the first error.
    std::string sfx = make_sfx(scratch_dir() + "/bad.exe", write_archive(main_header(), {stored, good, wrong_crc}));
    ChildResult r = run_test(sfx);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Testing STORED.BIN, Data error!\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Testing GOOD.TXT, OK   \n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Testing WRONG.TXT, Data error!\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nFound     2 error(s)!\n"), std::string::npos) << r.out;
}

TEST(E2eDecode, BrokenCodeTablesEndTheRun) {
    // The first block header overwritten after its symbol count: the first
    // length of the length-code set comes out as 20 bits.
    PackEntry e = make_compressed_entry("BROKEN.TXT", text_content(5000, 7));
    // Bytes 0 and 1 hold the 16-bit symbol count and are kept. The 32 one bits written here fill
    // the five-bit count of lengths and run on into the first length.
    for (int k = 2; k < 6; k++) e.data[size_t(k)] = 0xFF;
    std::string sfx = make_sfx(scratch_dir() + "/broken.exe", write_archive(main_header(), {e}));
    ChildResult r = run_test(sfx);
    EXPECT_EQ(r.status, 1);
    // The message follows the entry's name directly, with no verdict, and lacks the password hint
    // because the entry is not scrambled.
    EXPECT_NE(r.out.find("Testing BROKEN.TXT, \nBad file data\n"), std::string::npos) << r.out;
}

TEST(E2eDecode, ScrambledEntriesNeedThePassword) {
    PackEntry plain = make_compressed_entry("PLAIN.TXT", text_content(3000, 8));
    // The two secret entries share a password but have different modifiers, so their keys differ.
    PackEntry secret = scrambled(make_compressed_entry("SECRET.TXT", text_content(60000, 9)), "Open Sesame", 0x9C);
    PackEntry secret_stored = scrambled(make_stored_entry("SECRET.BIN", binary_content(3000, 10)), "Open Sesame", 0x21);
    std::string sfx =
        make_sfx(scratch_dir() + "/secret.exe", write_archive(main_header(), {plain, secret, secret_stored}));

    ChildResult without = run_test(sfx);
    // Skipped entries are not errors, so the status stays 0.
    EXPECT_EQ(without.status, 0) << without.out;
    EXPECT_NE(without.out.find("Testing PLAIN.TXT, OK   \n"), std::string::npos) << without.out;
    EXPECT_NE(without.out.find("File is encrypted, Skipped SECRET.TXT\n"), std::string::npos) << without.out;
    EXPECT_NE(without.out.find("File is encrypted, Skipped SECRET.BIN\n"), std::string::npos) << without.out;
    EXPECT_EQ(without.out.find("Testing SECRET"), std::string::npos) << without.out;

    // The password is attached to the switch and, blank included, travels as a single argument.
    ChildResult with = run_test(sfx, {"-gOpen Sesame"});
    EXPECT_EQ(with.status, 0) << with.out;
    EXPECT_NE(with.out.find("Testing SECRET.TXT, OK   \n"), std::string::npos) << with.out;
    EXPECT_NE(with.out.find("Testing SECRET.BIN, OK   \n"), std::string::npos) << with.out;

    // The stored entry is picked because a wrong key there can only spoil the CRC; with compressed
    // data the tables might fail first and give another message.
    ChildResult wrong = run_test(sfx, {"-gopen sesame", "SECRET.BIN"});
    EXPECT_EQ(wrong.status, 1);
    EXPECT_NE(wrong.out.find("Testing SECRET.BIN, Data error!\n"), std::string::npos) << wrong.out;
}

TEST(E2eDecode, TextEntriesFromOtherHostsLoseTheTopBit) {
    // Line feeds become carriage return and line feed for every text entry;
    // only entries of hosts other than MS-DOS lose the top bit. The CRC is
    // that of the stored bytes either way.
    const Bytes content = {'l', 'i', 'n', 'e', 0xE9, '\n', 0xC1, 'b', '\r', '\n'};
    PackEntry unix_text = make_compressed_entry("UNIX.TXT", content);
    unix_text.header.file_type = 1;
    unix_text.header.host_os = HOST_UNIX;
    unix_text.header.stamp = 1700000000;
    PackEntry dos_text = make_stored_entry("DOS.TXT", content);
    dos_text.header.file_type = 1;
    std::string dir = scratch_dir();
    std::string sfx = make_sfx(dir + "/text.exe", write_archive(main_header(), {unix_text, dos_text}));
    std::string target = scratch_dir();
    ChildOptions o;
    // Without -t the entries are extracted, into the fresh folder that is the child's working
    // directory.
    o.args = {"-y", "-i"};
    o.cwd = target;
    ChildResult r = run_sfx(sfx, o);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("error"), std::string::npos) << r.out;
    // 0xE9 becomes 0x69 and 0xC1 becomes 0x41. The content's own carriage return does not stop
    // another from being added before the line feed, hence two in a row at the end.
    EXPECT_EQ(read_file(target + "/UNIX.TXT"), Bytes({'l', 'i', 'n', 'e', 0x69, '\r', '\n', 0x41, 'b', '\r', '\r', '\n'}));
    EXPECT_EQ(read_file(target + "/DOS.TXT"), Bytes({'l', 'i', 'n', 'e', 0xE9, '\r', '\n', 0xC1, 'b', '\r', '\r', '\n'}));
}
