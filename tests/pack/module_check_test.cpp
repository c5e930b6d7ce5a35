// A module is taken only when it is a whole program: a cut or damaged one
// would make self-extractors that crash when started.
#include <gtest/gtest.h>

#include "pack/writer.h"
#include "support/made_up_modules.h"
#include "support/test_support.h"

namespace {

using made_up::put;

// Takes its bytes by value, so the caller's program stays whole and can be cut again at another
// place. The size must not exceed the length, since resize would then append zero bytes instead of
// cutting.
Bytes cut(Bytes b, size_t size) {
    b.resize(size);
    return b;
}

template <typename F>
Bytes changed(Bytes b, F change) {
    // The change gets a reference to this function's own copy, so each row damages a fresh program
    // and no damage leaks into the next row.
    change(b);
    return b;
}

TEST(ModuleCheck, WholeProgramsPass) {
    struct Case {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"the built module", module_bytes()},
        {"ELF, 64-bit little-endian", made_up::elf(400)},
        {"ELF, 32-bit big-endian", made_up::elf(400, 1, 2)},
        {"PE32+", made_up::pe(0x1400)},
    };
    // An empty string is the only sign of acceptance, and a failing row prints the text it got.
    for (const Case& c : cases) EXPECT_EQ(module_problem(c.bytes), "") << c.what;
}

TEST(ModuleCheck, CutOrDamagedProgramsAreRefusedSayingWhat) {
    const Bytes& built = module_bytes();
    // The optional header starts 24 bytes after the PE signature: 4 bytes of signature and 20 of
    // file header. The offsets added in the rows are those of the fields in the ELF and PE
    // formats.
    const size_t ph = made_up::elf_header_at, sec = made_up::pe_section_at, opt = made_up::pe_at + 24;
    // Each row breaks one promise. The .text data starts at 512, so a size of 0x1201 (4609) ends
    // at 5121, one byte beyond the 5120 of the file. A 56-byte program header placed at 380 ends
    // at 436, beyond 400.
    struct Case {
        const char* what;
        Bytes bytes;
        std::string message;
    } cases[] = {
        // As `head -c` leaves it: the header still promises all the rest.
        {"the built module, cut inside", cut(built, made_up::cut_inside(built)), "reaches past its end at"},
        {"the built module, 1000 bytes", cut(built, 1000), "reaches past its end at 1000 bytes"},
        {"ELF segment one byte too long", changed(made_up::elf(400), [&](Bytes& b) { put(b, ph + 32, 401, 8); }),
         "program header 0 covers a segment that (bytes 0 to 401) reaches past its end at 400 bytes"},
        {"ELF segment far away",
         changed(made_up::elf(400, 1, 2), [&](Bytes& b) { put(b, ph + 4, 0xFFFFFF00u, 4, true); }), "reaches past its end"},
        {"ELF header table beyond", changed(made_up::elf(400), [](Bytes& b) { put(b, 32, 380, 8); }),
         "its program header table (bytes 380 to 436)"},
        {"ELF without program headers", changed(made_up::elf(400), [](Bytes& b) { put(b, 56, 0, 2); }),
         "it has no program headers"},
        {"ELF of an unknown class", changed(made_up::elf(400), [](Bytes& b) { b[4] = 3; }), "unknown ELF class 3"},
        {"PE section data one byte too long", changed(made_up::pe(0x1400), [&](Bytes& b) { put(b, sec + 16, 0x1201, 4); }),
         "the data of its section .text (bytes 512 to 5121) reaches past its end at 5120 bytes"},
        {"PE cut inside its section", cut(made_up::pe(0x1400), 0x1000), "section .text"},
        {"PE image smaller than its section", changed(made_up::pe(0x1400), [&](Bytes& b) { put(b, opt + 56, 0x1800, 4); }),
         "its image size 6144 is smaller than its sections need (8704)"},
        {"PE section table beyond", changed(made_up::pe(0x1400), [](Bytes& b) { put(b, made_up::pe_at + 6, 200, 2); }),
         "its section table"},
        {"PE without an optional header", changed(made_up::pe(0x1400), [](Bytes& b) { put(b, made_up::pe_at + 20, 0, 2); }),
         "its optional header is missing"},
        {"PE without sections", changed(made_up::pe(0x1400), [](Bytes& b) { put(b, made_up::pe_at + 6, 0, 2); }),
         "it has no sections"},
    };
    for (const Case& c : cases) {
        std::string why = module_problem(c.bytes);
        // Looks for a part of the message, so a row may leave out figures that depend on the
        // build. An accepted program gives an empty string, which contains none of the expected
        // texts and so fails here.
        EXPECT_NE(why.find(c.message), std::string::npos) << c.what << "\nexpected: " << c.message << "\ngot: " << why;
    }
}

}  // namespace
