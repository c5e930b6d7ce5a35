// The format library's reader over arbitrary files: opening (bare, behind
// any module), the module check, the walk and every entry's data, with and
// without the password. Nothing may crash, hang or read outside the input.
#include <cstdint>
#include <cstring>
#include <vector>

#include "vaveza/vaveza.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vaveza::OpenOptions options;
    options.zone = &vaveza::utc_time_zone();
    vaveza::Archive archive;
    if (vaveza::open_memory(data, size, archive, options) != vaveza::Result::ok) return 0;
    vaveza::ModuleCheck check;
    vaveza::check_module(archive, check);
    vaveza::EntryCursor cursor = vaveza::first_entry(archive);
    vaveza::Entry entry;
    // A bound on the work one input may ask for: each entry reads at most
    // its claimed sizes, and the walk ends at the end of the input.
    for (int n = 0; n < 64 && vaveza::next_entry(archive, cursor, entry) == vaveza::Result::ok; n++) {
        if (entry.original_size > (1u << 20)) continue;
        uint64_t produced = 0;
        vaveza::Sink count = [&](const uint8_t* bytes, size_t k) {
            if (k && (bytes[0] ^ bytes[k - 1]) == 0x5A) produced++;  // touch the first and last byte
            produced += k;
            return true;
        };
        vaveza::ReadOptions read;
        vaveza::read_entry(archive, entry, count, read);
        read.password = "secret";
        read.chunk = 7;
        vaveza::read_entry(archive, entry, count, read);
    }
    return 0;
}
