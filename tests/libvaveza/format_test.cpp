// The library's format rules that need no archive: CRC, scrambling, hosts,
// names, text, stamps, module layout and the writer's records.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vaveza/vaveza.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Calls the library's format functions directly on small buffers built in memory and compares the
// results with fixed values or with a round trip. The tests share no state and can run in any
// order. The early ones take single rules: checksum, scrambling, host numbers, names, text and
// time stamps. The later ones build executable headers by hand, and the last writes a whole small
// archive and reads it back, so the encoder and the decoder check each other.
TEST(LibraryFormat, Crc32KnownValuesAndPieces) {
    struct Case {
        const char* text;
        uint32_t crc;
    } cases[] = {{"", 0}, {"a", 0xE8B7BE43}, {"123456789", 0xCBF43926},
                 {"The quick brown fox jumps over the lazy dog", 0x414FA339}};
    for (const Case& c : cases) {
        size_t n = std::strlen(c.text);
        EXPECT_EQ(vaveza::crc32(0, c.text, n), c.crc) << c.text;
        // crc32 takes and returns finished values, so it starts from 0. crc32_register works on
        // the raw register: the caller supplies the all-ones start and inverts the result, which
        // must give the same number.
        EXPECT_EQ(~vaveza::crc32_register(0xFFFFFFFF, c.text, n), c.crc) << c.text;
    }
    // Runs long enough for the wide path, split anywhere, give the whole's CRC.
    Bytes data(5000);
    // The multiplier alone would repeat every 256 bytes. The shifted term moves the pattern on
    // every 128, so byte 256 is 2 where byte 0 is 0, and a block taken from the wrong place is
    // more likely to show.
    for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 131 + (i >> 7));
    uint32_t whole = vaveza::crc32(0, data.data(), data.size());
    // 0 gives an empty first piece, 63 and 64 lie on both sides of a 64-byte boundary, and 4999
    // leaves a single byte for the second call. The first piece's finished CRC is the starting
    // value of the second.
    for (size_t split : {size_t(0), size_t(1), size_t(63), size_t(64), size_t(1000), size_t(4999)}) {
        uint32_t c = vaveza::crc32(0, data.data(), split);
        EXPECT_EQ(vaveza::crc32(c, data.data() + split, data.size() - split), whole) << split;
    }
}

TEST(LibraryFormat, GarbleInPiecesAndBack) {
    Bytes plain(100);
    for (size_t i = 0; i < plain.size(); i++) plain[i] = uint8_t(i);
    Bytes whole = plain;
    vaveza::garble(whole.data(), whole.size(), 0, "abc", 200);
    // Byte k uses password[k % 3] + 200, wrapping.
    EXPECT_EQ(whole[0], uint8_t(0 ^ uint8_t('a' + 200)));
    // Byte 4 uses password index 4 % 3 = 1, the letter b: 98 + 200 = 298 wraps to 42, and 4 ^ 42 =
    // 46.
    EXPECT_EQ(whole[4], uint8_t(4 ^ uint8_t('b' + 200)));
    Bytes pieces = plain;
    vaveza::garble(pieces.data(), 7, 0, "abc", 200);
    // The third argument is the position in the whole stream, not in the piece. At 7 the password
    // continues with index 7 % 3 = 1; passing 0 would restart it at a and break the match with the
    // single call.
    vaveza::garble(pieces.data() + 7, 93, 7, "abc", 200);
    EXPECT_EQ(pieces, whole);
    // XOR undoes itself, so the same call with the same password, modifier and position restores
    // the plain bytes.
    vaveza::garble(whole.data(), whole.size(), 0, "abc", 200);
    EXPECT_EQ(whole, plain);
    vaveza::garble(whole.data(), whole.size(), 0, "", 9);
    EXPECT_EQ(whole, plain);
}

TEST(LibraryFormat, Hosts) {
    // Runs past the twelve named hosts to show that unknown numbers are accepted: they get a null
    // name, and count neither as DOS-like nor as storing Unix time. Callers must be ready for that
    // null.
    for (uint8_t h = 0; h < 20; h++) {
        EXPECT_EQ(vaveza::is_dos_like_host(h), h == 0 || h == 10 || h == 11) << int(h);
        EXPECT_EQ(vaveza::host_stores_unix_time(h), h == 2 || h == 8) << int(h);
        EXPECT_EQ(vaveza::host_name(h) != nullptr, h < 12) << int(h);
    }
    EXPECT_STREQ(vaveza::host_name(0), "MS-DOS");
    EXPECT_STREQ(vaveza::host_name(11), "WIN32");
    EXPECT_TRUE(vaveza::type_has_data(0));
    EXPECT_FALSE(vaveza::type_has_data(3));
    EXPECT_FALSE(vaveza::type_has_data(6));
}

TEST(LibraryFormat, NamesAndDevices) {
    struct Path {
        const char* name;
        size_t length;
    } paths[] = {{"", 0}, {"FILE.TXT", 0}, {"dir\\sub\\file.txt", 8}, {"a:b\\c/d", 6}, {"C:", 2}, {"x/", 2}};
    // The length includes the last separator, and a colon counts as one. In a:b\c/d the last
    // separator is the slash at index 5, so the path part is 6 long.
    for (const Path& p : paths) EXPECT_EQ(vaveza::path_part_length(p.name), p.length) << p.name;
    // Letter case, an extension and spaces before the dot do not hide a device name, but a leading
    // space makes it an ordinary one. COM and LPT take a single digit, so COM10 is ordinary. The
    // digit 0 and the names CONIN$ and CONOUT$ count under the Windows rule alone.
    struct Device {
        const char* component;
        bool dos, windows;
    } devices[] = {{"CON", true, true},      {"con.txt", true, true},    {"Nul", true, true},
                   {"CLOCK$", true, true},   {"COM1", true, true},       {"lpt9.doc", true, true},
                   {"COM1 .txt", true, true}, {"AUX.", true, true},      {"CON .TXT", true, true},
                   {" CON", false, false},   {"COM0", false, true},      {"lpt0 .x", false, true},
                   {"conin$", false, true},  {"CONOUT$.txt", false, true}, {"COM10", false, false},
                   {"CONSOLE", false, false}, {"AUX1", false, false},    {"", false, false},
                   {"README", false, false}};
    for (const Device& d : devices) {
        EXPECT_EQ(vaveza::is_device_name(d.component), d.dos) << d.component;
        EXPECT_EQ(vaveza::is_windows_device_name(d.component), d.windows) << d.component;
    }
}

TEST(LibraryFormat, CodePage437) {
    EXPECT_EQ(vaveza::cp437_to_utf8("A\x80\x9A\xE1\xFF"), "A\u00C7\u00DC\u00DF\u00A0");
    // Every byte of the code page goes to UTF-8 and back.
    std::string all;
    // The counter is an int because a uint8_t could never reach 256 and the loop would not end.
    // Byte 0 is left out.
    for (int b = 1; b < 256; b++) all.push_back(char(b));
    std::string back;
    ASSERT_TRUE(vaveza::utf8_to_cp437(vaveza::cp437_to_utf8(all), back));
    EXPECT_EQ(back, all);
    EXPECT_FALSE(vaveza::utf8_to_cp437("\u20AC", back));  // no euro sign in it
    EXPECT_FALSE(vaveza::utf8_to_cp437("\xC3", back));    // not UTF-8
    // The choice is made for the whole string: text that is valid UTF-8 throughout is kept,
    // whatever the host, and anything else is read as code page 437. So in the fifth row the valid
    // pair C3 A9 still turns into two code page characters, because of the lone 82 before it. The
    // literal with FF is split in two because a hex escape would take the following b as another
    // digit.
    struct Case {
        const char* stored;
        uint8_t host;
        const char* utf8;
    } cases[] = {
        {"\x82t\x82", vaveza::host_msdos, "\u00E9t\u00E9"},
        {"\x82t\x82", vaveza::host_win32, "\u00E9t\u00E9"},
        {"\xC3\xA9t\xC3\xA9", vaveza::host_unix, "\u00E9t\u00E9"},  // UTF-8 stays as stored
        {"\xC3\xA9t\xC3\xA9", vaveza::host_msdos, "\u00E9t\u00E9"},           // UTF-8 from a packer of today
        {"\x82t\xC3\xA9", vaveza::host_msdos, "\u00E9t\u251C\u2310"},          // not UTF-8 throughout: the code page
        {"a\xFF" "b", vaveza::host_unix, "a\u00A0b"},             // not UTF-8: read as the code page
        {"\xED\xA0\x80", vaveza::host_unix, "\u03C6\u00E1\u00C7"},  // a surrogate is not UTF-8
    };
    for (const Case& c : cases) EXPECT_EQ(vaveza::stored_text_to_utf8(c.stored, c.host), c.utf8) << c.stored;
}

TEST(LibraryFormat, StampsInUtc) {
    const vaveza::TimeZone& utc = vaveza::utc_time_zone();
    // A DOS stamp keeps the year since 1980 from bit 25, the month from bit 21 and the day from
    // bit 16. Month 1 gives 0x200000 and day 1 gives 0x10000, together 0x00210000.
    EXPECT_EQ(vaveza::stamp_to_unix(0x00210000, utc), 315532800);
    EXPECT_EQ(vaveza::unix_to_stamp(315532800, utc), 0x00210000u);
    // A zero stamp has month 0 and day 0, which is no date; it maps to Unix time 0 instead of some
    // day around 1980.
    EXPECT_EQ(vaveza::stamp_to_unix(0, utc), 0);
    uint32_t leap_day_after = (24u << 25) | (3u << 21) | (1u << 16);  // 2004-03-01 00:00:00
    // January and February 2004 have 31 + 29 days; without the leap day the result would be 86400
    // too small.
    EXPECT_EQ(vaveza::stamp_to_unix(leap_day_after, utc), 1078099200);
    EXPECT_EQ(vaveza::format_stamp(315532800, utc), "1980-01-01 00:00:00");
    EXPECT_EQ(vaveza::format_stamp(0, utc), "1970-01-01 00:00:00");
    // The UTC breakdown against known instants, the far ones included.
    EXPECT_EQ(vaveza::format_stamp(951782400, utc), "2000-02-29 00:00:00");
    // One second before the epoch: the day has to be rounded down, not toward zero, to land in
    // 1969.
    EXPECT_EQ(vaveza::format_stamp(-1, utc), "1969-12-31 23:59:59");
    // The last second of 2107, the final year a DOS stamp can hold (1980 + 127). The value exceeds
    // 32 bits, signed or unsigned, so the time must stay in 64 bits.
    EXPECT_EQ(vaveza::format_stamp(4354819199LL, utc), "2107-12-31 23:59:59");
    vaveza::Stamps unix_host = vaveza::stamps_of_stored(vaveza::host_unix, 0xFFFFFFFF, utc);
    EXPECT_EQ(unix_host.unix_time, -1);  // signed 32 bits
    // The same stored field means different things by host: here it is a DOS stamp, kept as it is
    // and converted through the zone to fill unix_time.
    vaveza::Stamps dos_host = vaveza::stamps_of_stored(vaveza::host_msdos, 0x00210000, utc);
    EXPECT_EQ(dos_host.dos_stamp, 0x00210000u);
    EXPECT_EQ(dos_host.unix_time, 315532800);
    EXPECT_TRUE(vaveza::is_leap_year(2000));
    EXPECT_FALSE(vaveza::is_leap_year(2100));
}

TEST(LibraryFormat, ModuleLayout) {
    // The arguments are the bytes in the last page and the number of 512-byte pages: 63 * 512 +
    // 389 = 32645 = 0x7F85. A last-page count of 0 adds nothing, so the next line gives 63 * 512 =
    // 0x7E00 and not a full 64 pages.
    EXPECT_EQ(vaveza::mz_image_end(uint16_t(389), uint16_t(64)), 0x7F85u);
    EXPECT_EQ(vaveza::mz_image_end(uint16_t(0), uint16_t(64)), 0x7E00u);
    for (uint32_t end : {0u, 1u, 511u, 512u, 149580u, 0x3FFFFu}) {
        uint8_t head[6] = {};
        ASSERT_TRUE(vaveza::set_mz_image_end(head, sizeof head, end)) << end;
        EXPECT_EQ(vaveza::mz_image_end(head, sizeof head), end) << end;
    }
    uint8_t head[6] = {1, 2, 3, 4, 5, 6};
    // With (pages - 1) * 512 + rest, this end would need 65536 pages, one more than the 16-bit
    // field holds. The call must refuse and leave the header bytes as they were.
    EXPECT_FALSE(vaveza::set_mz_image_end(head, sizeof head, 0xFFFFu * 512u));
    EXPECT_EQ(head[2], 3);

    uint8_t t[vaveza::sfx_trailer_size];
    vaveza::encode_sfx_trailer({0x1234, vaveza::sfx_marker, 0xDEADBEEF}, t);
    // Little-endian layout: the word in two bytes, the marker in two, then the CRC in four.
    EXPECT_EQ(Bytes(t, t + 8), (Bytes{0x34, 0x12, 0xC0, 0xAB, 0xEF, 0xBE, 0xAD, 0xDE}));
    vaveza::SfxTrailer back = vaveza::decode_sfx_trailer(t);
    EXPECT_EQ(back.word, 0x1234);
    EXPECT_EQ(back.crc, 0xDEADBEEFu);

    Bytes elf(64, 0);
    std::memcpy(elf.data(), "\x7f" "ELF", 4);
    Bytes pe(0x100, 0);
    pe[0] = 'M';
    pe[1] = 'Z';
    // The little-endian offset of the PE signature sits at 0x3C; one byte is enough for 0x80,
    // since the rest of the buffer is zero.
    pe[0x3C] = 0x80;
    std::memcpy(&pe[0x80], "PE\0\0", 4);
    // The same file with its signature spoiled still begins with MZ, so it must fall back to the
    // plain mz kind instead of being rejected.
    Bytes mz = pe;
    mz[0x80] = 'X';
    struct Kind {
        Bytes bytes;
        vaveza::ModuleKind kind;
    } kinds[] = {{elf, vaveza::ModuleKind::elf}, {Bytes(elf.begin(), elf.begin() + 10), vaveza::ModuleKind::none},
                 {pe, vaveza::ModuleKind::pe}, {mz, vaveza::ModuleKind::mz}, {Bytes(3, 'M'), vaveza::ModuleKind::none}};
    for (const Kind& k : kinds)
        EXPECT_EQ(vaveza::module_kind(k.bytes.data(), k.bytes.size()), k.kind) << vaveza::module_kind_name(k.kind);

    std::string id = std::string(vaveza::module_identification_head) + vaveza::module_identification_tail +
                     vaveza::module_identification_tail;
    ASSERT_EQ(id.size(), vaveza::module_identification_size);
    Bytes program(300, 0x90);
    EXPECT_FALSE(vaveza::carries_module_identification(program.data(), program.size()));
    // Placed well inside the buffer, so that the function has to search for it. The copy stays in
    // bounds as long as the identification is at most 100 bytes long.
    std::memcpy(&program[200], id.data(), id.size());
    EXPECT_TRUE(vaveza::carries_module_identification(program.data(), program.size()));
    EXPECT_FALSE(vaveza::carries_module_identification(program.data(), 217));  // cut inside it
}

// A PE header with the optional header's magic, for both kinds.
TEST(LibraryFormat, PeSignedFieldsLeftOutOfTheCrc) {
    for (uint16_t magic : {uint16_t(0x10B), uint16_t(0x20B)}) {
        Bytes pe(1024, 0x11);
        pe[0] = 'M';
        pe[1] = 'Z';
        vaveza::put_le32(&pe[0x3C], 0x80);
        std::memcpy(&pe[0x80], "PE\0\0", 4);
        // The optional header follows the 4-byte signature and the 20-byte file header.
        size_t optional = 0x80 + 24;
        vaveza::put_le16(&pe[optional], magic);
        // The directory count sits at 92 in the 32-bit optional header and at 108 in the 64-bit
        // one, whose address and size fields are wider. The optional header starts at 152, so the
        // count is at 244 or 260.
        size_t count_at = optional + (magic == 0x10B ? 92 : 108);
        vaveza::put_le32(&pe[count_at], 16);
        vaveza::SignedFields f = vaveza::pe_signed_fields(pe.data(), pe.size());
        EXPECT_EQ(f.checksum_at, optional + 64);
        EXPECT_EQ(f.checksum_size, 4u);
        // The certificate entry is number 4 in the directory, after four entries of 8 bytes, and
        // the table starts right behind the 4-byte count. That gives 280 for the 32-bit kind and
        // 296 for the 64-bit one.
        EXPECT_EQ(f.certificate_at, count_at + 4 + 32);
        EXPECT_EQ(f.certificate_size, 8u);
        // Changing the fields leaves the CRC as it was; any other byte does not.
        uint32_t crc = vaveza::crc32_register_outside(0xFFFFFFFF, pe.data(), 0, pe.size(), f);
        Bytes signed_pe = pe;
        signed_pe[f.checksum_at + 1] ^= 0xFF;
        signed_pe[f.certificate_at + 7] ^= 0xFF;
        EXPECT_EQ(vaveza::crc32_register_outside(0xFFFFFFFF, signed_pe.data(), 0, pe.size(), f), crc);
        // In pieces that cut through the fields, too.
        uint32_t pieces = vaveza::crc32_register_outside(0xFFFFFFFF, signed_pe.data(), 0, f.checksum_at + 2, f);
        pieces = vaveza::crc32_register_outside(pieces, signed_pe.data() + f.checksum_at + 2, f.checksum_at + 2,
                                                pe.size() - f.checksum_at - 2, f);
        EXPECT_EQ(pieces, crc);
        // The first byte after the checksum field. It must change the CRC, which would catch a
        // left-out range that is one byte too long.
        signed_pe[f.checksum_at + 4] ^= 1;
        EXPECT_NE(vaveza::crc32_register_outside(0xFFFFFFFF, signed_pe.data(), 0, pe.size(), f), crc);
    }
    Bytes elf(64, 0);
    vaveza::SignedFields none = vaveza::pe_signed_fields(elf.data(), elf.size());
    // A file that is not a PE gets two empty ranges, so nothing is left out of its CRC.
    EXPECT_EQ(none.checksum_size + none.certificate_size, 0u);
}

// The writer's records read back through the reader, field for field.
TEST(LibraryFormat, RecordsRoundTrip) {
    vaveza::HeaderRecord main;
    main.fixed.file_type = vaveza::type_main;
    main.name = "KIT.EXE";
    main.comment = "hello";
    vaveza::HeaderRecord local;
    vaveza::FixedPart& f = local.fixed;
    f.archiver_version = 7;
    f.min_version = 2;
    f.host_os = vaveza::host_unix;
    f.flags = vaveza::flag_path_slash;
    f.method = 3;
    f.file_type = vaveza::type_text;
    f.garble_modifier = 9;
    f.stamp = 1000000000;
    f.compressed_size = 3;
    f.original_size = 5;
    f.file_crc = 0x01020304;
    // Offset of a.txt within dir/a.txt, just after the slash.
    f.entry_name_position = 4;
    f.attributes = 0x21;
    local.extra_fixed = {1, 2};
    local.name = "dir/a.txt";
    local.comment = "note";
    local.extended_headers = {Bytes{9, 9, 9}};

    uint8_t fixed[vaveza::fixed_part_size];
    vaveza::encode_fixed_part(f, fixed);
    uint8_t again[vaveza::fixed_part_size];
    // Encoding the decoded record again compares all fields at once, as bytes. A field lost on the
    // way would normally show as a difference.
    vaveza::encode_fixed_part(vaveza::decode_fixed_part(fixed), again);
    EXPECT_EQ(std::memcmp(again, fixed, sizeof fixed), 0);
    // Reads single fields at their fixed offsets, because a mistake made alike in encoding and
    // decoding would survive the round trip above.
    EXPECT_EQ(fixed[vaveza::fixed_offset::host_os], vaveza::host_unix);
    EXPECT_EQ(vaveza::get_le32(fixed + vaveza::fixed_offset::file_crc), 0x01020304u);
    // The name takes 9 characters and the comment 4, each with a closing zero byte, which gives
    // the 10 and the 5 after the first 30 bytes.
    EXPECT_EQ(vaveza::encode_header_body(local).size(), 30u + 10 + 5);

    Bytes archive;
    // The order is the format's: main header, entry header, the entry's data, end marker. The main
    // header's name and comment come back in the Archive itself, so the list holds just one entry.
    ASSERT_EQ(vaveza::append_header(archive, main), vaveza::Result::ok);
    ASSERT_EQ(vaveza::append_header(archive, local), vaveza::Result::ok);
    // Must be exactly compressed_size bytes, 3, since the reader skips that many to reach the end
    // marker. Their content is free, because this test lists the entry and does not unpack it.
    archive.insert(archive.end(), {'x', 'y', 'z'});
    vaveza::append_end_marker(archive);

    vaveza::OpenOptions o;
    o.zone = &vaveza::utc_time_zone();
    vaveza::Archive a;
    ASSERT_EQ(vaveza::open_memory(archive.data(), archive.size(), a, o), vaveza::Result::ok);
    EXPECT_EQ(a.name, "KIT.EXE");
    EXPECT_EQ(a.comment, "hello");
    std::vector<vaveza::Entry> entries;
    uint64_t end;
    ASSERT_EQ(vaveza::list_entries(a, entries, &end), vaveza::Result::ok);
    EXPECT_EQ(end, archive.size());
    ASSERT_EQ(entries.size(), 1u);
    const vaveza::Entry& e = entries[0];
    EXPECT_EQ(e.name, "dir/a.txt");
    EXPECT_EQ(e.comment, "note");
    EXPECT_EQ(e.base_name_offset, 4u);  // as stored, for a host that is not DOS-like
    EXPECT_EQ(e.fixed.archiver_version, 7);
    EXPECT_EQ(e.fixed.min_version, 2);
    EXPECT_EQ(e.method, 3);
    EXPECT_EQ(e.file_type, vaveza::type_text);
    EXPECT_EQ(e.fixed.garble_modifier, 9);
    EXPECT_EQ(e.unix_time, 1000000000);
    EXPECT_EQ(e.compressed_size, 3u);
    EXPECT_EQ(e.original_size, 5u);
    EXPECT_EQ(e.crc, 0x01020304u);
    EXPECT_EQ(e.attributes, 0x21);
    // Three data bytes and a 4-byte end marker follow the headers, so data_offset must point just
    // past the entry's extended header.
    EXPECT_EQ(e.data_offset + 3 + 4, archive.size());

    // Too large to write: refused, nothing appended.
    vaveza::HeaderRecord huge;
    huge.name.assign(3000, 'N');
    Bytes out;
    EXPECT_EQ(vaveza::append_header(out, huge), vaveza::Result::invalid_argument);
    EXPECT_TRUE(out.empty());
}

}  // namespace
