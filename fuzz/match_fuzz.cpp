// Wildcard matching and the selection of entries by file arguments.
#include "extract/selection.h"
#include "fuzz_support.h"

// Cuts one input into an entry name and patterns, tries each pattern alone against the base name,
// then runs the selection over all of them. The match results are dropped.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_start_input();
    if (size < 2) return 0;
    // Input: control byte, then name and patterns separated by NUL bytes.
    options.p = (data[0] & 1) != 0;
    const char* text = reinterpret_cast<const char*>(data + 1);
    size_t len = size - 1;
    size_t at = 0;
    // Text beyond cap - 1 is dropped but still skipped, so the next call starts after the NUL.
    // With "A.B", NUL, "*.*" (len 7), at goes 0, 4, 8; it can pass len, hence the tests with <.
    auto next = [&](char* out, size_t cap) {
        size_t k = 0;
        while (at < len && text[at] != 0) {
            if (k + 1 < cap) out[k++] = text[at];
            ++at;
        }
        ++at;
        out[k] = 0;
    };
    next(entry.name, NAME_SIZE);
    entry.entry_name_position = uint16_t(path_part_length(entry.name));
    entry.base_name = entry.name + entry.entry_name_position;
    static char pattern[NAME_SIZE];
    try {
        while (at < len && file_argument_count < MAX_FILE_ARGUMENTS) {
            next(pattern, sizeof pattern);
            wildcard_match(entry.base_name, pattern);
            add_file_argument(pattern);
        }
        match_file_arguments();
    } catch (const DosExitTrap&) {
    }
    return 0;
}
