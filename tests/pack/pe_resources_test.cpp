// Resource sections of PE modules: icons, version texts, and the layout
// around a resource section that grows. The modules here are small
// synthetic PE files; the real module, read back by Windows itself, is in
// tests/win.
#include <gtest/gtest.h>

#include <cstring>

#include "pack/pe_resources.h"

using namespace vaveza::pack;

namespace {

using Bytes = std::vector<uint8_t>;

// Little-endian, as PE and icon files are. There is no bounds check: the caller makes sure that
// the bytes at `at` exist.
uint32_t get16(const Bytes& b, size_t at) { return uint32_t(b[at] | (b[at + 1] << 8)); }
uint32_t get32(const Bytes& b, size_t at) { return get16(b, at) | (get16(b, at + 2) << 16); }
void set32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}
void put16(Bytes& b, uint32_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
void put32(Bytes& b, uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}

// The signature (4 bytes) and the file header (20) come before the optional header, at 0x98. Its
// 112 fixed bytes and 16 directories of 8 make 240, so the section table starts at 0x188, and
// headers of 0x400 bytes have room for 15 sections.
constexpr size_t PE_AT = 0x80, OPTIONAL_AT = PE_AT + 24, DIRECTORIES_AT = OPTIONAL_AT + 112,
                 SECTIONS_AT = OPTIONAL_AT + 240;

struct SectionSpec {
    // At most 8 characters, the width of the name field; synthetic_pe copies it without a check.
    const char* name;
    Bytes data;
    int directory;  // the data directory that points at it, or -1
};

// A PE32+ file: 0x400 bytes of headers, then each section at the next
// 0x200 in the file and the next 0x1000 in the image.
Bytes synthetic_pe(const std::vector<SectionSpec>& sections) {
    // Fields that are not set below stay zero, the entry point and the checksum among them.
    Bytes m(0x400, 0);
    m[0] = 'M', m[1] = 'Z';
    set32(m, 0x3C, PE_AT);
    memcpy(&m[PE_AT], "PE\0\0", 4);
    m[PE_AT + 4] = 0x64, m[PE_AT + 5] = 0x86;  // x86-64
    m[PE_AT + 6] = uint8_t(sections.size());
    // The size of the optional header, from which a reader finds the section table; it must agree
    // with SECTIONS_AT.
    m[PE_AT + 20] = 240;
    m[OPTIONAL_AT] = 0x0B, m[OPTIONAL_AT + 1] = 0x02;
    // The alignment in the image, then the one in the file; the rounding in the loop below must
    // match both.
    set32(m, OPTIONAL_AT + 32, 0x1000);
    set32(m, OPTIONAL_AT + 36, 0x200);
    set32(m, OPTIONAL_AT + 60, 0x400);
    set32(m, OPTIONAL_AT + 108, 16);
    uint32_t va = 0x1000;
    for (size_t i = 0; i < sections.size(); ++i) {
        const SectionSpec& s = sections[i];
        size_t h = SECTIONS_AT + i * 40;
        memcpy(&m[h], s.name, strlen(s.name));
        // Rounded up to whole file blocks: 0x300 bytes take 0x400. The virtual size keeps the
        // exact length.
        uint32_t raw = uint32_t((s.data.size() + 0x1FF) / 0x200 * 0x200);
        set32(m, h + 8, uint32_t(s.data.size()));
        set32(m, h + 12, va);
        set32(m, h + 16, raw);
        // The vector's end is this section's place in the file. It is a multiple of 0x200 because
        // the headers and each earlier section were padded.
        set32(m, h + 20, uint32_t(m.size()));
        set32(m, h + 36, 0x40000040);
        if (s.directory >= 0) {
            set32(m, DIRECTORIES_AT + size_t(s.directory) * 8, va);
            set32(m, DIRECTORIES_AT + size_t(s.directory) * 8 + 4, uint32_t(s.data.size()));
        }
        m.insert(m.end(), s.data.begin(), s.data.end());
        m.resize(m.size() + (raw - s.data.size()), 0);
        // On to the next free page: 0x300 bytes at 0x1000 put the next section at 0x2000. Empty
        // data would not advance the address, so two sections would share it.
        va += (uint32_t(s.data.size()) + 0xFFF) / 0x1000 * 0x1000;
    }
    // After the loop, va is the page-aligned end of the last section, which is the size of the
    // image.
    set32(m, OPTIONAL_AT + 56, va);
    return m;
}

// A resource directory header alone, with both of its entry counts zero.
Bytes empty_tree() { return Bytes(16, 0); }
Bytes relocations() {
    Bytes b;
    put32(b, 0x1000);  // one block for the first page, two entries
    // The block size counts its own 8-byte header: 8 + 2 * 2 = 12.
    put32(b, 12);
    put16(b, 0xA010);
    put16(b, 0xA020);
    return b;
}

// An icon of `count` 16x16 bitmap images (or one PNG when png is set).
Bytes icon_file(int count, bool png = false) {
    Bytes image;
    if (png) {
        const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
        image.assign(signature, signature + 8);
        // Only the signature is real; the rest is filler, so this PNG serves the checks of kind
        // and size but could not be drawn.
        image.resize(64, 0);
    } else {
        // The header size, 40, is the only real field. The filler has the length of 16x16 pixels
        // of 4 bytes plus a one-bit mask in rows of 4 bytes: 40 + 1024 + 64 = 1128 bytes.
        put32(image, 40);
        image.resize(40 + 16 * 16 * 4 + 16 * 4, 0x5A);
    }
    Bytes ico;
    put16(ico, 0);
    put16(ico, 1);
    put16(ico, uint32_t(count));
    for (int i = 0; i < count; ++i) {
        ico.push_back(16), ico.push_back(16), ico.push_back(0), ico.push_back(0);
        put16(ico, 1);
        put16(ico, 32);
        put32(ico, uint32_t(image.size()));
        // Images follow the directory back to back. With two bitmaps the directory ends at 6 + 32
        // = 38, so the images start at 38 and 1166.
        put32(ico, uint32_t(6 + 16 * count + i * image.size()));
    }
    for (int i = 0; i < count; ++i) ico.insert(ico.end(), image.begin(), image.end());
    return ico;
}

struct Section {
    // In the order of the section header's fields from byte 8 on; sections_of fills them by
    // position.
    uint32_t vsize, va, raw_size, raw_at;
};
// A snapshot: it has to be taken again after each pe_set_face, which may move sections.
std::vector<Section> sections_of(const Bytes& m) {
    std::vector<Section> out;
    for (uint32_t i = 0; i < get16(m, PE_AT + 6); ++i) {
        size_t h = SECTIONS_AT + i * 40;
        out.push_back({get32(m, h + 8), get32(m, h + 12), get32(m, h + 16), get32(m, h + 20)});
    }
    return out;
}

// Compares numeric ids only and ignores the language; the first match wins. The pointer goes into
// `rs` and is lost once that vector is filled again.
const PeResource* find(const std::vector<PeResource>& rs, uint16_t type, uint16_t name) {
    for (const PeResource& r : rs)
        if (r.type.id == type && r.name.id == name) return &r;
    return nullptr;
}

}  // namespace

TEST(PeResources, AGrowingResourceSectionMovesTheRelocationsBehindIt) {
    Bytes code(0x300, 0xC3);
    // The sections start at 0x1000, 0x2000 and 0x3000. Four bitmaps of 1128 bytes come to 4512,
    // more than the 4096 between .rsrc and .reloc, so .reloc has to give way.
    Bytes m = synthetic_pe({{".text", code, -1}, {".rsrc", empty_tree(), 2}, {".reloc", relocations(), 5}});
    std::string why;
    ASSERT_TRUE(pe_set_face(m, "m.exe", icon_file(4), "i.ico", {"ProductName=J\xc3\xb6rg's Kit", "ProductVersion=1.2.3"}, why))
        << why;

    std::vector<Section> s = sections_of(m);
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0].va, 0x1000u);
    EXPECT_EQ(s[1].va, 0x2000u) << "the resources stay where they were";
    EXPECT_GT(s[1].vsize, 0x1000u) << "four icon images need more than a page";
    for (size_t i = 1; i < s.size(); ++i) {
        EXPECT_EQ(s[i].va % 0x1000, 0u);
        EXPECT_GE(s[i].va, s[i - 1].va + s[i - 1].vsize) << "sections overlap in the image";
        EXPECT_EQ(s[i].raw_at % 0x200, 0u);
        EXPECT_GE(s[i].raw_at, s[i - 1].raw_at + s[i - 1].raw_size) << "sections overlap in the file";
    }
    EXPECT_EQ(m.size(), size_t(s[2].raw_at + s[2].raw_size));
    // The relocations moved whole, and their directory with them.
    EXPECT_EQ(get32(m, DIRECTORIES_AT + 5 * 8), s[2].va);
    // The bytes can stay as they are: the block names the page at 0x1000, in .text, which has not
    // moved.
    EXPECT_EQ(Bytes(m.begin() + s[2].raw_at, m.begin() + s[2].raw_at + 12), relocations());
    EXPECT_EQ(get32(m, DIRECTORIES_AT + 2 * 8), s[1].va);
    EXPECT_EQ(get32(m, DIRECTORIES_AT + 2 * 8 + 4), s[1].vsize);
    EXPECT_EQ(get32(m, OPTIONAL_AT + 56), (s[2].va + s[2].vsize + 0xFFF) / 0x1000 * 0x1000) << "image size";
    EXPECT_EQ(Bytes(m.begin() + s[0].raw_at, m.begin() + s[0].raw_at + 0x300), code);

    std::vector<PeResource> rs;
    ASSERT_TRUE(pe_read_resources(m, rs, why)) << why;
    // ASSERT, because the size check below dereferences what find returns for icon 1.
    for (uint16_t id = 1; id <= 4; ++id) ASSERT_TRUE(find(rs, PE_RT_ICON, id)) << id;
    const PeResource* group = find(rs, PE_RT_GROUP_ICON, 1);
    ASSERT_TRUE(group);
    // A group entry has 14 bytes where the icon file has 16: a 2-byte resource id takes the place
    // of the 4-byte offset. The third entry's id is thus at 6 + 28 + 12 = 46.
    ASSERT_EQ(group->data.size(), 6u + 4 * 14);
    EXPECT_EQ(get16(group->data, 4), 4u);
    EXPECT_EQ(get16(group->data, 6 + 2 * 14 + 12), 3u) << "the third entry names icon 3";
    EXPECT_EQ(get32(group->data, 6 + 8), find(rs, PE_RT_ICON, 1)->data.size());
    const PeResource* version = find(rs, PE_RT_VERSION, 1);
    ASSERT_TRUE(version);
    EXPECT_EQ(pe_version_text(version->data, "ProductName"), "J\xc3\xb6rg's Kit");

    // Again, smaller: the relocations move back down.
    ASSERT_TRUE(pe_set_face(m, "m.exe", icon_file(1, true), "i.ico", {}, why)) << why;
    s = sections_of(m);
    EXPECT_EQ(s[2].va, 0x3000u);
    EXPECT_EQ(get32(m, DIRECTORIES_AT + 5 * 8), 0x3000u);
    ASSERT_TRUE(pe_read_resources(m, rs, why)) << why;
    EXPECT_TRUE(find(rs, PE_RT_ICON, 1));
    EXPECT_FALSE(find(rs, PE_RT_ICON, 2)) << "the old icons are replaced, not kept";
    EXPECT_EQ(pe_version_text(find(rs, PE_RT_VERSION, 1)->data, "ProductName"), "J\xc3\xb6rg's Kit");
}

TEST(PeResources, AModuleWithoutResourcesGetsANewSectionAndASignatureIsDropped) {
    Bytes m = synthetic_pe({{".text", Bytes(0x100, 0x90), -1}});
    Bytes cert(24, 0x33);
    // Unlike the other directories, the one for certificates holds a file offset, not an image
    // address. It is read from m.size() before the bytes are appended.
    set32(m, DIRECTORIES_AT + 4 * 8, uint32_t(m.size()));
    set32(m, DIRECTORIES_AT + 4 * 8 + 4, uint32_t(cert.size()));
    m.insert(m.end(), cert.begin(), cert.end());
    std::string why;
    // Empty icon bytes leave the icons out; only the version text is set.
    ASSERT_TRUE(pe_set_face(m, "m.exe", Bytes(), "", {"CompanyName=ACME"}, why)) << why;
    std::vector<Section> s = sections_of(m);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[1].va, 0x2000u);
    EXPECT_EQ(memcmp(&m[SECTIONS_AT + 40], ".rsrc", 5), 0);
    EXPECT_EQ(get32(m, DIRECTORIES_AT + 4 * 8 + 4), 0u) << "the signature no longer holds";
    // The file ends with the new section, so the certificate bytes are gone as well as their
    // directory entry.
    EXPECT_EQ(m.size(), size_t(s[1].raw_at + s[1].raw_size));
    std::vector<PeResource> rs;
    ASSERT_TRUE(pe_read_resources(m, rs, why)) << why;
    ASSERT_TRUE(find(rs, PE_RT_VERSION, 1));
    EXPECT_EQ(pe_version_text(find(rs, PE_RT_VERSION, 1)->data, "CompanyName"), "ACME");
}

// Relocations can move because only their directory points at them, while ordinary data is
// addressed from the code. A refusal must leave the module as it was, byte for byte.
TEST(PeResources, LayoutsThatCannotTakeNewResourcesAreRefusedUnchanged) {
    struct Case {
        const char* what;
        Bytes module;
        const char* why;
    } cases[] = {
        {"data behind the resources",
         synthetic_pe({{".text", Bytes(16, 1), -1}, {".rsrc", empty_tree(), 2}, {".data", Bytes(16, 2), -1}}),
         "a section other than base relocations follows its resources"},
        {"bytes after the last section", synthetic_pe({{".text", Bytes(16, 1), -1}, {".rsrc", empty_tree(), 2}}),
         "it carries data after its last section"},
        {"an ELF program", Bytes{0x7F, 'E', 'L', 'F', 2, 1, 1}, "no Windows (PE) program"},
    };
    // No directory entry covers these 100 bytes, unlike the certificate in the test above, so they
    // are refused rather than dropped.
    cases[1].module.resize(cases[1].module.size() + 100, 7);
    for (Case& c : cases) {
        Bytes before = c.module;
        std::string why;
        EXPECT_FALSE(pe_set_face(c.module, "m.exe", icon_file(1), "i.ico", {}, why)) << c.what;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.what << ": " << why;
        EXPECT_EQ(c.module, before) << c.what;
    }
}

TEST(PeResources, IconFilesAreCheckedImageByImage) {
    struct Case {
        const char* what;
        Bytes ico;
        const char* why;  // empty: accepted
    } cases[] = {
        {"bitmaps", icon_file(2), ""},
        {"a PNG", icon_file(1, true), ""},
        {"no icon at all", Bytes{'G', 'I', 'F', '8', '9', 'a'}, "not an icon file"},
        {"a cursor file", icon_file(1), "not an icon file"},
        {"no image", icon_file(0), "holds no image"},
        {"a directory cut short", icon_file(2), "cut short"},
        {"an image beyond the end", icon_file(1), "lies outside"},
        {"an image of another kind", icon_file(1), "neither a PNG nor a bitmap"},
    };
    // These edits go by row number, counted from 0; a row inserted higher up in the table shifts
    // them.
    cases[3].ico[2] = 2;                     // type 2: cursor
    // Two entries need 6 + 2 * 16 = 38 bytes, so 20 end inside the first one.
    cases[5].ico.resize(20);
    set32(cases[6].ico, 6 + 12, 1000000);    // the image's offset
    // With a single entry the image starts at 6 + 16 = 22; there the bitmap's header size or the
    // PNG signature tells its kind.
    cases[7].ico[22] = 'X';                  // its first byte
    for (const Case& c : cases) {
        std::vector<PeResource> icons;
        Bytes group;
        std::string why;
        bool ok = pe_icon_resources(c.ico, 0x409, icons, group, why);
        EXPECT_EQ(ok, !*c.why) << c.what << ": " << why;
        if (*c.why) {
            EXPECT_NE(why.find(c.why), std::string::npos) << c.what << ": " << why;
        }
    }
}

TEST(PeResources, VersionSettings) {
    struct Case {
        std::string setting;
        bool ok;
        // Two 16-bit numbers in each word: 1.2.3 gives 0x00010002 and 0x00030000, missing parts
        // being zero. 70000 is above 65535 and does not fit.
        uint32_t product_high, product_low;  // the numbers after it (from 0.0.0.0)
    } cases[] = {
        {"ProductVersion=1.2.3", true, 0x10002, 0x30000},
        {"ProductVersion=4", true, 0x40000, 0},
        {"ProductVersion=1.2.3.4.5", true, 0, 0},    // text only
        {"ProductVersion=2.0 beta", true, 0, 0},     // text only
        {"ProductVersion=70000.1", true, 0, 0},      // a number too large: text only
        {"Comments=", true, 0, 0},
        {"=value", false, 0, 0},
        {"NoEquals", false, 0, 0},
        {"Bad Key=x", false, 0, 0},
        {"ProductName=\xff\xfe", false, 0, 0},        // not UTF-8
    };
    for (const Case& c : cases) {
        Bytes v;
        std::string why;
        // Built from no earlier version resource, so numbers that a setting does not give are
        // zero.
        bool ok = pe_version_with(Bytes(), {c.setting}, v, why);
        EXPECT_EQ(ok, c.ok) << c.setting << ": " << why;
        if (!ok) continue;
        std::string key = c.setting.substr(0, c.setting.find('='));
        // The text must come back exactly as given, even where no numbers could be made of it.
        EXPECT_EQ(pe_version_text(v, key), c.setting.substr(c.setting.find('=') + 1)) << c.setting;
        // VS_VERSION_INFO's fixed part follows its key, 40 bytes in.
        EXPECT_EQ(get32(v, 40), 0xFEEF04BDu);
        // The product version is 16 and 20 bytes into the fixed part, behind the file version at 8
        // and 12.
        EXPECT_EQ(get32(v, 40 + 16), c.product_high) << c.setting;
        EXPECT_EQ(get32(v, 40 + 20), c.product_low) << c.setting;
    }
    // Later settings of a key win; others stay.
    Bytes first, second;
    std::string why;
    ASSERT_TRUE(pe_version_with(Bytes(), {"CompanyName=A", "ProductName=P"}, first, why));
    // The first result goes in as the existing resource, which is how ProductName reaches the
    // second.
    ASSERT_TRUE(pe_version_with(first, {"CompanyName=B"}, second, why));
    EXPECT_EQ(pe_version_text(second, "CompanyName"), "B");
    EXPECT_EQ(pe_version_text(second, "ProductName"), "P");
}

// Damaged modules are refused or read, never read past their end: every
// byte of the headers and the resource tree, changed in turn.
TEST(PeResources, DamagedModulesAreRefusedCleanly) {
    Bytes good = synthetic_pe({{".text", Bytes(0x40, 0xC3), -1}, {".rsrc", empty_tree(), 2}, {".reloc", relocations(), 5}});
    std::string why;
    ASSERT_TRUE(pe_set_face(good, "m.exe", icon_file(2), "i.ico", {"ProductName=P"}, why)) << why;
    std::vector<Section> s = sections_of(good);
    std::vector<size_t> places;
    // The headers up to the end of the third section header: 0x188 + 3 * 40 = 0x200 bytes.
    for (size_t i = 0; i < SECTIONS_AT + 3 * 40; ++i) places.push_back(i);
    // The first 0x200 bytes of the resource section, bounded by the file's end.
    for (size_t i = s[1].raw_at; i < s[1].raw_at + 0x200 && i < good.size(); ++i) places.push_back(i);
    for (size_t at : places)
        for (uint8_t value : {uint8_t(0x00), uint8_t(0xFF), uint8_t(0x80)}) {
            Bytes m = good;
            if (m[at] == value) continue;
            m[at] = value;
            std::vector<PeResource> rs;
            // The result is ignored, since many changes leave a module that can still be read; the
            // call only has to return.
            pe_read_resources(m, rs, why);
            // pe_set_face works in place, so it gets a copy and `m` remains to compare with after
            // a refusal.
            Bytes changed = m;
            if (!pe_set_face(changed, "m.exe", icon_file(1), "i.ico", {"CompanyName=C"}, why)) {
                EXPECT_EQ(changed, m) << "byte " << at;
            }
        }
}
