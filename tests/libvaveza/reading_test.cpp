// The library's reader over archives the packer's writer makes: bare, behind
// the module, behind a foreign MZ stub; entry fields, data and verdicts.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "pack/writer.h"
#include "support/test_support.h"
#include "vaveza/vaveza.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace {

// Makes n bytes of repeatable text from a linear congruential generator whose 32-bit state wraps.
// Starting from 1, the first state is 1103527590; its upper half is 16838, and 16838 % 5 picks
// word 3, "delta ". The same n gives the same bytes on each call, so tests can compare against a
// fresh copy.
Bytes sample_text(size_t n) {
    Bytes b;
    uint32_t x = 1;
    while (b.size() < n) {
        x = x * 1103515245u + 12345u;
        static const char* const words[] = {"alpha ", "beta ", "gamma\n", "delta ", "\xE9t\xE9 "};
        const char* w = words[(x >> 16) % 5];
        b.insert(b.end(), w, w + std::strlen(w));
    }
    // Whole words overshoot n by a few bytes, so the last word is cut to make the length exact.
    // With n = 0 the loop does not run and the result is empty.
    b.resize(n);
    return b;
}

// Works on a finished entry: garbling covers the data as it is stored, so compression has to come
// first. The flag and modifier must go into the header along with it, since the reader learns from
// them that, and how, to undo the garbling. The entry is taken by value, so the caller's own stays
// plain.
PackEntry scrambled(PackEntry e, const std::string& password, uint8_t modifier) {
    garble_bytes(e.data, password, modifier);
    e.header.flags |= vaveza::flag_garbled;
    e.header.garble_modifier = modifier;
    return e;
}

// Three kinds of data, a folder and a scrambled entry.
struct Sample {
    // Fifteen bytes, stored as they are; both the plain and the scrambled stored entry hold them.
    Bytes small = bytes_of("hello, library\n");
    Bytes big = sample_text(70000);  // several windows
    Bytes archive;
    Sample() {
        std::vector<PackEntry> entries;
        // The tests address entries by position, so this order is fixed: 0 stored, 1 compressed, 2
        // folder, 3 scrambled compressed, 4 scrambled stored. A new entry belongs at the end, and
        // the count of 5 in the tests must follow.
        entries.push_back(make_stored_entry("DOCS\\README.TXT", small));
        entries.push_back(make_compressed_entry("DOCS\\BIG.TXT", big));
        PackEntry dir = make_stored_entry("DOCS", {});
        dir.header.file_type = vaveza::type_directory;
        dir.header.attributes = vaveza::attr_directory;
        entries.push_back(dir);
        entries.push_back(scrambled(make_compressed_entry("SECRET.BIN", big), "pw!", 7));
        entries.push_back(scrambled(make_stored_entry("SECRET.TXT", small), "pw!", 250));
        entries[0].header.stamp = 0x00210000;  // 1980-01-01 00:00:00
        archive = write_archive(main_header("the comment"), entries);
    }
};

// Gathers what a read delivers, along with the number of calls and the largest piece, for tests of
// chunking.
struct Collected {
    Bytes bytes;
    size_t calls = 0, largest = 0;
    vaveza::Sink sink() {
        // Captures this, so the Collected must stay in place and alive for as long as the sink is
        // in use. Returning true asks the reader to go on.
        return [this](const uint8_t* p, size_t n) {
            bytes.insert(bytes.end(), p, p + n);
            calls++;
            largest = std::max(largest, n);
            return true;
        };
    }
};

// The sample opened from memory and walked.
struct Opened {
    // Declared before the archive, so its bytes exist when the constructor opens them and are
    // destroyed only after the archive object is.
    Sample s;
    vaveza::Archive a;
    std::vector<vaveza::Entry> entries;
    Opened() {
        // EXPECT rather than ASSERT: a fatal assertion returns from its function in a way that a
        // constructor does not allow.
        EXPECT_EQ(vaveza::open_memory(s.archive.data(), s.archive.size(), a), vaveza::Result::ok);
        EXPECT_EQ(vaveza::list_entries(a, entries), vaveza::Result::ok);
        EXPECT_EQ(entries.size(), 5u);
    }
};

// Fixes the zone for turning DOS local stamps into Unix time, so the expected seconds do not
// depend on the machine's own zone.
vaveza::OpenOptions in_utc() {
    vaveza::OpenOptions o;
    o.zone = &vaveza::utc_time_zone();
    return o;
}

TEST(LibraryReading, BareArchiveEntriesAndData) {
    Sample s;
    vaveza::Archive a;
    ASSERT_EQ(vaveza::open_memory(s.archive.data(), s.archive.size(), a, in_utc()), vaveza::Result::ok);
    EXPECT_EQ(a.module, vaveza::ModuleKind::none);
    EXPECT_EQ(a.offset, 0u);
    EXPECT_FALSE(a.has_trailer);
    EXPECT_EQ(a.comment, "the comment");

    std::vector<vaveza::Entry> entries;
    uint64_t end = 0;
    ASSERT_EQ(vaveza::list_entries(a, entries, &end), vaveza::Result::ok);
    // Nothing follows the end marker here, so the walk ends exactly at the archive's last byte.
    EXPECT_EQ(end, s.archive.size());
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[0].name, "DOCS\\README.TXT");
    EXPECT_EQ(entries[0].name_utf8, "DOCS/README.TXT");
    // "DOCS\" takes five bytes, so the base name starts at 5.
    EXPECT_EQ(entries[0].base_name_offset, 5u);
    // 1980-01-01 is 3,652 days after 1970-01-01 (ten years of 365 days and two leap days); times
    // 86,400 that is 315,532,800.
    EXPECT_EQ(entries[0].unix_time, 315532800);
    EXPECT_EQ(entries[0].dos_stamp, 0x00210000u);
    // A stored entry's data stands in the archive unchanged, which checks data_offset without
    // going through read_entry.
    EXPECT_TRUE(std::equal(s.small.begin(), s.small.end(), s.archive.begin() + entries[0].data_offset));
    EXPECT_EQ(entries[1].method, 1);
    EXPECT_EQ(entries[1].original_size, s.big.size());
    EXPECT_TRUE(entries[2].directory);
    EXPECT_FALSE(entries[2].has_data);
    EXPECT_TRUE(entries[3].garbled);
    for (size_t i = 0; i < entries.size(); i++) EXPECT_EQ(entries[i].index, i);

    // A null content means one of two things: with an ok result the sink must have received
    // nothing, as for the folder; with a failing result what it received is left unchecked.
    struct Case {
        size_t entry;
        const char* password;
        vaveza::Result result;
        const Bytes* content;
    } cases[] = {
        {0, "", vaveza::Result::ok, &s.small},
        {1, "", vaveza::Result::ok, &s.big},
        {2, "", vaveza::Result::ok, nullptr},
        {3, "pw!", vaveza::Result::ok, &s.big},
        {4, "pw!", vaveza::Result::ok, &s.small},
        {3, "", vaveza::Result::password_required, nullptr},
        {4, "", vaveza::Result::password_required, nullptr},
        {3, "wrong", vaveza::Result::bad_password, nullptr},
        {4, "wrong", vaveza::Result::bad_password, nullptr},
        {1, "ignored", vaveza::Result::ok, &s.big},  // a password does not touch plain entries
    };
    for (const Case& c : cases) {
        Collected got;
        vaveza::ReadOptions o;
        o.password = c.password;
        EXPECT_EQ(vaveza::read_entry(a, entries[c.entry], got.sink(), o), c.result) << c.entry << " " << c.password;
        if (c.content) {
            EXPECT_EQ(got.bytes, *c.content) << c.entry;
        } else if (c.result == vaveza::Result::ok) {
            EXPECT_TRUE(got.bytes.empty());
        }
    }
    // An empty sink tests.
    EXPECT_EQ(vaveza::read_entry(a, entries[1], nullptr), vaveza::Result::ok);
}

// Every entry reads as it would alone: a match that reaches back before its
// start finds zeros, whatever was read before it, be it an entry within one
// window, one of several windows, a damaged one or the same probe again.
TEST(LibraryReading, EntriesReadAsAlone) {
    // A block of one symbol, all three sets single-valued: a match of three
    // bytes at position 26,000, which reaches back to where the window's
    // first 20,000 bytes stand.
    PackEntry probe = make_stored_entry("PROBE.BIN", {0x00, 0x01, 0x00, 0x00, 0x10, 0x00, 0x3E, 0x59, 0x00});
    // After 16 bits for a block of one symbol, the nine bytes above hold length code 0, literal
    // symbol 256 (a match of three) and position class 15, each a single value that costs no bits
    // when used. The next 14 bits are 9,616, and 16,384 + 9,616 = 26,000. In a window of 26,624
    // that lands near index 624, well inside the first 20,000 bytes. The header was made for
    // stored data, so method, size and CRC are replaced.
    probe.header.method = vaveza::method_compressed;
    probe.header.original_size = 3;
    probe.header.file_crc = pack_crc32(Bytes(3, 0));
    // Only the recorded CRC is wrong: the stream itself decodes in full and fills the window with
    // 'd' before the verdict falls. Bytes left behind by it would show as nonzero in the next
    // probe.
    PackEntry damaged = make_compressed_entry("BAD.TXT", Bytes(20000, 'd'));
    damaged.header.file_crc ^= 1;
    // (Four and eight windows bring the decoder's window back to where an
    // entry starts.)
    std::vector<PackEntry> entries = {make_compressed_entry("WITHIN.TXT", Bytes(20000, 'w')), probe,
                                      make_compressed_entry("SEVERAL.TXT", sample_text(5 * 26624 + 99)), probe,
                                      damaged, probe, probe,
                                      make_compressed_entry("FOUR.TXT", sample_text(4 * 26624 + 99)), probe,
                                      make_compressed_entry("EIGHT.TXT", sample_text(8 * 26624 + 7)), probe};
    Bytes archive = write_archive(main_header(), entries);
    vaveza::Archive a;
    ASSERT_EQ(vaveza::open_memory(archive.data(), archive.size(), a), vaveza::Result::ok);
    std::vector<vaveza::Entry> listed;
    ASSERT_EQ(vaveza::list_entries(a, listed), vaveza::Result::ok);
    ASSERT_EQ(listed.size(), entries.size());
    for (size_t k = 0; k < listed.size(); k++) {
        Collected c;
        vaveza::Result r = vaveza::read_entry(a, listed[k], c.sink());
        // The other entries are compressed too, so the method alone does not single out a probe;
        // its data has to match as well.
        if (entries[k].header.method == probe.header.method && entries[k].data == probe.data) {
            EXPECT_EQ(r, vaveza::Result::ok) << k;
            EXPECT_EQ(c.bytes, Bytes(3, 0)) << k;
        } else {
            // Index 4 is the damaged entry's place in the list above and must move with it. For
            // the rest the verdict is enough, as it includes the CRC.
            EXPECT_EQ(r, k == 4 ? vaveza::Result::bad_data : vaveza::Result::ok) << k;
        }
    }
}

TEST(LibraryReading, SinkChunksAndCancel) {
    Opened o_;
    const Sample& s = o_.s;
    const vaveza::Archive& a = o_.a;
    const std::vector<vaveza::Entry>& entries = o_.entries;
    // The same content once plain and once scrambled, so chunking and cancelling are checked with
    // and without the garbling step.
    for (size_t which : {size_t(1), size_t(3)}) {
        Collected got;
        vaveza::ReadOptions o;
        o.password = "pw!";
        o.chunk = 1000;
        ASSERT_EQ(vaveza::read_entry(a, entries[which], got.sink(), o), vaveza::Result::ok);
        EXPECT_EQ(got.bytes, s.big);
        EXPECT_LE(got.largest, 1000u);
        // 70,000 bytes in pieces of at most 1,000 need at least 70 calls; the reader may use more,
        // smaller ones.
        EXPECT_GE(got.calls, s.big.size() / 1000);

        size_t calls = 0;
        // The first call counts to 1 and returns true, the second counts to 2 and returns false. A
        // final count of exactly 2 shows that the sink is not called again after refusing.
        vaveza::Sink stop_second = [&](const uint8_t*, size_t) { return ++calls < 2; };
        EXPECT_EQ(vaveza::read_entry(a, entries[which], stop_second, o), vaveza::Result::cancelled);
        EXPECT_EQ(calls, 2u);
    }
}

// A sink may read another entry while it is called; both come out whole.
TEST(LibraryReading, ReadInsideASink) {
    Opened o_;
    Collected outer, inner;
    // Starts as a failure, so the test cannot pass if the inner read never runs.
    vaveza::Result inner_result = vaveza::Result::io_error;
    vaveza::ReadOptions with_password;
    with_password.password = "pw!";
    vaveza::Sink sink = [&](const uint8_t* p, size_t n) {
        // True only until the outer data has begun to arrive, so the inner read runs once, in the
        // middle of the outer one.
        if (outer.bytes.empty())
            inner_result = vaveza::read_entry(o_.a, o_.entries[3], inner.sink(), with_password);
        // Copied after the inner read on purpose: if both reads shared a buffer, p would by now
        // point at the inner entry's bytes.
        outer.bytes.insert(outer.bytes.end(), p, p + n);
        return true;
    };
    EXPECT_EQ(vaveza::read_entry(o_.a, o_.entries[1], sink), vaveza::Result::ok);
    EXPECT_EQ(inner_result, vaveza::Result::ok);
    EXPECT_EQ(outer.bytes, o_.s.big);
    EXPECT_EQ(inner.bytes, o_.s.big);
}

// Damage at each place: the verdict names it, and nothing is called ok.
TEST(LibraryReading, DamageIsNamed) {
    // The entries listed from the intact archive are reused on the damaged copies. Their offsets
    // still hold, because each copy only has a byte flipped or its tail removed.
    Opened o_;
    const Sample& s = o_.s;
    const std::vector<vaveza::Entry>& entries = o_.entries;
    const vaveza::Entry& big = entries[1];
    const vaveza::Entry& small = entries[0];

    // A flipped data byte, of a compressed and of a stored entry.
    for (const vaveza::Entry* e : {&big, &small}) {
        Bytes b = s.archive;
        // For the stored entry this is byte 15 / 2 = 7 of its data. The null sink still gets a
        // full verdict, so a read can serve as a test alone.
        b[e->data_offset + e->compressed_size / 2] ^= 0x10;
        vaveza::Archive d;
        ASSERT_EQ(vaveza::open_memory(b.data(), b.size(), d), vaveza::Result::ok);
        EXPECT_EQ(vaveza::read_entry(d, *e, nullptr), vaveza::Result::bad_data) << e->name;
    }
    {  // a flipped header byte
        Bytes b = s.archive;
        b[big.header_offset + 10] ^= 1;
        vaveza::Archive d;
        ASSERT_EQ(vaveza::open_memory(b.data(), b.size(), d), vaveza::Result::ok);
        std::vector<vaveza::Entry> got;
        EXPECT_EQ(vaveza::list_entries(d, got), vaveza::Result::bad_header_crc);
        // The walk stops at the bad header but keeps what it had listed: the one entry before it.
        EXPECT_EQ(got.size(), 1u);
    }
    // Cut inside compressed data, inside stored data, inside a header, and
    // before the end marker.
    struct Cut {
        uint64_t at;
        // The two verdicts are separate: a cut ends the listing early, yet an entry that lies
        // wholly before it still reads as ok.
        vaveza::Result list, read;
        size_t entry;
    } cuts[] = {
        {big.data_offset + big.compressed_size / 2, vaveza::Result::truncated, vaveza::Result::truncated, 1},
        {small.data_offset + 3, vaveza::Result::truncated, vaveza::Result::truncated, 0},
        {big.header_offset + 9, vaveza::Result::truncated, vaveza::Result::ok, 0},
        {s.archive.size() - 2, vaveza::Result::truncated, vaveza::Result::ok, 1},
    };
    for (const Cut& c : cuts) {
        vaveza::Archive d;
        // Opening succeeds for each cut, since the main header at the front is whole; the missing
        // tail shows only on listing or reading.
        ASSERT_EQ(vaveza::open_memory(s.archive.data(), size_t(c.at), d), vaveza::Result::ok) << c.at;
        std::vector<vaveza::Entry> got;
        EXPECT_EQ(vaveza::list_entries(d, got), c.list) << c.at;
        EXPECT_EQ(vaveza::read_entry(d, entries[c.entry], nullptr), c.read) << c.at;
    }
}

TEST(LibraryReading, NotAnArchive) {
    // None of the sample words contains 0x60 or 0xEA, so the header id cannot occur in this text
    // by chance.
    Bytes junk = sample_text(5000);
    vaveza::Archive a;
    EXPECT_EQ(vaveza::open_memory(junk.data(), junk.size(), a), vaveza::Result::not_an_archive);
    EXPECT_EQ(vaveza::open_memory(nullptr, 0, a), vaveza::Result::not_an_archive);
    // The id followed by a header size of zero, as an end marker has it: an id alone does not make
    // an archive.
    Bytes marker_only = {0x60, 0xEA, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(vaveza::open_memory(marker_only.data(), marker_only.size(), a), vaveza::Result::not_an_archive);
}

// A small stand-in for the ELF module: its first bytes give the image end
// every 64-bit little-endian ELF file gives (149,580), so the writer pads it
// there, as it pads the module. (The built module may be too large for the
// search in a sanitizer build.)
Bytes elf_module() {
    // Far shorter than the image end of 149,580, so write_sfx has to pad before it appends
    // anything.
    Bytes m(3000, 0x90);
    const uint8_t ident[] = {0x7F, 'E', 'L', 'F', 2, 1, 1, 0};
    std::copy(ident, ident + sizeof ident, m.begin());
    return m;
}

TEST(LibraryReading, BehindTheModule) {
    Sample s;
    Bytes kit = write_sfx(elf_module(), s.archive);
    vaveza::Archive a;
    ASSERT_EQ(vaveza::open_memory(kit.data(), kit.size(), a), vaveza::Result::ok);
    EXPECT_EQ(a.module, vaveza::ModuleKind::elf);
    EXPECT_EQ(a.image_end, 149580u);
    // The archive is the last thing in the kit, so its start is found by counting back from the
    // end.
    EXPECT_EQ(a.offset, kit.size() - s.archive.size());
    ASSERT_TRUE(a.has_trailer);
    EXPECT_EQ(a.trailer.marker, vaveza::sfx_marker);
    vaveza::ModuleCheck check;
    ASSERT_EQ(vaveza::check_module(a, check), vaveza::Result::ok);
    EXPECT_TRUE(check.intact);

    // Byte 100 lies in the module's filler, behind the eight identification bytes. The file is
    // still taken for ELF and its archive still opens; only the module's CRC changes.
    kit[100] ^= 1;
    vaveza::Archive damaged;
    ASSERT_EQ(vaveza::open_memory(kit.data(), kit.size(), damaged), vaveza::Result::ok);
    // The result says that the check could be made; whether the module is whole is told by intact
    // alone.
    ASSERT_EQ(vaveza::check_module(damaged, check), vaveza::Result::ok);
    EXPECT_FALSE(check.intact);
    EXPECT_NE(check.stored_crc, check.computed_crc);

    vaveza::Archive bare;
    ASSERT_EQ(vaveza::open_memory(s.archive.data(), s.archive.size(), bare), vaveza::Result::ok);
    // Without a module and trailer there is no recorded CRC to compare, so the check itself is
    // refused.
    EXPECT_EQ(vaveza::check_module(bare, check), vaveza::Result::not_an_archive);
}

// Another archiver's DOS module: an MZ image whose words give its end, a gap
// holding a stray id with a bad CRC, then the trailer and the archive.
TEST(LibraryReading, BehindAForeignMzModule) {
    Sample s;
    Bytes stub(1500, 0x90);
    stub[0] = 'M';
    stub[1] = 'Z';
    // The image ends at 1,200 in a stub of 1,500 bytes, which leaves a gap of 300 for the stray id
    // at 1,300. This has to precede the CRC below, as it writes into the stub.
    ASSERT_TRUE(vaveza::set_mz_image_end(stub.data(), stub.size(), 1200));
    stub[1300] = 0x60;
    stub[1301] = 0xEA;
    // Size 10, low byte first. The search must reject this candidate and go on to the real header
    // behind the trailer.
    stub[1302] = 10;
    stub[1303] = 0;
    Bytes kit = stub;
    uint8_t trailer[vaveza::sfx_trailer_size];
    // The CRC covers the whole stub, the gap included, and not just the image up to 1,200.
    vaveza::encode_sfx_trailer({0, 2, vaveza::crc32(0, stub.data(), stub.size())}, trailer);
    kit.insert(kit.end(), trailer, trailer + sizeof trailer);
    kit.insert(kit.end(), s.archive.begin(), s.archive.end());

    vaveza::Archive a;
    ASSERT_EQ(vaveza::open_memory(kit.data(), kit.size(), a), vaveza::Result::ok);
    EXPECT_EQ(a.module, vaveza::ModuleKind::mz);
    EXPECT_EQ(a.image_end, 1200u);
    EXPECT_EQ(a.offset, stub.size() + vaveza::sfx_trailer_size);
    EXPECT_EQ(a.trailer.marker, 2);
    vaveza::ModuleCheck check;
    ASSERT_EQ(vaveza::check_module(a, check), vaveza::Result::ok);
    EXPECT_TRUE(check.intact);
    std::vector<vaveza::Entry> entries;
    ASSERT_EQ(vaveza::list_entries(a, entries), vaveza::Result::ok);
    Collected got;
    ASSERT_EQ(vaveza::read_entry(a, entries[1], got.sink()), vaveza::Result::ok);
    EXPECT_EQ(got.bytes, s.big);

    // An image end at the search limit finds nothing.
    ASSERT_TRUE(vaveza::set_mz_image_end(kit.data(), kit.size(), vaveza::search_limit));
    // The archive has not moved and opened a moment ago; only the image end given in the MZ words
    // differs.
    EXPECT_EQ(vaveza::open_memory(kit.data(), kit.size(), a), vaveza::Result::not_an_archive);
}

TEST(LibraryReading, FileAndDescriptor) {
    Sample s;
    std::string dir = scratch_dir("lib");
    std::string path = dir + "/kit.exe";
    write_file(path, write_sfx(elf_module(), s.archive));
    // Kept outside the block because the descriptor test below reads with these entries; it is the
    // same file, so the offsets agree.
    std::vector<vaveza::Entry> entries;
    {
        vaveza::Archive a;
        ASSERT_EQ(vaveza::open_file(path, a), vaveza::Result::ok);
        ASSERT_EQ(vaveza::list_entries(a, entries), vaveza::Result::ok);
        vaveza::Archive copy = a;  // copies share the open file
        // Drops the first owner, so the read that follows works only if the copy keeps the file
        // open by itself.
        a = vaveza::Archive{};
        Collected got;
        ASSERT_EQ(vaveza::read_entry(copy, entries[1], got.sink()), vaveza::Result::ok);
        EXPECT_EQ(got.bytes, s.big);
    }
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    {
        // Scoped so that the archive is gone before the descriptor is closed.
        vaveza::Archive a;
        ASSERT_EQ(vaveza::open_fd(fd, a), vaveza::Result::ok);
        Collected got;
        ASSERT_EQ(vaveza::read_entry(a, entries[0], got.sink()), vaveza::Result::ok);
        EXPECT_EQ(got.bytes, s.small);
    }
    close(fd);
    vaveza::Archive missing;
    // A file that cannot be opened is told apart from one that opens but holds no archive.
    EXPECT_EQ(vaveza::open_file(dir + "/none.exe", missing), vaveza::Result::io_error);
}

// A source that fails (rather than ends) is an I/O error, not damage.
TEST(LibraryReading, FailingSource) {
    Sample s;
    std::vector<vaveza::Entry> entries;
    vaveza::Archive a;
    // At this value no read can fail, so opening and listing succeed; the lambda holds it by
    // reference, and lowering it later makes the same source start failing.
    uint64_t fail_from = UINT64_MAX;
    vaveza::ReadAt read_at = [&](uint64_t at, uint8_t* buf, size_t n) -> int64_t {
        // The source's contract in three cases: -1 for a failure, 0 at or past the end, otherwise
        // the count of bytes copied, which may be less than n.
        if (at + n > fail_from) return -1;
        if (at >= s.archive.size()) return 0;
        size_t k = std::min<uint64_t>(n, s.archive.size() - at);
        std::memcpy(buf, s.archive.data() + at, k);
        return int64_t(k);
    };
    ASSERT_EQ(vaveza::open_source(read_at, s.archive.size(), a), vaveza::Result::ok);
    ASSERT_EQ(vaveza::list_entries(a, entries), vaveza::Result::ok);
    // Reads that reach past the tenth data byte of entry 1 now fail. Entry 0 lies wholly before
    // that point and must still read as ok, which also shows that one failure does not spoil the
    // archive.
    fail_from = entries[1].data_offset + 10;
    EXPECT_EQ(vaveza::read_entry(a, entries[1], nullptr), vaveza::Result::io_error);
    EXPECT_EQ(vaveza::read_entry(a, entries[0], nullptr), vaveza::Result::ok);
}

}  // namespace

namespace {

// Which name an entry is read under, by archive kind and host.
TEST(LibraryReading, NamesByArchiveAndHost) {
    struct Case {
        const char* what;
        bool dual_name;
        uint8_t host;
        std::string name, comment;
        // Where the header says the base name begins. A value of 200 lies past the ten bytes of
        // "src/main.c", so the reader falls back on the last separator and gets 4.
        uint16_t stored_position;
        const char* utf8;
        size_t base;
    } cases[] = {
        {"dual-name: the long name", true, vaveza::host_win95, "DIR\\LONGNA~1.TXT", "Dir\\Long name.txt", 0,
         "Dir/Long name.txt", 4},
        {"dual-name without a long name", true, vaveza::host_win95, "DIR\\SHORT.TXT", "", 0, "DIR/SHORT.TXT", 4},
        {"a comment is no name", false, vaveza::host_msdos, "A\\B.TXT", "note", 9, "A/B.TXT", 2},
        {"stored position for UNIX", false, vaveza::host_unix, "src/main.c", "", 4, "src/main.c", 4},
        {"stored position past the name", false, vaveza::host_unix, "src/main.c", "", 200, "src/main.c", 4},
    };
    for (const Case& c : cases) {
        PackHeader main = main_header();
        // The flag sits in the main header and holds for the whole archive, so each case gets an
        // archive of its own.
        if (c.dual_name) main.flags |= vaveza::flag_dual_name;
        PackEntry e = make_stored_entry(c.name, bytes_of("x"));
        e.header.host_os = c.host;
        e.header.comment = c.comment;
        e.header.entry_name_position = c.stored_position;
        Bytes archive = write_archive(main, {e});
        vaveza::Archive a;
        ASSERT_EQ(vaveza::open_memory(archive.data(), archive.size(), a), vaveza::Result::ok) << c.what;
        EXPECT_EQ(a.dual_name, c.dual_name) << c.what;
        std::vector<vaveza::Entry> entries;
        ASSERT_EQ(vaveza::list_entries(a, entries), vaveza::Result::ok) << c.what;
        ASSERT_EQ(entries.size(), 1u) << c.what;
        // The name stays as stored, the short one even in a dual-name archive; the long name from
        // the comment and the forward slashes appear only in name_utf8.
        EXPECT_EQ(entries[0].name, c.name) << c.what;
        EXPECT_EQ(entries[0].name_utf8, c.utf8) << c.what;
        EXPECT_EQ(entries[0].base_name_offset, c.base) << c.what;
    }
}

}  // namespace
