/*
 * Checks that the file ranges an ELF or PE program's headers name lie inside the file, and returns
 * the first problem as text, or an empty string. module_structure_problem tells the format by its
 * first bytes and passes the module to elf_problem or pe_problem. Both read fields through Reader,
 * which tests no bounds, so each header must be shown to fit before its fields are read.
 */
#include "pack/module_check.h"

#include <algorithm>

namespace vaveza::pack {

namespace {

using Bytes = std::vector<uint8_t>;

// Little- or big-endian fields of a file that may be shorter than asked:
// the callers check the range first.
struct Reader {
    const Bytes& b;
    bool big = false;
    // Takes the most significant byte first, which is the last one in little-endian order: 34 12
    // gives 0x1234. A size above 8 would shift the upper bytes out.
    uint64_t get(uint64_t at, int size) const {
        uint64_t v = 0;
        for (int i = 0; i < size; ++i) {
            int k = big ? i : size - 1 - i;
            v = v << 8 | b[size_t(at) + size_t(k)];
        }
        return v;
    }
};

// Whether [at, at + size) lies inside a file of `file` bytes, without
// overflowing on absurd header values.
bool inside(uint64_t at, uint64_t size, uint64_t file) { return at <= file && size <= file - at; }

std::string range_text(uint64_t at, uint64_t size) {
    return "bytes " + std::to_string(at) + " to " + std::to_string(at + size);
}

std::string past_end(const std::string& what, uint64_t at, uint64_t size, uint64_t file) {
    return "it is not a whole program: " + what + " (" + range_text(at, size) + ") reaches past its end at " +
           std::to_string(file) + " bytes";
}

// Needs at least six bytes in `m`, as the class and byte order are read before the header's size
// is tested; the caller asks for 16.
std::string elf_problem(const Bytes& m) {
    const uint8_t elf_class = m[4], data = m[5];
    if (elf_class != 1 && elf_class != 2) return "it is not a whole program: unknown ELF class " + std::to_string(elf_class);
    if (data != 1 && data != 2) return "it is not a whole program: unknown ELF byte order " + std::to_string(data);
    const bool wide = elf_class == 2;
    Reader r{m, data == 2};
    const uint64_t header_size = wide ? 64 : 52, entry_min = wide ? 56 : 32;
    if (m.size() < header_size) return past_end("its ELF header", 0, header_size, m.size());
    const uint64_t table = wide ? r.get(32, 8) : r.get(28, 4);
    const uint64_t entry = r.get(wide ? 54 : 42, 2), count = r.get(wide ? 56 : 44, 2);
    if (count == 0) return "it is not a program that can run: it has no program headers";
    // Larger entries are accepted, since the loop below steps by the size the file gives and not
    // by the smallest one.
    if (entry < entry_min) return "it is not a whole program: its program headers are " + std::to_string(entry) + " bytes each, too small";
    // Both factors are 16-bit fields, so the product stays below 2^32 and cannot overflow.
    if (!inside(table, count * entry, m.size())) return past_end("its program header table", table, count * entry, m.size());
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t at = table + i * entry;
        const uint64_t offset = wide ? r.get(at + 8, 8) : r.get(at + 4, 4);
        const uint64_t size = wide ? r.get(at + 32, 8) : r.get(at + 16, 4);
        // A segment with no bytes in the file, such as zeroed data, has no range to test, whatever
        // its offset says.
        if (size != 0 && !inside(offset, size, m.size()))
            return past_end("its program header " + std::to_string(i) + " covers a segment that", offset, size, m.size());
    }
    return "";
}

std::string section_name(const Bytes& m, uint64_t at) {
    std::string name;
    // A name of eight characters fills the field and has no closing zero, so the count ends the
    // loop as well.
    for (uint64_t i = 0; i < 8 && m[size_t(at + i)]; ++i) name += char(m[size_t(at + i)]);
    return name.empty() ? "a section without a name" : "section " + name;
}

std::string pe_problem(const Bytes& m) {
    Reader r{m};
    const uint64_t pe = r.get(0x3C, 4);  // the caller found "PE\0\0" there
    const uint64_t optional = pe + 24;
    // The caller has tested only the four signature bytes; the 20 bytes of the file header after
    // them are tested here.
    if (!inside(pe, 24, m.size())) return past_end("its PE file header", pe, 24, m.size());
    const uint64_t sections = r.get(pe + 6, 2), optional_size = r.get(pe + 20, 2);
    // Up to SizeOfHeaders, the fields read here stand at the same offsets in
    // PE32 and PE32+.
    if (optional_size < 64) return "it is not a program that can run: its optional header is missing or too short";
    if (!inside(optional, optional_size, m.size())) return past_end("its optional header", optional, optional_size, m.size());
    const uint64_t magic = r.get(optional, 2);
    if (magic != 0x10B && magic != 0x20B) return "it is not a whole program: unknown optional header kind " + std::to_string(magic);
    const uint64_t image_size = r.get(optional + 56, 4), headers_size = r.get(optional + 60, 4);
    if (sections == 0) return "it is not a program that can run: it has no sections";
    // The section table starts where the optional header ends by its stated size, so that size
    // must be read from the file, not assumed.
    const uint64_t table = optional + optional_size;
    if (!inside(table, sections * 40, m.size())) return past_end("its section table", table, sections * 40, m.size());
    if (!inside(0, headers_size, m.size())) return past_end("its headers", 0, headers_size, m.size());
    uint64_t image_end = headers_size;
    for (uint64_t i = 0; i < sections; ++i) {
        const uint64_t at = table + i * 40;
        const uint64_t virtual_size = r.get(at + 8, 4), address = r.get(at + 12, 4);
        const uint64_t raw_size = r.get(at + 16, 4), raw_at = r.get(at + 20, 4);
        if (raw_size != 0 && !inside(raw_at, raw_size, m.size()))
            return past_end("the data of its " + section_name(m, at), raw_at, raw_size, m.size());
        // A virtual size of 0 falls back to the raw size. A section at 0x3000 with virtual size
        // 0x250 needs an image of 0x3250 bytes; the sum is 64-bit, so two 32-bit fields cannot
        // wrap it.
        image_end = std::max(image_end, address + (virtual_size ? virtual_size : raw_size));
    }
    if (image_size < image_end)
        return "it is not a whole program: its image size " + std::to_string(image_size) +
               " is smaller than its sections need (" + std::to_string(image_end) + ")";
    return "";
}

}  // namespace

std::string module_structure_problem(const std::vector<uint8_t>& module) {
    if (module.size() >= 16 && module[0] == 0x7F && module[1] == 'E' && module[2] == 'L' && module[3] == 'F')
        return elf_problem(module);
    // The size test covers the four bytes at 0x3C, which are read next.
    if (module.size() >= 0x40 && module[0] == 'M' && module[1] == 'Z') {
        Reader r{module};
        const uint64_t pe = r.get(0x3C, 4);
        if (inside(pe, 4, module.size()) && module[size_t(pe)] == 'P' && module[size_t(pe) + 1] == 'E' &&
            module[size_t(pe) + 2] == 0 && module[size_t(pe) + 3] == 0)
            return pe_problem(module);
    }
    return "";
}

}  // namespace vaveza::pack
