// The header reader and the search for the archive over arbitrary bytes.
#include "archive/selfcheck.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_start_input();
    if (size == 0) return 0;
    // The first byte picks what is read: headers from the start, or the
    // whole self-extractor search and check (with or without the s switch).
    uint8_t mode = data[0];
    run.archive = fuzz_stream(data + 1, size - 1);
    if (!run.archive) return 0;
    try {
        if (mode & 1) {
            options.s = (mode & 2) != 0;
            self_check();
        }
        if (read_basic_header(true))
            for (int i = 0; i < 256 && read_basic_header(false); ++i) {
                if (entry.base_name < entry.name || entry.base_name > entry.name + strlen(entry.name)) abort();
                if (fseek(run.archive, long(entry.compressed_size), SEEK_CUR) != 0) break;
            }
    } catch (const DosExitTrap&) {
    }
    return 0;
}
