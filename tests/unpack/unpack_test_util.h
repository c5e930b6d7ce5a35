// Helpers of the vaveza-unpack tests: fixtures from the test writer, other
// module layouts, and runs of the built tool and module.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace ut {

namespace fs = std::filesystem;

constexpr uint32_t STAMP = (uint32_t(2024 - 1980) << 25) | (7u << 21) | (14u << 16) | (15u << 11) | (30u << 5) | 10;
constexpr const char* PASSWORD = "s3cret";

inline PackEntry stored(const std::string& name, const std::string& content, uint16_t attributes = 0x20) {
    PackEntry e = make_stored_entry(name, bytes_of(content));
    e.header.stamp = STAMP;
    e.header.attributes = attributes;
    return e;
}

inline PackEntry compressed(const std::string& name, const std::string& content, uint16_t attributes = 0x20) {
    PackEntry e = make_compressed_entry(name, bytes_of(content));
    e.header.stamp = STAMP;
    e.header.attributes = attributes;
    return e;
}

// Scrambled with PASSWORD after compression, as the packer does it.
inline PackEntry scrambled(PackEntry e, uint8_t modifier = 7) {
    garble_bytes(e.data, PASSWORD, modifier);
    e.header.flags |= 0x01;
    e.header.garble_modifier = modifier;
    return e;
}

inline PackEntry folder(const std::string& name, uint16_t attributes = 0x10) {
    PackEntry e;
    e.header.name = name;
    e.header.file_type = 3;
    e.header.stamp = STAMP;
    e.header.attributes = attributes;
    return e;
}

// Text of some size that compresses.
inline std::string text_of(size_t size, const std::string& seed = "The quick brown fox") {
    std::string s;
    for (size_t i = 0; s.size() < size; ++i) s += seed + " " + std::to_string(i * 7919 % 1000) + "\n";
    s.resize(size);
    return s;
}

inline Bytes archive_of(const std::vector<PackEntry>& entries, const std::string& comment = "") {
    return write_archive(main_header(comment), entries);
}

inline void put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// A small PE image as a Windows module starts: MZ stub, e_lfanew at 0x80,
// a PE32+ optional header with a checksum and 16 data directories.
inline Bytes fake_pe_module(size_t size = 6000) {
    Bytes m(size, 0x90);
    m[0] = 'M';
    m[1] = 'Z';
    m[2] = 0x90;
    m[4] = 3;
    put32(m, 0x3C, 0x80);
    m[0x80] = 'P';
    m[0x81] = 'E';
    m[0x82] = 0;
    m[0x83] = 0;
    m[0x98] = 0x0B;
    m[0x99] = 0x02;
    put32(m, 0x98 + 64, 0x12345678);
    put32(m, 0x98 + 108, 16);
    return m;
}

// A DOS self-extractor of another layout: an MZ image whose words give its
// end, a few stray bytes (no trailer), then the archive.
inline Bytes other_mz_sfx(const Bytes& archive) {
    Bytes f(5000, 0xCC);
    f[0] = 'M';
    f[1] = 'Z';
    f[2] = uint8_t(4321 % 512);
    f[3] = uint8_t((4321 % 512) >> 8);
    f[4] = uint8_t(4321 / 512 + 1);
    f[5] = 0;
    f.resize(4321 + 13, 0xEE);
    f.insert(f.end(), archive.begin(), archive.end());
    return f;
}

inline std::string write_kit(const std::string& name, const Bytes& bytes) {
    std::string path = scratch_dir("kit") + "/" + name;
    write_file(path, bytes);
    return path;
}

inline ChildResult unpack(const std::vector<std::string>& args, const std::string& cwd = "",
                          const std::string& tz = "UTC") {
    ChildOptions o;
    o.args = args;
    o.cwd = cwd;
    o.tz = tz;
    return run_child(VAVEZA_UNPACK_PATH, o);
}

inline bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

// Every file and folder below root, relative, folders with a trailing '/'.
inline std::set<std::string> tree_of(const std::string& root) {
    std::set<std::string> out;
    for (auto& p : fs::recursive_directory_iterator(root)) {
        std::string rel = p.path().lexically_relative(root).generic_string();
        out.insert(p.is_directory() && !p.is_symlink() ? rel + "/" : rel);
    }
    return out;
}

}  // namespace ut
