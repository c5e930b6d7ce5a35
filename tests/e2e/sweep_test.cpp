// Corruption sweep: a packed self-extractor is cut short at every kind of
// boundary and has bytes changed in its module, trailer, headers and data;
// the module runs over each copy in test and in extract mode. Every run must
// end by itself with status 0 or 1 and one of the module's own messages,
// write nothing outside its target, and leave no partly written file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

struct Mutation {
    enum Kind { Truncate, Flip } kind;
    size_t offset;
    uint8_t value;  // for Flip: XOR value
};

struct Fixture {
    Bytes original;                       // the intact self-extractor
    std::map<std::string, Bytes> files;   // stored name (upper case, '/' separated) -> content
    std::vector<Mutation> mutations;
};

std::string folded(std::string s) {
    for (char& c : s) {
        if (c == '\\') c = '/';
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    }
    return s;
}

uint32_t le32(const Bytes& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
uint16_t le16(const Bytes& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }

// Offsets where something begins or ends: image end, trailer, each header's
// id, size, fixed part, name, CRC, extended-header words, data, end marker.
std::vector<size_t> boundaries(const Bytes& sfx) {
    std::vector<size_t> at;
    size_t p = pack_image_end(sfx);
    at.push_back(p);
    p += 8;  // trailer
    at.push_back(p);
    while (p + 4 <= sfx.size() && sfx[p] == 0x60 && sfx[p + 1] == 0xEA) {
        at.push_back(p);
        at.push_back(p + 2);
        uint16_t n = le16(sfx, p + 2);
        if (n == 0) break;  // end marker
        size_t fixed = p + 4;
        at.push_back(fixed);
        at.push_back(fixed + sfx[fixed]);  // name
        size_t q = fixed + n;
        at.push_back(q);                   // CRC
        q += 4;
        while (q + 2 <= sfx.size()) {      // extended headers
            at.push_back(q);
            uint16_t e = le16(sfx, q);
            q += 2;
            if (e == 0) break;
            q += e + 4;
        }
        at.push_back(q);                   // data
        bool main_header = (p == pack_image_end(sfx) + 8);
        size_t data = main_header ? 0 : le32(sfx, fixed + 12);
        if (data > 2) { at.push_back(q + 1); at.push_back(q + data / 2); at.push_back(q + data - 1); }
        p = q + data;
    }
    at.push_back(sfx.size() - 1);
    std::vector<size_t> out;
    for (size_t a : at)
        for (int d = -1; d <= 1; ++d)
            if (a + d > 0 && a + d < sfx.size()) out.push_back(a + d);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

Fixture make_fixture(bool stored) {
    Fixture f;
    std::string src = scratch_dir("src");
    std::string top = src + "/kit";
    fs::create_directories(top + "/sub");
    std::string text;
    for (int i = 0; i < 900; ++i) text += "line " + std::to_string(i * 7919 % 1000) + " of the sweep text, with words\n";
    Bytes binary;
    uint32_t x = 12345;
    for (int i = 0; i < 12000; ++i) {
        x = x * 1103515245 + 12345;
        binary.push_back(i % 3 ? uint8_t(x >> 24) : uint8_t(i & 0x3F));
    }
    write_file(top + "/README.TXT", text);
    write_file(top + "/sub/DATA.BIN", binary);
    write_file(top + "/sub/EMPTY.TXT", std::string());
    f.files["KIT/README.TXT"] = bytes_of(text);
    f.files["KIT/SUB/DATA.BIN"] = binary;
    f.files["KIT/SUB/EMPTY.TXT"] = Bytes();
    std::string out = src + "/kit.exe";
    std::vector<std::string> args = {"-o", out};
    if (stored) args.push_back("-m0");
    args.push_back("kit");
    ChildResult r = run_pack(args, src);
    if (r.status != 0) ADD_FAILURE() << "packer failed: " << r.err;
    f.original = read_file(out);

    size_t image_end = pack_image_end(f.original);
    for (size_t b : boundaries(f.original)) f.mutations.push_back({Mutation::Truncate, b, 0});
    for (size_t b : boundaries(f.original)) {
        if (b < module_bytes().size()) continue;
        f.mutations.push_back({Mutation::Flip, b, 0x01});
        f.mutations.push_back({Mutation::Flip, b, 0xFF});
    }
    // Spread changes over the archive part and a few over the module.
    size_t archive_len = f.original.size() - image_end;
    for (size_t i = 0; i < 300; ++i) {
        size_t off = image_end + (i * 2654435761u) % archive_len;
        f.mutations.push_back({Mutation::Flip, off, uint8_t(1u << (i % 8))});
    }
    // In the module part only the padding may change: the module's own code
    // is the running program here, and damage there is not the module's to
    // catch. The check covers the padding all the same.
    size_t module_end = module_bytes().size();
    if (module_end < image_end)
        for (size_t i = 0; i < 6; ++i)
            f.mutations.push_back({Mutation::Flip, module_end + (i * 40503 + 7) % (image_end - module_end), 0x20});
    return f;
}

const Fixture& fixture(bool stored) {
    if (stored) {
        static Fixture plain = make_fixture(true);
        return plain;
    }
    static Fixture packed = make_fixture(false);
    return packed;
}

const char* const own_messages[] = {
    "Can't read file!  Damaged file?",
    "Bad archive header",
    "Header data error",
    "Damaged self-extractor. Could be virus damage.",
    "Bad file data",
    "Data error!",
    "error(s)!",
    "Can't open",
    "Can't write file!  Disk full?",
    "Can't make directory",
    " file(s)",
    "OK   ",
};

// Empties the work folder for the next run; a folder the run left that
// cannot be emptied (made read-only) is left, and a fresh one taken.
void clear(std::string& work) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(work, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    std::vector<fs::path> left;
    for (auto it = fs::directory_iterator(work, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        left.push_back(it->path());
    for (const fs::path& p : left) fs::remove_all(p, ec);
    if (!fs::is_empty(work, ec) || ec) work = scratch_dir("w");
}

// One run over the damaged copy in an empty work folder (reused from run to
// run: making a fresh folder costs more than the run itself).
void check_run(const Fixture& f, const Mutation& m, bool extract, std::string& work) {
    Bytes b = f.original;
    if (m.kind == Mutation::Truncate) b.resize(m.offset);
    else b[m.offset] ^= m.value;
    clear(work);
    std::string sfx = work + "/kit.exe";
    write_file(sfx, b);
    fs::permissions(sfx, fs::perms::owner_all);
    ChildOptions o;
    o.cwd = work;
    o.timeout_seconds = 30;
    o.args = extract ? std::vector<std::string>{"-x", "-y", "out/"} : std::vector<std::string>{"-t", "-y"};
    ChildResult r = run_sfx(sfx, o);
    std::string what = std::string(m.kind == Mutation::Truncate ? "truncate at " : "flip at ") +
                       std::to_string(m.offset) + (extract ? " (extract)" : " (test)");

    ASSERT_EQ(r.signal, 0) << what << "\n" << r.out;
    ASSERT_TRUE(r.status == 0 || r.status == 1) << what << " status " << r.status << "\n" << r.out;
    bool known = false;
    for (const char* msg : own_messages) known = known || r.out.find(msg) != std::string::npos;
    EXPECT_TRUE(known) << what << ": no message of the module's own\n" << r.out;

    // Nothing beside the program and the target folder.
    std::string target;
    for (const auto& e : fs::directory_iterator(work)) {
        // Without long names the target is made in upper case.
        std::string name = folded(e.path().filename().string());
        EXPECT_TRUE(name == "KIT.EXE" || name == "OUT") << what << ": wrote " << name;
        if (name == "OUT") target = e.path().string();
    }
    if (!extract || target.empty()) return;
    bool data_error = r.out.find("Data error!") != std::string::npos;
    for (const auto& e : fs::recursive_directory_iterator(target)) {
        if (!e.is_regular_file()) continue;
        std::string rel = folded(fs::relative(e.path(), target).string());
        auto it = f.files.find(rel);
        ASSERT_NE(it, f.files.end()) << what << ": unexpected file " << rel;
        // A file that failed its check is kept and reported; anything else
        // must be whole, never the part written before a fatal end.
        if (!data_error) {
            EXPECT_EQ(read_file(e.path().string()), it->second) << what << ": " << rel;
        }
    }
}

class E2eSweep : public testing::TestWithParam<std::tuple<bool, int>> {};

constexpr int SHARDS = 8;

TEST_P(E2eSweep, EveryDamagedCopyEndsCleanly) {
    auto [stored, shard] = GetParam();
    const Fixture& f = fixture(stored);
    ASSERT_FALSE(f.original.empty());
    std::string work = scratch_dir("w");
    for (size_t i = size_t(shard); i < f.mutations.size(); i += SHARDS) {
        check_run(f, f.mutations[i], false, work);
        check_run(f, f.mutations[i], true, work);
        if (HasFatalFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Shards, E2eSweep,
                         testing::Combine(testing::Bool(), testing::Range(0, SHARDS)),
                         [](const auto& shard) {
                             return std::string(std::get<0>(shard.param) ? "Stored" : "Compressed") +
                                    std::to_string(std::get<1>(shard.param));
                         });

}  // namespace
