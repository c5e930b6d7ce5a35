// PE modules: the stub words and checksum the writer sets, and the two
// header fields a code signature rewrites, which the trailer CRC and the
// self-check both leave out.
#include <gtest/gtest.h>

#include <cstring>

#include "archive/archive_test_util.h"
#include "archive/selfcheck.h"
#include "common/run_state.h"
#include "pack/writer.h"

namespace {

void put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// A minimal PE image: MZ stub whose words give only the stub's end,
// e_lfanew at 0x80, and an optional header of the given magic with 16 data
// directories (PE32+: checksum at 0xD8, certificate entry at 0x128).
Bytes fake_pe(uint16_t magic = 0x20B, uint32_t directory_count = 16, size_t size = 3000) {
    Bytes m(size, 0x90);
    m[0] = 'M';
    m[1] = 'Z';
    m[2] = 0x90;  // 1,168-byte stub: last 144, pages 3
    m[3] = 0;
    m[4] = 3;
    m[5] = 0;
    put32(m, 0x3C, 0x80);
    memcpy(&m[0x80], "PE\0\0", 4);
    m[0x98] = uint8_t(magic);
    m[0x99] = uint8_t(magic >> 8);
    put32(m, 0x98 + 64, 0x12345678);  // a linker's checksum
    put32(m, 0x98 + (magic == 0x10B ? 92 : 108), directory_count);
    return m;
}

Bytes small_archive() {
    return write_archive(main_header("signed"), {make_stored_entry("A.TXT", bytes_of("alpha"))});
}

// The self-check's verdict on a file: "" when it passes.
std::string self_check_output(Bytes file) {
    crc32_make_table();
    machine.trap_exit = true;
    run.banner_shown = true;
    FILE* f = open_bytes(file);
    run.archive = f;
    Trapped t = trapped([] { self_check(); });
    fclose(f);
    return t.out;
}

}  // namespace

TEST(PeModule, FieldsFoundAlikeByWriterAndModule) {
    struct Case {
        const char* what;
        Bytes module;
        uint32_t checksum_at, certificate_at;
    } cases[] = {
        {"PE32+", fake_pe(), 0xD8, 0x128},
        {"PE32", fake_pe(0x10B), 0xD8, 0x118},
        {"too few directories", fake_pe(0x20B, 4), 0xD8, 0},
        {"not an optional header", fake_pe(0x107), 0, 0},
        {"headers past the first 4096 bytes", [] {
             Bytes m = fake_pe(0x20B, 16, 6000);
             put32(m, 0x3C, 4090);
             return m;
         }(), 0, 0},
        {"ELF", Bytes{0x7F, 'E', 'L', 'F', 2, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 0},
    };
    for (const Case& c : cases) {
        PeFields w = pack_pe_fields(c.module);
        SignedFields m = pe_signed_fields(c.module.data(), c.module.size());
        EXPECT_EQ(w.checksum_at, c.checksum_at) << c.what;
        EXPECT_EQ(w.certificate_at, c.certificate_at) << c.what;
        EXPECT_EQ(w.checksum_size, c.checksum_at ? 4u : 0u) << c.what;
        EXPECT_EQ(w.certificate_size, c.certificate_at ? 8u : 0u) << c.what;
        EXPECT_EQ(m.checksum_at, w.checksum_at) << c.what;
        EXPECT_EQ(m.checksum_size, w.checksum_size) << c.what;
        EXPECT_EQ(m.certificate_at, w.certificate_at) << c.what;
        EXPECT_EQ(m.certificate_size, w.certificate_size) << c.what;
    }
}

TEST(PeModule, StubWordsGiveTheModuleEndAndTheChecksumIsCleared) {
    for (size_t size : {size_t(3000), size_t(3072), size_t(199680)}) {
        Bytes laid = lay_out_module(fake_pe(0x20B, 16, size));
        EXPECT_EQ(pack_image_end(laid), size) << size;
        EXPECT_EQ(laid[0xD8] | laid[0xD9] | laid[0xDA] | laid[0xDB], 0) << size;
        // Nothing is padded: the archive follows the module's last byte.
        Bytes sfx = write_sfx(fake_pe(0x20B, 16, size), small_archive());
        EXPECT_EQ(sfx[size + 8], 0x60) << size;
        EXPECT_EQ(sfx[size + 9], 0xEA) << size;
    }
    Bytes elf = {0x7F, 'E', 'L', 'F', 2, 1, 1, 0};
    EXPECT_EQ(lay_out_module(elf), elf);
}

TEST(PeModule, SignedFieldsAreLeftOutOfTheSelfCheckAndNothingElse) {
    const Bytes sfx = write_sfx(fake_pe(), small_archive());
    EXPECT_EQ(self_check_output(sfx), "");

    // What a signature changes: the checksum and the certificate entry.
    Bytes signed_copy = sfx;
    put32(signed_copy, 0xD8, 0x0004F00D);
    put32(signed_copy, 0x128, uint32_t(sfx.size()));
    put32(signed_copy, 0x12C, 0x5A0);
    signed_copy.resize(sfx.size() + 0x5A0, 0x30);
    EXPECT_EQ(self_check_output(signed_copy), "") << "signed";

    // A byte beside those fields is still covered.
    for (size_t at : {size_t(0x3C), size_t(0xD7), size_t(0xDC), size_t(0x127), size_t(0x130), size_t(2000)}) {
        Bytes damaged = sfx;
        damaged[at] ^= 0x01;
        EXPECT_NE(self_check_output(damaged).find("Damaged self-extractor. Could be virus damage."), std::string::npos)
            << at;
    }
}
