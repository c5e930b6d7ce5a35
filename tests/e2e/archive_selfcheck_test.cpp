// The module's check of itself, run as a packed program.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "support/test_support.h"

namespace {

const char DAMAGED[] = "Damaged self-extractor. Could be virus damage.";
const char READ_ERROR[] = "Can't read file!  Damaged file?";

Bytes one_entry_archive() {
    return write_archive(main_header(), {make_stored_entry("HELLO.TXT", bytes_of("hello\n"))});
}

// What a fatal end before the archive was opened for the run shows.
std::string fatal_text(const std::string& sfx, const std::string& message) {
    std::string name = sfx.substr(sfx.rfind('/') + 1);
    return banner_text(name) + "Processing archive: " + dos_form(sfx) + "\n\n" + message + "\n";
}

// The module is a native program, so the damage goes where the loader does
// not look: the ident padding of its header, the table at its end that only
// tools read, the padding up to the image end, and the stored CRC.
TEST(E2eSelfCheck, DamageEndsTheRunUnlessSkipped) {
    size_t module_size = module_bytes().size();
    size_t image_end = pack_image_end(module_bytes());
    ASSERT_LT(module_size, image_end);
    struct Damage {
        const char* what;
        size_t at;
        uint8_t flip;
    } cases[] = {
        {"header padding", 10, 0x01},
        {"last module byte", module_size - 1, 0x10},
        {"last byte before the trailer", image_end - 1, 0x80},
        {"trailer CRC", image_end + 4, 0x01},
    };
    for (const Damage& d : cases) {
        std::string dir = scratch_dir("selfcheck");
        Bytes sfx = write_sfx(module_bytes(), one_entry_archive());
        size_t at = d.at;
        sfx[at] ^= d.flip;
        std::string path = dir + "/SFX";
        write_file(path, sfx);
        chmod(path.c_str(), 0755);

        ChildOptions o;
        o.cwd = dir;
        o.args = {"-t"};
        ChildResult r = run_sfx(path, o);
        EXPECT_EQ(r.status, 1) << d.what;
        EXPECT_EQ(r.out, fatal_text(path, DAMAGED)) << d.what;

        o.args = {"-t", "-s"};
        r = run_sfx(path, o);
        EXPECT_EQ(r.status, 0) << d.what << ": " << r.out;
        EXPECT_EQ(r.out.find(DAMAGED), std::string::npos) << d.what;
        EXPECT_NE(r.out.find("HELLO.TXT"), std::string::npos) << d.what;
    }
}

TEST(E2eSelfCheck, TrailerWordsAreNotChecked) {
    std::string dir = scratch_dir("selfcheck");
    SfxOptions o;
    o.marker = 2;
    o.trailer_word = 0x1234;
    std::string path = make_sfx(dir + "/SFX", one_entry_archive(), o);
    ChildOptions c;
    c.cwd = dir;
    c.args = {"-t"};
    ChildResult r = run_sfx(path, c);
    EXPECT_EQ(r.status, 0) << r.out;
}

TEST(E2eSelfCheck, ModuleWithoutArchive) {
    std::string dir = scratch_dir("selfcheck");
    std::string path = dir + "/BARE";
    write_file(path, module_bytes());
    chmod(path.c_str(), 0755);
    ChildOptions c;
    c.cwd = dir;
    ChildResult r = run_sfx(path, c);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, fatal_text(path, READ_ERROR));
}

}  // namespace
