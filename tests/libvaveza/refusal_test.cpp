// Compressed data the decoder must refuse, read through the library: a
// verdict, never a crash or a read outside the data.
#include <gtest/gtest.h>

#include "decode/stream_builder.h"
#include "support/test_support.h"
#include "vaveza/vaveza.h"

namespace {

using namespace sb;

TEST(LibraryRefusal, InconsistentStreamsAreBadData) {
    struct Case {
        const char* what;
        void (*build)(BitWriter&);
    };
    const Case cases[] = {
        {"incomplete length-code set",
         [](BitWriter& w) {
             w.put(1, 16);
             put_small_set(w, {1, 2, 0}, true);
         }},
        {"literal count above 510",
         [](BitWriter& w) {
             w.put(1, 16);
             put_small_set(w, length_code_lengths(), true);
             w.put(511, 9);
         }},
        {"position beyond the window",
         [](BitWriter& w) {
             // Every symbol a match of length 3 at class 16: position 32,768.
             w.put(1, 16);
             put_small_set(w, length_code_lengths(), true);
             w.put(0, 9);
             w.put(256, 9);
             w.put(0, 5);
             w.put(16, 5);
             w.put(0, 15);
         }},
    };
    for (const Case& c : cases) {
        BitWriter w;
        c.build(w);
        PackEntry e = make_stored_entry("BAD.BIN", w.finish());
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
