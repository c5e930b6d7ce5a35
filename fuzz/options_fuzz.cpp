// The options line of an archive comment.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_start_input();
    static char comment[COMMENT_SIZE];
    size_t n = size < COMMENT_SIZE - 3 ? size : COMMENT_SIZE - 3;
    // Most inputs are made to start with the options-line mark.
    comment[0] = ')';
    comment[1] = ')';
    memcpy(comment + 2, data, n);
    comment[n + 2] = 0;
    try {
        const char* shown = apply_comment_options(comment);
        if (shown < comment || shown > comment + strlen(comment)) abort();
    } catch (const DosExitTrap&) {
    }
    return 0;
}
