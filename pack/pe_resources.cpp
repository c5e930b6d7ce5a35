/*
 * Gives a Windows program held in memory a new icon and new version text by reading its resources
 * into a flat list, editing that list, and writing a whole new resource tree back. pe_set_face
 * drives it: pe_read_resources walks the old tree, pe_icon_resources and pe_version_with make the
 * new entries, and pe_write_resources lays the tree out and repairs the headers. Reading and
 * writing both start from read_layout, whose range checks the later field accesses depend on. The
 * writer edits a copy and swaps it in as its last step, so a refusal leaves the module as it was.
 */
#include "pack/pe_resources.h"

#include <algorithm>
#include <cstring>

#include "vaveza/vaveza.h"

namespace vaveza::pack {

namespace {

using Bytes = std::vector<uint8_t>;

// Little-endian fields, through the format library's readers and writers.
uint32_t get16(const Bytes& b, size_t at) { return vaveza::get_le16(&b[at]); }
// The index is not range checked, so the caller must already have shown that the field fits in the
// vector.
uint32_t get32(const Bytes& b, size_t at) { return vaveza::get_le32(&b[at]); }
void set16(Bytes& b, size_t at, uint32_t v) { vaveza::put_le16(&b[at], uint16_t(v)); }
void set32(Bytes& b, size_t at, uint32_t v) { vaveza::put_le32(&b[at], v); }
void put16(Bytes& b, uint32_t v) { vaveza::append_le16(b, uint16_t(v)); }
void put32(Bytes& b, uint32_t v) { vaveza::append_le32(b, v); }
void pad_to(Bytes& b, size_t alignment) {
    while (b.size() % alignment) b.push_back(0);
}
// Rounds up by division, so the alignment must not be zero: 0x1201 at 0x200 gives 0x1400, and
// 0x1200 stays. The 64-bit type keeps sums of two 32-bit header fields from wrapping.
uint64_t align_up(uint64_t v, uint64_t alignment) { return (v + alignment - 1) / alignment * alignment; }

bool is_pe(const Bytes& m) { return vaveza::module_kind(m.data(), m.size()) == vaveza::ModuleKind::pe; }

// Indexes into the data directories, which are pairs of RVA and size, eight bytes a pair. The
// certificate's first half is the exception: it is a file offset, so it must not go through
// section_of.
constexpr uint32_t DIR_RESOURCE = 2;
constexpr uint32_t DIR_CERTIFICATE = 4;
constexpr uint32_t DIR_BASE_RELOCATION = 5;
constexpr uint32_t SCN_INITIALIZED_DATA = 0x40;
constexpr uint32_t SCN_READ = 0x40000000;

// A copy of the header fields as they were when the layout was read. pe_write_resources changes
// the headers in the bytes and not here, so there these are the old positions.
struct Section {
    size_t header_at;  // file offset of its 40-byte header
    uint32_t virtual_size, virtual_address, raw_size, raw_at;
};

// Where the fields live in the module's headers.
struct PeLayout {
    // The offsets may be used once read_layout has returned true; before that they can be zero or
    // not yet checked against the file.
    size_t optional_at = 0;
    size_t directories_at = 0;
    uint32_t directory_count = 0;
    size_t sections_at = 0;  // first section header
    uint32_t section_alignment = 0, file_alignment = 0, headers_size = 0;
    std::vector<Section> sections;

    uint32_t directory_rva(uint32_t i) const { return directory_field(i, 0); }
    uint32_t directory_size(uint32_t i) const { return directory_field(i, 4); }
    // Borrowed, and it must outlive the layout. Directory values are read through it at the time
    // of the call, so they follow edits to those bytes, unlike the sections below, which are a
    // snapshot.
    const Bytes* bytes = nullptr;
    uint32_t directory_field(uint32_t i, uint32_t half) const {
        // A directory past the count reads as zero, so a missing one looks the same as an empty
        // one to the callers.
        return i < directory_count ? get32(*bytes, directories_at + i * 8 + half) : 0;
    }
    // The section whose image holds the RVA, or -1.
    int section_of(uint32_t rva) const {
        for (size_t i = 0; i < sections.size(); ++i) {
            const Section& s = sections[i];
            // Either size may be the larger: zero-filled memory makes the virtual one exceed the
            // raw one, and file padding does the reverse. Subtracting the start before comparing
            // avoids a 32-bit wrap of start plus extent. A section at 0x1000 with extent 0x200
            // holds 0x11FF but not 0x1200.
            uint32_t extent = std::max(s.virtual_size, s.raw_size);
            if (rva >= s.virtual_address && rva - s.virtual_address < extent) return int(i);
        }
        return -1;
    }
};

// Checks the headers from the front, each offset before anything is read through it. Sections are
// appended, so the layout passed in must be fresh. On failure it is left half filled, and `why` is
// a clause that the caller puts the module's name before.
bool read_layout(const Bytes& m, PeLayout& l, std::string& why) {
    l.bytes = &m;
    if (!is_pe(m)) {
        why = "it is not a PE program";
        return false;
    }
    // The DOS header's field at 0x3C holds the PE header's offset. The 24 bytes are the 4-byte
    // signature and the 20-byte file header, from which the next two reads come.
    size_t pe = get32(m, 0x3C);
    if (pe + 24 > m.size()) {
        why = "its PE header is cut short";
        return false;
    }
    uint32_t section_count = get16(m, pe + 6);
    uint32_t optional_size = get16(m, pe + 20);
    l.optional_at = pe + 24;
    if (l.optional_at + optional_size > m.size() || optional_size < 2) {
        why = "its optional header is cut short";
        return false;
    }
    uint32_t magic = get16(m, l.optional_at);
    // The directory count stands at 108 in a 64-bit optional header (0x20B) and at 92 in a 32-bit
    // one (0x10B). Another magic adds zero, which leaves count_at on optional_at and is refused by
    // the next test.
    size_t count_at = l.optional_at + (magic == 0x20B ? 108 : magic == 0x10B ? 92 : 0);
    if (count_at == l.optional_at || count_at + 4 > l.optional_at + optional_size) {
        why = "its optional header is of no known kind";
        return false;
    }
    // These three fields have the same offsets in both kinds of header, and they lie before
    // count_at, which was just shown to fit.
    l.section_alignment = get32(m, l.optional_at + 32);
    l.file_alignment = get32(m, l.optional_at + 36);
    l.headers_size = get32(m, l.optional_at + 60);
    l.directory_count = get32(m, count_at);
    l.directories_at = count_at + 4;
    // The limit of 16 is tested first, so the product with 8 cannot overflow its 32 bits.
    if (l.directory_count > 16 || l.directories_at + l.directory_count * 8 > l.optional_at + optional_size) {
        why = "its data directories do not fit its optional header";
        return false;
    }
    // A power of two shares no bit with the number below it: 0x200 & 0x1FF is 0, while 0x1800 &
    // 0x17FF leaves 0x1000. Zero is excluded by itself, since align_up divides by these values.
    auto power_of_two = [](uint32_t v) { return v != 0 && (v & (v - 1)) == 0; };
    if (!power_of_two(l.file_alignment) || !power_of_two(l.section_alignment) || l.file_alignment > 0x10000) {
        why = "its section alignment is not a power of two";
        return false;
    }
    l.sections_at = l.optional_at + optional_size;
    // The table must fit both the real file and the size the headers claim, for a claimed size may
    // be larger than the file.
    if (l.sections_at + section_count * 40 > std::min<size_t>(m.size(), l.headers_size)) {
        why = "its section table lies outside its headers";
        return false;
    }
    for (uint32_t i = 0; i < section_count; ++i) {
        size_t h = l.sections_at + i * 40;
        Section s{h, get32(m, h + 8), get32(m, h + 12), get32(m, h + 16), get32(m, h + 20)};
        // A section without raw data passes whatever its file offset says, as nothing is read
        // there. The sum is 64-bit so that a huge offset cannot wrap back into range.
        if (s.raw_size && (uint64_t(s.raw_at) + s.raw_size > m.size())) {
            why = "a section lies beyond the end of the file";
            return false;
        }
        l.sections.push_back(s);
    }
    return true;
}

// ---- the resource tree -------------------------------------------------------------

struct TreeReader {
    // Walks the tree recursively and appends one PeResource for each leaf. Offsets inside the tree
    // count from `base`, and tree reads are held below `limit`, so a broken tree cannot lead into
    // another section's bytes.
    const Bytes& m;
    const PeLayout& l;
    size_t base;       // file offset of the resource directory
    uint32_t base_rva;
    size_t limit;      // end of the resource section's raw data
    std::vector<PeResource>& out;
    std::string& why;
    // Counts over the whole walk, not for one branch, so that a table reached again and again
    // through different parents still runs into the limit.
    int tables = 0;

    // With the high bit clear the field is the number itself; with it set, the rest is the offset
    // of a string: a 16-bit length, then that many UTF-16 units with no NUL. Units are appended to
    // the key, so it must come in empty.
    bool key_of(uint32_t field, PeResourceKey& key) {
        if (!(field & 0x80000000u)) {
            if (field > 0xFFFF) return fail("a resource number is out of range");
            key.id = uint16_t(field);
            return true;
        }
        size_t at = base + (field & 0x7FFFFFFFu);
        if (at + 2 > limit) return fail("a resource name lies outside the section");
        size_t n = get16(m, at);
        if (at + 2 + n * 2 > limit) return fail("a resource name lies outside the section");
        for (size_t i = 0; i < n; ++i) key.name += char16_t(get16(m, at + 2 + i * 2));
        return true;
    }
    bool fail(const char* text) {
        why = std::string("its resources cannot be read: ") + text;
        return false;
    }
    // One directory table at `offset` (from the directory's start), `depth`
    // 0 types, 1 names, 2 languages.
    bool table(uint32_t offset, int depth, PeResource& path) {
        // Three levels and each table once: a tree that loops is refused.
        if (++tables > 4096) return fail("it has too many tables");
        size_t at = base + offset;
        if (at + 16 > limit) return fail("a table lies outside the section");
        // The header keeps named and numbered entries in two counts at 12 and 14, but their 8-byte
        // records form one run, so the sum is what must fit.
        size_t entries = size_t(get16(m, at + 12)) + get16(m, at + 14);
        if (at + 16 + entries * 8 > limit) return fail("a table lies outside the section");
        for (size_t i = 0; i < entries; ++i) {
            size_t e = at + 16 + i * 8;
            uint32_t name = get32(m, e), target = get32(m, e + 4);
            // Copied for each entry so that one sibling's name or language does not carry over to
            // the next; the levels above stay filled in.
            PeResource here = path;
            if (depth == 0) {
                here.type = PeResourceKey();
                if (!key_of(name, here.type)) return false;
            } else if (depth == 1) {
                here.name = PeResourceKey();
                if (!key_of(name, here.name)) return false;
            } else {
                if (name & 0x80000000u || name > 0xFFFF) return fail("a language is not a number");
                here.language = uint16_t(name);
            }
            bool subtable = target & 0x80000000u;
            // The high bit of the target says whether it is a table or a leaf. Types and names
            // must lead to tables and languages to leaves, which ends the recursion at depth 2.
            if (depth < 2) {
                if (!subtable) return fail("a leaf stands where a table belongs");
                if (!table(target & 0x7FFFFFFFu, depth + 1, here)) return false;
                continue;
            }
            if (subtable) return fail("it is deeper than three levels");
            size_t d = base + target;
            if (d + 16 > limit) return fail("a data entry lies outside the section");
            uint32_t rva = get32(m, d), size = get32(m, d + 4);
            here.code_page = get32(m, d + 8);
            // The data entry gives an RVA, unlike the offsets in the tree, so it has to be mapped
            // through its section. With a section at RVA 0x5000 and file offset 0x2000, data at
            // 0x5130 is read from 0x2130.
            int s = l.section_of(rva);
            if (s < 0) return fail("its data lies outside the image");
            const Section& sec = l.sections[size_t(s)];
            uint64_t from = uint64_t(sec.raw_at) + (rva - sec.virtual_address);
            // Stricter than section_of, which also accepts the part of a section that exists in
            // memory but has no bytes in the file.
            if (rva - sec.virtual_address + uint64_t(size) > sec.raw_size) return fail("its data lies outside the file");
            here.data.assign(m.begin() + ptrdiff_t(from), m.begin() + ptrdiff_t(from + size));
            out.push_back(std::move(here));
        }
        return true;
    }
};

// Windows looks entries up by binary search: names first, in order, then numbers.
bool key_less(const PeResourceKey& a, const PeResourceKey& b) {
    // A key counts as named when its name is not empty, and as a number otherwise. The tables'
    // header counts use the same test, so order and counts agree.
    bool an = !a.name.empty(), bn = !b.name.empty();
    if (an != bn) return an;
    if (an) return a.name < b.name;
    return a.id < b.id;
}

// Builds the tree in four buffers that end up in the order tables, entries, strings, data. Where
// the later three start depends on the tables' final size, so references to them are noted as
// fixups and filled in last. The buffers are not cleared, so a writer serves for one build.
struct TreeWriter {
    uint32_t base_rva;
    Bytes tables, strings, entries, data;
    struct Fixup {
        size_t at;       // offset in `tables` of a field to complete
        int kind;        // 0 string offset, 1 data entry offset
        uint32_t value;  // offset within strings or entries
    };
    std::vector<Fixup> fixups;

    // The fixup records the present end of `tables` as the field's place, so the caller must
    // append the returned value next, with nothing written to `tables` in between.
    uint32_t name_field(const PeResourceKey& k) {
        if (k.name.empty()) return k.id;
        uint32_t at = uint32_t(strings.size());
        put16(strings, uint32_t(k.name.size()));
        for (char16_t c : k.name) put16(strings, c);
        fixups.push_back({tables.size(), 0, at});
        return 0x80000000u;  // completed once the tables' size is known
    }
    // Writes the 16 bytes that open a table. The two counts must match the entries that follow,
    // named ones first.
    void header(size_t named, size_t numbered) {
        put32(tables, 0);  // characteristics
        put32(tables, 0);  // time stamp: none, so the output depends on its inputs alone
        put32(tables, 0);  // version
        put16(tables, uint32_t(named));
        put16(tables, uint32_t(numbered));
    }
    // Splits a table's keys into the two header counts; what is left over is numbered.
    static size_t named_count(const std::vector<PeResourceKey>& keys) {
        return size_t(std::count_if(keys.begin(), keys.end(), [](const PeResourceKey& k) { return !k.name.empty(); }));
    }

    // With one type, name and language, all numbers, the three tables of 24 bytes start at 0, 24
    // and 48, the data entry at 72 and the data at 88. An empty list gives a lone table without
    // entries.
    Bytes build(const std::vector<PeResource>& resources) {
        // types -> names -> languages -> resource index
        std::vector<PeResourceKey> types;
        for (const PeResource& r : resources)
            if (std::find(types.begin(), types.end(), r.type) == types.end()) types.push_back(r.type);
        std::sort(types.begin(), types.end(), key_less);
        // Breadth first: the type table, then each type's name table, then
        // the language tables, so every offset is known when it is written.
        struct Pending {
            // The field's position in `tables`, kept as an offset because the buffer moves as it
            // grows.
            size_t field_at;  // where the subtable's offset goes
            PeResourceKey type, name;
            int depth;
        };
        std::vector<Pending> queue;
        header(named_count(types), types.size() - named_count(types));
        for (const PeResourceKey& t : types) {
            uint32_t field = name_field(t);
            put32(tables, field);
            // Taken after the name field is written and before the zero is, so the size is exactly
            // where that zero will stand.
            queue.push_back({tables.size(), t, {}, 1});
            put32(tables, 0);
        }
        // The queue grows while it is walked, so the loop goes by index and the item is copied: a
        // push_back may move the storage under a reference.
        for (size_t q = 0; q < queue.size(); ++q) {
            Pending p = queue[q];
            // The subtable starts at the present end, so its header must be the next thing
            // appended. The high bit marks the target as a table; the first name table, at 24,
            // puts 0x80000018 into its parent.
            set32(tables, p.field_at, uint32_t(tables.size()) | 0x80000000u);
            if (p.depth == 1) {
                std::vector<PeResourceKey> names;
                for (const PeResource& r : resources)
                    if (r.type == p.type && std::find(names.begin(), names.end(), r.name) == names.end())
                        names.push_back(r.name);
                std::sort(names.begin(), names.end(), key_less);
                header(named_count(names), names.size() - named_count(names));
                for (const PeResourceKey& n : names) {
                    uint32_t field = name_field(n);
                    put32(tables, field);
                    queue.push_back({tables.size(), p.type, n, 2});
                    put32(tables, 0);
                }
            } else {
                std::vector<size_t> chosen;
                for (size_t i = 0; i < resources.size(); ++i)
                    if (resources[i].type == p.type && resources[i].name == p.name) chosen.push_back(i);
                // Entries are searched by language number, so they are sorted by it. Resources
                // with equal type, name and language are not merged; they keep the order of the
                // list.
                std::stable_sort(chosen.begin(), chosen.end(),
                                 [&](size_t a, size_t b) { return resources[a].language < resources[b].language; });
                header(0, chosen.size());
                for (size_t i : chosen) {
                    put32(tables, resources[i].language);
                    // A leaf's target, so it will get no high bit. The offset is taken before the
                    // entry's four fields are appended below.
                    fixups.push_back({tables.size(), 1, uint32_t(entries.size())});
                    put32(tables, 0);
                    // Padding comes before the offset is recorded, so that each resource starts on
                    // a multiple of 8 within `data`.
                    pad_to(data, 8);
                    put32(entries, uint32_t(data.size()));  // completed below
                    put32(entries, uint32_t(resources[i].data.size()));
                    put32(entries, resources[i].code_page);
                    put32(entries, 0);
                    data.insert(data.end(), resources[i].data.begin(), resources[i].data.end());
                }
            }
        }
        uint32_t entries_at = uint32_t(tables.size());
        uint32_t strings_at = entries_at + uint32_t(entries.size());
        // Must round the same way as the pad_to on `out` below, or the data entries would point
        // beside their data.
        uint32_t data_at = uint32_t(align_up(strings_at + strings.size(), 8));
        for (const Fixup& f : fixups) {
            uint32_t v = f.kind == 0 ? (strings_at + f.value) | 0x80000000u : entries_at + f.value;
            set32(tables, f.at, v);
        }
        // Entries are 16 bytes and their first field still holds an offset within `data`. The
        // loader wants an RVA: offset 0 with data_at 0x58 and a section at 0x5000 becomes 0x5058.
        for (size_t e = 0; e < entries.size(); e += 16) set32(entries, e, base_rva + data_at + get32(entries, e));
        Bytes out = tables;
        out.insert(out.end(), entries.begin(), entries.end());
        out.insert(out.end(), strings.begin(), strings.end());
        pad_to(out, 8);
        out.insert(out.end(), data.begin(), data.end());
        return out;
    }
};

// ---- version resources ---------------------------------------------------------------

// One node of a version resource: length, value length, type, key, value, children.
struct VersionBlock {
    uint16_t type = 1;  // 1 text, 0 binary
    std::u16string key;
    Bytes value;        // as stored (text: UTF-16 with its NUL)
    std::vector<VersionBlock> children;
};

// Reads the block at `at`, which may not pass `end`, and its children by recursion. The key is
// appended to, so `out` must be new; on failure it is left half filled. Alignment is reckoned from
// the start of `b`, which works because the root stands at 0.
bool parse_block(const Bytes& b, size_t at, size_t end, VersionBlock& out, int depth) {
    if (depth > 4 || at + 6 > end) return false;
    size_t length = get16(b, at);
    // The length covers the three header words as well, so less than 6 is impossible. The test
    // also makes the child loop below advance, which a length of zero would stop.
    if (length < 6 || at + length > end) return false;
    size_t stop = at + length;
    uint32_t value_length = get16(b, at + 2);
    out.type = uint16_t(get16(b, at + 4));
    size_t p = at + 6;
    for (;;) {
        if (p + 2 > stop) return false;
        char16_t c = char16_t(get16(b, p));
        p += 2;
        if (c == 0) break;
        out.key += c;
    }
    p = align_up(p, 4);
    // The stored length counts UTF-16 units for text and bytes for binary: "1.0" with its NUL is
    // stored as 4 and takes 8 bytes.
    size_t value_bytes = out.type == 1 ? value_length * 2 : value_length;
    if (p + value_bytes > stop) {
        // Some writers count text values in bytes: take what is there.
        value_bytes = stop > p ? stop - p : 0;
    }
    out.value.assign(b.begin() + ptrdiff_t(p), b.begin() + ptrdiff_t(p + value_bytes));
    p = align_up(p + value_bytes, 4);
    // A remainder too short for a block's header is taken as padding and ignored.
    while (p + 6 <= stop) {
        VersionBlock child;
        if (!parse_block(b, p, stop, child, depth + 1)) return false;
        // Read again from the bytes because parse_block does not hand the length back; the call
        // has just checked it.
        size_t child_length = get16(b, p);
        out.children.push_back(std::move(child));
        p = align_up(p + child_length, 4);
    }
    return true;
}

// The length is written as zero and set once the children are out, since it covers them. Padding
// is reckoned from the start of `out`, so the root must be written into an empty vector. The
// padding before a child counts in the parent's length, not in the previous child's.
void write_block(const VersionBlock& v, Bytes& out) {
    size_t start = out.size();
    put16(out, 0);
    put16(out, uint32_t(v.type == 1 ? v.value.size() / 2 : v.value.size()));
    put16(out, v.type);
    for (char16_t c : v.key) put16(out, c);
    put16(out, 0);
    pad_to(out, 4);
    out.insert(out.end(), v.value.begin(), v.value.end());
    for (const VersionBlock& c : v.children) {
        pad_to(out, 4);
        write_block(c, out);
    }
    set16(out, start, uint32_t(out.size() - start));
}

std::u16string utf16(const std::string& s) {
    return vaveza::utf16_of_utf8(s.data(), s.size(), [](uint8_t b) { return char16_t(b); });
}

// Tested by a round trip: text counts as UTF-8 if converting it to UTF-16 and back gives the same
// bytes. A stray 0xE9 that the callback turns into U+00E9 would come back as the two bytes C3 A9
// and differ.
bool is_utf8(const std::string& s) {
    std::u16string w = utf16(s);
    return vaveza::utf8_of_utf16(w.data(), w.size()) == s;
}

// The stored form of a text value: little-endian units and a closing NUL, so "AB" takes 6 bytes
// and empty text takes 2.
Bytes text_value(const std::u16string& s) {
    Bytes b;
    for (char16_t c : s) put16(b, c);
    put16(b, 0);
    return b;
}

// Stops at the first NUL, since a stored value may have padding or more behind it, and does
// without one if it is missing. An odd last byte is dropped.
std::string text_of(const Bytes& value) {
    std::u16string s;
    for (size_t i = 0; i + 1 < value.size(); i += 2) {
        char16_t c = char16_t(value[i] | (value[i + 1] << 8));
        if (c == 0) break;
        s += c;
    }
    return vaveza::utf8_of_utf16(s.data(), s.size());
}

constexpr uint32_t FIXED_SIGNATURE = 0xFEEF04BD;

// The start for a module without version text: the 52-byte fixed part and no children. The file
// and product version numbers stay zero until pe_version_with sets them.
VersionBlock new_version() {
    VersionBlock root;
    root.type = 0;
    root.key = u"VS_VERSION_INFO";
    root.value.assign(52, 0);
    set32(root.value, 0, FIXED_SIGNATURE);
    set32(root.value, 4, 0x10000);    // structure version 1.0
    set32(root.value, 32, 0x40004);   // NT, Windows 32
    set32(root.value, 36, 1);         // an application
    return root;
}

// Finds the child or appends it. `type` is used for a new child; one already there keeps its own.
// The reference points into the parent's vector, so the next child added to that parent may
// invalidate it.
VersionBlock& child_named(VersionBlock& parent, const std::u16string& key, uint16_t type) {
    for (VersionBlock& c : parent.children)
        if (c.key == key) return c;
    VersionBlock c;
    c.key = key;
    c.type = type;
    parent.children.push_back(c);
    return parent.children.back();
}

// "a.b.c.d" (one to four numbers up to 65535) as the two version words.
bool version_numbers(const std::string& text, uint32_t& high, uint32_t& low) {
    // Numbers not given stay zero: "1.2.3" gives 0x00010002 and 0x00030000. The results are
    // assigned at the very end, so a refused text leaves them untouched.
    uint32_t parts[4] = {0, 0, 0, 0};
    size_t count = 0, p = 0;
    while (count < 4) {
        size_t start = p;
        // At most six digits are taken, so v stays below a million and cannot overflow before it
        // is compared with 65535. A seventh digit then stands where a dot is expected and is
        // refused.
        uint32_t v = 0;
        while (p < text.size() && text[p] >= '0' && text[p] <= '9' && p - start < 6) v = v * 10 + uint32_t(text[p++] - '0');
        if (p == start || v > 0xFFFF) return false;
        parts[count++] = v;
        if (p == text.size()) break;
        if (text[p] != '.') return false;
        ++p;
    }
    if (p != text.size()) return false;
    high = parts[0] << 16 | parts[1];
    low = parts[2] << 16 | parts[3];
    return true;
}

// Empty bytes mean that there is no version resource yet, which is no error. Otherwise the fixed
// part must have its 52 bytes, because pe_version_with writes numbers into it at fixed offsets.
bool read_version(const Bytes& version, VersionBlock& root, std::string& why) {
    if (version.empty()) {
        root = new_version();
        return true;
    }
    if (!parse_block(version, 0, version.size(), root, 0) || root.key != u"VS_VERSION_INFO" || root.value.size() < 52 ||
        get32(root.value, 0) != FIXED_SIGNATURE) {
        why = "the module's version resource cannot be read";
        return false;
    }
    return true;
}

// Tables for further languages are neither read nor changed. The pointer leads into the tree and
// holds until the vectors around it change.
VersionBlock* first_string_table(VersionBlock& root) {
    for (VersionBlock& c : root.children)
        if (c.key == u"StringFileInfo" && !c.children.empty()) return &c.children.front();
    return nullptr;
}

// Windows icons: a directory of images, each a PNG or a DIB.
constexpr size_t ICO_MAX_IMAGES = 256;

}  // namespace

// A module without a resource directory gives success and an empty list. After a failure `out` may
// hold the resources read so far, so it should not be used.
bool pe_read_resources(const Bytes& module, std::vector<PeResource>& out, std::string& why) {
    out.clear();
    PeLayout l;
    if (!read_layout(module, l, why)) return false;
    uint32_t rva = l.directory_rva(DIR_RESOURCE), size = l.directory_size(DIR_RESOURCE);
    if (rva == 0 || size == 0) return true;
    int s = l.section_of(rva);
    if (s < 0) {
        why = "its resource directory lies outside its sections";
        return false;
    }
    const Section& sec = l.sections[size_t(s)];
    // section_of also accepts addresses past the section's bytes in the file; a directory there
    // has nothing to read.
    if (rva - sec.virtual_address >= sec.raw_size) {
        why = "its resource directory lies outside the file";
        return false;
    }
    PeResource root;
    TreeReader r{module, l, sec.raw_at + (rva - sec.virtual_address), rva, size_t(sec.raw_at) + sec.raw_size, out, why};
    return r.table(0, 0, root);
}

// Checks what the rebuild relies on, then replaces the resource section in place or adds one,
// moves base relocations behind it, and repairs the headers. `module` is touched by the closing
// swap alone.
bool pe_write_resources(Bytes& module, const std::vector<PeResource>& resources, std::string& why) {
    PeLayout l;
    if (!read_layout(module, l, why)) return false;
    // The entries up to base relocations are written straight into the bytes below, so they must
    // exist.
    if (l.sections.empty() || l.directory_count <= DIR_BASE_RELOCATION) {
        why = "it has no sections or too few data directories";
        return false;
    }
    Bytes m = module;
    l.bytes = &m;

    uint64_t file_end = 0;  // where the sections' raw data ends
    for (const Section& s : l.sections) file_end = std::max<uint64_t>(file_end, uint64_t(s.raw_at) + s.raw_size);
    // Sections may have no raw data at all, and the headers still take up their part of the file.
    if (file_end < l.headers_size) file_end = l.headers_size;

    // A signature covers the resources; changed, it would fail. The kit is
    // signed after it is made.
    uint32_t cert_at = l.directory_rva(DIR_CERTIFICATE), cert_size = l.directory_size(DIR_CERTIFICATE);
    if (cert_size) {
        // The signature must start behind the sections and reach the end of the file, give or take
        // its padding to 8 bytes, so that cutting there removes nothing else. One that ends at
        // 0x35F5 allows a file of up to 0x35F8 bytes.
        if (cert_at < file_end || uint64_t(cert_at) + cert_size > m.size() ||
            align_up(uint64_t(cert_at) + cert_size, 8) < m.size()) {
            why = "its code signature does not stand at its end";
            return false;
        }
        m.resize(cert_at);
        set32(m, l.directories_at + DIR_CERTIFICATE * 8, 0);
        set32(m, l.directories_at + DIR_CERTIFICATE * 8 + 4, 0);
    }

    // The resource section, or a new one after the last.
    std::vector<size_t> order(l.sections.size());
    // Indexes sorted by address, so that the walk over what follows the resources does not depend
    // on the order of the section table.
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return l.sections[a].virtual_address < l.sections[b].virtual_address; });
    uint32_t rsrc_rva = l.directory_rva(DIR_RESOURCE);
    int found = l.directory_size(DIR_RESOURCE) ? l.section_of(rsrc_rva) : -1;
    // The section is replaced as a whole, so the directory must start exactly where it does;
    // anything standing before the directory would be lost.
    if (l.directory_size(DIR_RESOURCE) && (found < 0 || l.sections[size_t(found)].virtual_address != rsrc_rva)) {
        why = "its resources share a section with other data";
        return false;
    }
    if (found >= 0 && (l.sections[size_t(found)].raw_size == 0 || l.sections[size_t(found)].raw_at < l.headers_size)) {
        why = "its resource section has no place in the file";
        return false;
    }
    // By now the signature is gone. Bytes past the last section belong to no header, and cutting
    // the file at raw_from would drop them without a word.
    if (m.size() > align_up(file_end, l.file_alignment)) {
        why = "it carries data after its last section";
        return false;
    }
    // Fills the last section up to the file alignment, so that a new section can start at the end
    // of the file.
    m.resize(size_t(align_up(file_end, l.file_alignment)), 0);

    std::vector<size_t> behind;  // sections after the resources, in the image and the file
    if (found >= 0) {
        const Section& r = l.sections[size_t(found)];
        for (size_t i : order) {
            const Section& s = l.sections[i];
            if (s.virtual_address <= r.virtual_address) continue;
            behind.push_back(i);
        }
        uint32_t reloc_rva = l.directory_rva(DIR_BASE_RELOCATION);
        for (size_t i : behind) {
            const Section& s = l.sections[i];
            // Base relocations can move because their directory entry is what leads to them, and
            // it is rewritten below. Code or data could be addressed from anywhere in the program,
            // so a section of that kind behind the resources is refused.
            bool relocations = l.directory_size(DIR_BASE_RELOCATION) && reloc_rva == s.virtual_address &&
                               l.directory_size(DIR_BASE_RELOCATION) <= std::max(s.virtual_size, s.raw_size);
            for (uint32_t d = 0; d < l.directory_count; ++d) {
                // The certificate entry is no RVA, and the relocation entry was tested above; a
                // directory of any other kind that points in here means the section holds more
                // than relocations.
                if (d == DIR_CERTIFICATE || d == DIR_BASE_RELOCATION || !l.directory_size(d)) continue;
                if (l.section_of(l.directory_rva(d)) == int(i)) relocations = false;
            }
            if (!relocations || (s.raw_size && s.raw_at < r.raw_at)) {
                why = "a section other than base relocations follows its resources";
                return false;
            }
        }
        // What stays in place must lie before the resources in the file too.
        for (size_t i = 0; i < l.sections.size(); ++i) {
            const Section& s = l.sections[i];
            if (int(i) == found || std::find(behind.begin(), behind.end(), i) != behind.end() || !s.raw_size) continue;
            // The file is cut at the resources' offset and just the sections in `behind` are put
            // back, so whatever stays must end before that point.
            if (uint64_t(s.raw_at) + s.raw_size > r.raw_at) {
                why = "a section other than base relocations follows its resources in the file";
                return false;
            }
        }
    } else {
        // A new section needs 40 more bytes right after the table, within the declared headers and
        // before the first section's data.
        size_t header_end = l.sections_at + (l.sections.size() + 1) * 40;
        size_t first_raw = m.size();
        for (const Section& s : l.sections)
            if (s.raw_size) first_raw = std::min<size_t>(first_raw, s.raw_at);
        if (header_end > l.headers_size || header_end > first_raw) {
            why = "its headers have no room for a resource section";
            return false;
        }
        // Bytes that are not zero are in use by something the section table does not describe, and
        // the new header would overwrite them.
        for (size_t i = l.sections_at + l.sections.size() * 40; i < header_end; ++i)
            if (m[i]) {
                why = "its headers have no room for a resource section";
                return false;
            }
    }

    // Lay out: the resource section where it was (or after the last one),
    // the sections behind it moved up or down to follow it.
    Section rsrc;
    Bytes behind_data;
    // Copied out before the file is cut at raw_from, which removes them from `m`. Index k here
    // goes with index k in `behind`.
    std::vector<Bytes> moved;
    uint64_t raw_from;  // file offset where the resource section's data goes
    if (found >= 0) {
        rsrc = l.sections[size_t(found)];
        raw_from = rsrc.raw_at;
        for (size_t i : behind) {
            const Section& s = l.sections[i];
            moved.emplace_back(m.begin() + s.raw_at, m.begin() + s.raw_at + s.raw_size);
        }
    } else {
        // The section with the highest address, which need not be the last in the table. Counting
        // at least one byte keeps an empty section from sharing its address with the new one: at
        // 0x5000 and alignment 0x1000 the new one goes to 0x6000.
        const Section& last = l.sections[order.back()];
        rsrc.header_at = l.sections_at + l.sections.size() * 40;
        rsrc.virtual_address =
            uint32_t(align_up(uint64_t(last.virtual_address) + std::max(last.virtual_size, 1u), l.section_alignment));
        raw_from = m.size();
        rsrc.raw_size = 0;
        memcpy(&m[rsrc.header_at], ".rsrc\0\0\0", 8);
        set32(m, rsrc.header_at + 36, SCN_INITIALIZED_DATA | SCN_READ);
        // optional_at is 24 past the PE header and the count is 6 past it, hence 18 back.
        set16(m, l.optional_at - 18, uint32_t(l.sections.size() + 1));  // the file header's section count
    }
    // The data entries hold RVAs, so the section's address must be settled before the tree is
    // built.
    TreeWriter w{rsrc.virtual_address, {}, {}, {}, {}, {}};
    Bytes tree = w.build(resources);
    uint32_t old_raw = rsrc.raw_size;
    // The file size is rounded up and the virtual size stays exact: a tree of 0x1234 bytes takes
    // 0x1400 in the file at alignment 0x200.
    uint32_t new_raw = uint32_t(align_up(tree.size(), l.file_alignment));
    m.resize(size_t(raw_from));
    m.insert(m.end(), tree.begin(), tree.end());
    m.resize(size_t(raw_from + new_raw), 0);
    set32(m, rsrc.header_at + 8, uint32_t(tree.size()));
    set32(m, rsrc.header_at + 12, rsrc.virtual_address);
    set32(m, rsrc.header_at + 16, new_raw);
    set32(m, rsrc.header_at + 20, uint32_t(raw_from));
    set32(m, l.directories_at + DIR_RESOURCE * 8, rsrc.virtual_address);
    set32(m, l.directories_at + DIR_RESOURCE * 8 + 4, uint32_t(tree.size()));

    uint64_t next_rva = align_up(uint64_t(rsrc.virtual_address) + tree.size(), l.section_alignment);
    uint64_t image_end = next_rva;
    for (size_t k = 0; k < behind.size(); ++k) {
        const Section& s = l.sections[behind[k]];
        // Compares the old address with the directory entry, so it has to run before that entry is
        // rewritten.
        if (s.virtual_address == l.directory_rva(DIR_BASE_RELOCATION))
            set32(m, l.directories_at + DIR_BASE_RELOCATION * 8, uint32_t(next_rva));
        set32(m, s.header_at + 12, uint32_t(next_rva));
        if (s.raw_size) {
            // The offset is the present end of the file, which the padding after the previous
            // section has left aligned.
            set32(m, s.header_at + 20, uint32_t(m.size()));
            m.insert(m.end(), moved[k].begin(), moved[k].end());
            m.resize(size_t(align_up(m.size(), l.file_alignment)), 0);
        }
        next_rva = align_up(next_rva + std::max(s.virtual_size, s.raw_size), l.section_alignment);
        image_end = next_rva;
    }
    // The image ends with whichever section now ends last.
    for (size_t i = 0; i < l.sections.size() + (found < 0 ? 1 : 0); ++i) {
        // Read from the edited bytes because l.sections still has the old positions and lacks an
        // added section.
        size_t h = l.sections_at + i * 40;
        uint64_t end = uint64_t(get32(m, h + 12)) + std::max(get32(m, h + 8), get32(m, h + 16));
        image_end = std::max(image_end, align_up(end, l.section_alignment));
    }
    // Tested after the 32-bit fields were filled from these sums; the cut values do no harm, as
    // the copy is then dropped.
    if (image_end > 0xFFFFFFFFu || m.size() > 0xFFFFFFFFu) {
        why = "it would grow too large";
        return false;
    }
    set32(m, l.optional_at + 56, uint32_t(image_end));
    uint32_t initialized = get32(m, l.optional_at + 8);
    // Takes the old section's share out and puts the new one in: 0x3000 with 0x400 replaced by
    // 0x1400 becomes 0x4000. For an added section old_raw is 0.
    set32(m, l.optional_at + 8, initialized - old_raw + new_raw);
    module.swap(m);
    return true;
}

// Splits an icon file into one resource for each image and a group that lists them. The group
// repeats the file's directory, but where an entry there ends in a 4-byte file offset it has the
// image's 2-byte number: 14 bytes instead of 16. After a failure both results may be partly
// filled.
bool pe_icon_resources(const Bytes& ico, uint16_t language, std::vector<PeResource>& icons, Bytes& group,
                       std::string& why) {
    icons.clear();
    group.clear();
    if (ico.size() < 6 || get16(ico, 0) != 0 || get16(ico, 2) != 1) {
        why = "it is not an icon file (.ico)";
        return false;
    }
    size_t count = get16(ico, 4);
    if (count == 0 || count > ICO_MAX_IMAGES) {
        why = count == 0 ? "the icon file holds no image" : "the icon file holds more than 256 images";
        return false;
    }
    if (6 + count * 16 > ico.size()) {
        why = "the icon file's directory is cut short";
        return false;
    }
    put16(group, 0);
    put16(group, 1);
    put16(group, uint32_t(count));
    for (size_t i = 0; i < count; ++i) {
        size_t e = 6 + i * 16;
        uint32_t size = get32(ico, e + 8), at = get32(ico, e + 12);
        std::string which = "image " + std::to_string(i + 1) + " of the icon file";
        // The image must lie within the file and behind the directory; a 64-bit sum keeps a large
        // offset from wrapping.
        if (size == 0 || uint64_t(at) + size > ico.size() || at < 6 + count * 16) {
            why = which + " lies outside it";
            return false;
        }
        static const uint8_t png[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
        // The sizes are tested before the bytes are looked at, as an image may be shorter than the
        // signature. A bitmap is known by its first field, the 40 bytes of its own header.
        bool is_png = size >= 8 && memcmp(&ico[at], png, 8) == 0;
        bool is_dib = size >= 40 && get32(ico, at) == 40;
        if (!is_png && !is_dib) {
            why = which + " is neither a PNG nor a bitmap";
            return false;
        }
        PeResource r;
        r.type.id = PE_RT_ICON;
        // Numbers start at 1 and are what the group refers to, so they must match the ones put
        // into the group below.
        r.name.id = uint16_t(i + 1);
        r.language = language;
        r.data.assign(ico.begin() + at, ico.begin() + at + size);
        icons.push_back(std::move(r));
        group.insert(group.end(), ico.begin() + ptrdiff_t(e), ico.begin() + ptrdiff_t(e + 12));  // sizes, colours, planes, bits, bytes
        put16(group, uint32_t(i + 1));
    }
    return true;
}

// Applies the KEY=VALUE settings in order, a later one overriding an earlier one with the same
// key. `out` is written after the last setting has passed, so a bad one leaves it as it was.
bool pe_version_with(const Bytes& version, const std::vector<std::string>& settings, Bytes& out, std::string& why) {
    VersionBlock root;
    if (!read_version(version, root, why)) return false;
    if (!first_string_table(root)) {
        VersionBlock t;
        // The key is the language 0409 and the code page 04B0 in hexadecimal. 04B0 is 1200, so the
        // translation pair below must name the same two values for readers to find the table.
        t.key = u"040904B0";  // U.S. English, UTF-16
        child_named(root, u"StringFileInfo", 1).children.push_back(t);
        VersionBlock& translation = child_named(child_named(root, u"VarFileInfo", 1), u"Translation", 0);
        translation.value.clear();
        put16(translation.value, 0x0409);
        put16(translation.value, 1200);
    }
    // Looked up after the table may have been added, since adding children can move the ones
    // already there.
    VersionBlock* table = first_string_table(root);
    for (const std::string& s : settings) {
        // Split at the first equals sign, so the value may contain more: "Comments=a=b" sets
        // Comments to "a=b". An empty value stores empty text and does not remove the entry.
        size_t eq = s.find('=');
        if (eq == std::string::npos || eq == 0) {
            why = "--version-info takes KEY=VALUE, not '" + s + "'";
            return false;
        }
        std::string key = s.substr(0, eq), value = s.substr(eq + 1);
        for (unsigned char c : key)
            if (c < 0x21 || c == 0x7F) {
                why = "the version key '" + key + "' holds a blank or a control character";
                return false;
            }
        if (!is_utf8(key) || !is_utf8(value)) {
            why = "the version text " + key + " is not UTF-8";
            return false;
        }
        // The stored text ends at its first NUL, so what follows one would be lost to readers.
        if (value.find('\0') != std::string::npos) {
            why = "the version text " + key + " holds a NUL";
            return false;
        }
        VersionBlock& entry = child_named(*table, utf16(key), 1);
        // An entry that was already there keeps its old type in child_named, and a binary one
        // would have its length counted in bytes.
        entry.type = 1;
        entry.value = text_value(utf16(value));
        uint32_t high, low;
        bool product = key == "ProductVersion", file = key == "FileVersion";
        // The two version texts also exist as numbers in the fixed part. "2.5" sets them to
        // 0x00020005 and 0; "2.5-beta" is no plain number, so the text changes and the numbers
        // stay.
        if ((product || file) && version_numbers(value, high, low)) {
            set32(root.value, product ? 16 : 8, high);
            set32(root.value, product ? 20 : 12, low);
        }
    }
    out.clear();
    write_block(root, out);
    return true;
}

// Gives the same empty string for a missing resource, an unreadable one, a missing key and an
// empty value, so a caller cannot tell these apart.
std::string pe_version_text(const Bytes& version, const std::string& key) {
    VersionBlock root;
    std::string why;
    if (version.empty() || !read_version(version, root, why)) return "";
    VersionBlock* table = first_string_table(root);
    if (!table) return "";
    std::u16string k = utf16(key);
    for (const VersionBlock& c : table->children)
        if (c.key == k) return text_of(c.value);
    return "";
}

// An empty `icon` or an empty `version_info` leaves that part of the resources as it is. The
// module changes in the final write, so an error in either step leaves it whole.
bool pe_set_face(Bytes& module, const std::string& module_name, const Bytes& icon, const std::string& icon_name,
                 const std::vector<std::string>& version_info, std::string& why) {
    if (!is_pe(module)) {
        why = "the module " + module_name + " is no Windows (PE) program; only those carry an icon and version text";
        return false;
    }
    std::vector<PeResource> resources;
    if (!pe_read_resources(module, resources, why)) {
        why = "the module " + module_name + ": " + why;
        return false;
    }
    // New entries take the language of the module's version resource, so they match what is there;
    // U.S. English serves when it has none.
    uint16_t language = 0x0409;
    for (const PeResource& r : resources)
        if (r.type.id == PE_RT_VERSION && r.type.name.empty()) language = r.language;
    if (!icon.empty()) {
        std::vector<PeResource> icons;
        PeResource group;
        if (!pe_icon_resources(icon, language, icons, group.data, why)) {
            why = icon_name + ": " + why;
            return false;
        }
        group.type.id = PE_RT_GROUP_ICON;
        group.name.id = 1;
        group.language = language;
        // The icon replaces every icon the module had.
        std::erase_if(resources, [](const PeResource& r) {
            return r.type.name.empty() && (r.type.id == PE_RT_ICON || r.type.id == PE_RT_GROUP_ICON);
        });
        // The new images are numbered from 1, which cannot clash because the old icons and groups
        // are gone by now.
        resources.insert(resources.end(), icons.begin(), icons.end());
        resources.push_back(group);
    }
    if (!version_info.empty()) {
        // Searched after the icons are exchanged, because erasing and inserting would invalidate
        // the iterator.
        auto old = std::find_if(resources.begin(), resources.end(),
                                [](const PeResource& r) { return r.type.name.empty() && r.type.id == PE_RT_VERSION; });
        PeResource v;
        if (old != resources.end()) {
            // The copy keeps the resource's name, language and code page, so the new text replaces
            // the old entry and does not stand beside it.
            v = *old;
        } else {
            v.type.id = PE_RT_VERSION;
            v.name.id = 1;
            v.language = language;
        }
        if (!pe_version_with(old != resources.end() ? old->data : Bytes(), version_info, v.data, why)) return false;
        if (old != resources.end())
            *old = v;
        else
            resources.push_back(v);
    }
    if (!pe_write_resources(module, resources, why)) {
        why = "the module " + module_name + ": " + why;
        return false;
    }
    return true;
}

}  // namespace vaveza::pack
