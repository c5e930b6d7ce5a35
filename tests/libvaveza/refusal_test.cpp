// Compressed data the decoder must refuse, read through the library: a
// verdict, never a crash or a read outside the data.
#include <gtest/gtest.h>

#include "pack/writer.h"
#include "support/test_support.h"
#include "vaveza/vaveza.h"

namespace {

TEST(LibraryRefusal, InconsistentStreamsAreBadData) {
    // Block headers bit by bit: a block of one symbol (16 bits), then each
    // alphabet as a count of 0 and its one value (5, 9 and 5 bits).
    struct Case {
        const char* what;
        Bytes data;
    } cases[] = {
        {"length-code single value 25, beyond the alphabet", {0x00, 0x01, 0x06, 0x40}},
        {"literal single value 511, beyond the alphabet", {0x00, 0x01, 0x00, 0xC0, 0x1F, 0xF0}},
        {"a match at position class 16, beyond the window", {0x00, 0x01, 0x00, 0xC0, 0x10, 0x00, 0x40, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        PackEntry e = make_stored_entry("BAD.BIN", c.data);
        e.header.method = vaveza::method_compressed;
        e.header.original_size = 100;
        for (bool garbled : {false, true}) {
            PackEntry g = e;
            if (garbled) {
                garble_bytes(g.data, "pw", 0);
                g.header.flags |= vaveza::flag_garbled;
            }
            Bytes archive = write_archive(main_header(), {g});
            vaveza::Archive a;
            ASSERT_EQ(vaveza::open_memory(archive.data(), archive.size(), a), vaveza::Result::ok);
            std::vector<vaveza::Entry> entries;
            ASSERT_EQ(vaveza::list_entries(a, entries), vaveza::Result::ok);
            vaveza::ReadOptions o;
            o.password = "pw";
            size_t delivered = 0;
            vaveza::Sink sink = [&](const uint8_t*, size_t n) {
                delivered += n;
                return true;
            };
            EXPECT_EQ(vaveza::read_entry(a, entries[0], sink, o),
                      garbled ? vaveza::Result::bad_password : vaveza::Result::bad_data)
                << c.what;
            EXPECT_EQ(delivered, 0u) << c.what;
            // The same data cut short by the end of the file is named as such.
            vaveza::Archive cut;
            ASSERT_EQ(vaveza::open_memory(archive.data(), size_t(entries[0].data_offset + 2), cut), vaveza::Result::ok);
            EXPECT_EQ(vaveza::read_entry(cut, entries[0], sink, o), vaveza::Result::truncated) << c.what;
        }
    }
}

}  // namespace
