// Which programs the packer takes for a module, and where it finds the
// archive in a file given to --archive.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "pack/rewrap.h"
#include "pack/writer.h"
#include "support/made_up_modules.h"
#include "support/test_support.h"

using namespace vaveza::pack;

namespace {

const std::string ident = std::string("verado") + "vAVezA" + "vAVezA";

// Overwrites bytes in place and does not lengthen the buffer, so at plus the 18 bytes of the text
// must fit. The rows below end at 318 of 512 and at 28 of 100.
Bytes with_ident(Bytes b, size_t at) {
    std::copy(ident.begin(), ident.end(), b.begin() + ptrdiff_t(at));
    return b;
}

Bytes pe_image(bool with_pe_signature) {
    Bytes b(512, 0);
    b[0] = 'M';
    b[1] = 'Z';
    // In an MZ file the field at 0x3C gives the offset of the PE header, here 128. Without the
    // signature it leads to zero bytes.
    b[0x3C] = 0x80;
    if (with_pe_signature) {
        b[0x80] = 'P';
        b[0x81] = 'E';
    }
    return b;
}

// Both conditions must hold: a known program format and the text. The refused rows miss at least
// one of them, so the text in a plain buffer, or behind a bare MZ header, is not enough.
TEST(ModuleKind, OnlyProgramsCarryingTheIdentificationText) {
    struct Case {
        const char* what;
        Bytes bytes;
        bool ok;
    } cases[] = {
        {"the built module", module_bytes(), true},
        {"ELF with the text", made_up::elf(200), true},
        {"PE with the text", made_up::pe(0x400), true},
        {"ELF without it", made_up::elf(200, 2, 1, false), false},
        {"PE without it", made_up::pe(0x400, false), false},
        {"the packer itself", read_file(VAVEZA_PACK_PATH), false},
        {"MZ without a PE header", with_ident(pe_image(false), 300), false},
        {"100 bytes of text", with_ident(Bytes(100, 'a'), 10), false},
        {"empty", Bytes(), false},
    };
    for (const Case& c : cases) EXPECT_EQ(module_problem(c.bytes).empty(), c.ok) << c.what << ": " << module_problem(c.bytes);
}

Bytes small_archive() {
    // One small stored entry and one that compresses well, so the search has to get past both
    // kinds of data to reach the end marker.
    std::vector<PackEntry> e = {make_stored_entry("A.TXT", bytes_of("alpha\n")),
                                make_best_entry("B.TXT", Bytes(5000, 'b'))};
    // The extended header lies between the second entry's header and its data, and must be stepped
    // over as well.
    e[1].header.extended_headers = {Bytes{1, 2, 3}};
    return write_archive(main_header("note\n"), e);
}

// A module that is not ours: an MZ image of three pages whose words say
// 1,300 bytes, with a gap before the trailer.
Bytes foreign_sfx(const Bytes& archive) {
    Bytes mz(1300, 0x90);
    mz[0] = 'M';
    mz[1] = 'Z';
    mz[2] = uint8_t(1300 - 1024);
    mz[3] = 0;
    mz[4] = 3;
    mz[5] = 0;
    SfxOptions o;
    o.gap = Bytes(40, 0x60);  // stray header-id bytes that fail the CRC test
    return write_sfx(mz, archive, o);
}

struct Found {
    bool ok;
    FoundArchive at;
    std::string why;
};

// find_archive reads from a descriptor, so the bytes go through a scratch file. Of the result, at
// has a meaning only when ok is true, and why only when it is false.
Found find_in(const Bytes& file) {
    std::string path = scratch_dir("rewrap") + "/in.bin";
    write_file(path, file);
    int fd = open(path.c_str(), O_RDONLY);
    Found f;
    f.ok = find_archive(fd, f.at, f.why);
    close(fd);
    return f;
}

TEST(FindArchive, BareOrBehindAModuleToItsEndMarker) {
    const Bytes archive = small_archive();
    Bytes trailing = foreign_sfx(archive);
    trailing.insert(trailing.end(), 300, 0xEE);  // e.g. a signature after the archive
    // Behind the module the archive starts at 1348: 1300 bytes of module, 40 of gap and 8 more
    // before its first header.
    struct Case {
        const char* what;
        Bytes file;
        uint64_t start;
    } cases[] = {
        {"bare", archive, 0},
        {"foreign module", foreign_sfx(archive), 1300 + 40 + 8},
        {"bytes after the end marker", trailing, 1300 + 40 + 8},
    };
    for (const Case& c : cases) {
        Found f = find_in(c.file);
        // Stops the test at the first failure, because the positions checked next mean nothing
        // when no archive was found.
        ASSERT_TRUE(f.ok) << c.what << ": " << f.why;
        EXPECT_EQ(f.at.start, c.start) << c.what;
        // The end is that of the archive, not of the file: the 300 bytes added behind it must not
        // count.
        EXPECT_EQ(f.at.end - f.at.start, archive.size()) << c.what;
        EXPECT_EQ(f.at.entries, 2u) << c.what;
    }
}

TEST(FindArchive, NoWholeArchiveIsRefused) {
    const Bytes archive = small_archive();
    Bytes cut = foreign_sfx(archive);
    // Takes away the 4 bytes of the end marker and 6 bytes before it, so the last entry is
    // incomplete too.
    cut.resize(cut.size() - 10);
    Bytes no_end = archive;
    no_end.resize(no_end.size() - 4);
    Bytes damaged = archive;
    // The length of the main header is the offset of the first local header. The comment must be
    // the one small_archive uses, or the flipped bit would land elsewhere.
    const size_t second_header = write_basic_header(main_header("note\n")).size();
    damaged[second_header + 10] ^= 1;  // inside the first local header
    struct Case {
        const char* what;
        Bytes file;
    } cases[] = {
        {"a program with no archive", module_bytes()},
        {"100 bytes", Bytes(100, 1)},
        {"empty", Bytes()},
        {"cut inside the data", cut},
        {"no end marker", no_end},
        {"damaged local header", damaged},
    };
    for (const Case& c : cases) {
        Found f = find_in(c.file);
        EXPECT_FALSE(f.ok) << c.what;
        EXPECT_FALSE(f.why.empty()) << c.what;
    }
}

}  // namespace
