// Small made-up programs for the packer's module checks: whole ELF and PE
// files (every header's range inside the file) that carry the module's
// identification text unless told not to.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "pack/writer.h"

namespace made_up {

inline void put(Bytes& b, size_t at, uint64_t v, int size, bool big = false) {
    for (int i = 0; i < size; ++i) b[at + size_t(big ? size - 1 - i : i)] = uint8_t(v >> (8 * i));
}

inline std::string ident_text() { return std::string("verado") + "vAVezA" + "vAVezA"; }

inline void put_ident(Bytes& b, size_t at) {
    const std::string ident = ident_text();
    std::copy(ident.begin(), ident.end(), b.begin() + ptrdiff_t(at));
}

// The length of a real module cut just past its identification text: in
// the middle of what it loads, whatever debug information follows.
inline size_t cut_inside(const Bytes& module) {
    const std::string ident = ident_text();
    auto at = std::search(module.begin(), module.end(), ident.begin(), ident.end());
    return at == module.end() ? module.size() : size_t(at - module.begin()) + ident.size();
}

// Where each made-up program keeps its first program header or section
// entry, for tests that damage them.
constexpr size_t elf_header_at = 64;
constexpr size_t pe_at = 0x80, pe_section_at = pe_at + 24 + 240;

// An ELF program of `size` bytes (at least 160): class 1 (32-bit) or 2
// (64-bit), data 1 (little-endian) or 2 (big-endian); its one program
// header covers the whole file. Bytes 4 and 5 are the class and data, so
// they give the MZ page count the packer reads.
inline Bytes elf(size_t size, uint8_t elf_class = 2, uint8_t data = 1, bool ident = true) {
    Bytes m(size, 0);
    m[0] = 0x7F;
    m[1] = 'E';
    m[2] = 'L';
    m[3] = 'F';
    m[4] = elf_class;
    m[5] = data;
    m[6] = 1;
    const bool big = data == 2, wide = elf_class == 2;
    const size_t ph = elf_header_at;
    put(m, 16, 2, 2, big);  // an executable
    if (wide) {
        put(m, 32, ph, 8, big);
        put(m, 54, 56, 2, big);
        put(m, 56, 1, 2, big);
        put(m, ph, 1, 4, big);         // PT_LOAD
        put(m, ph + 32, size, 8, big);  // file size, from offset 0
        put(m, ph + 40, size, 8, big);
    } else {
        put(m, 28, ph, 4, big);
        put(m, 42, 32, 2, big);
        put(m, 44, 1, 2, big);
        put(m, ph, 1, 4, big);
        put(m, ph + 16, size, 4, big);
        put(m, ph + 20, size, 4, big);
    }
    if (ident) put_ident(m, 128);
    return m;
}

// A PE32+ program of `size` bytes (at least 0x240): MZ stub, headers up to
// 0x200, one section .text holding the rest of the file.
inline Bytes pe(size_t size, bool ident = true) {
    Bytes m(size, 0);
    m[0] = 'M';
    m[1] = 'Z';
    put(m, 0x3C, pe_at, 4);
    m[pe_at] = 'P';
    m[pe_at + 1] = 'E';
    put(m, pe_at + 4, 0x8664, 2);  // x86-64
    put(m, pe_at + 6, 1, 2);       // one section
    put(m, pe_at + 20, 240, 2);    // the optional header of PE32+
    const size_t opt = pe_at + 24;
    put(m, opt, 0x20B, 2);
    put(m, opt + 32, 0x1000, 4);  // section alignment
    put(m, opt + 36, 0x200, 4);   // file alignment
    const uint64_t raw = size - 0x200, image = 0x1000 + (raw + 0xFFF) / 0x1000 * 0x1000;
    put(m, opt + 56, image, 4);
    put(m, opt + 60, 0x200, 4);  // headers
    put(m, opt + 108, 16, 4);    // data directories
    const std::string name = ".text";
    std::copy(name.begin(), name.end(), m.begin() + ptrdiff_t(pe_section_at));
    put(m, pe_section_at + 8, raw, 4);
    put(m, pe_section_at + 12, 0x1000, 4);
    put(m, pe_section_at + 16, raw, 4);
    put(m, pe_section_at + 20, 0x200, 4);
    if (ident) put_ident(m, 0x200);
    return m;
}

}  // namespace made_up
