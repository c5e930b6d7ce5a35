#include "decode/progress.h"

#include <cstdio>

#include "archive/headers.h"
#include "common/console.h"
#include "common/options.h"
#include "common/run_state.h"
#include "platform/platform.h"

uint32_t progress_total;

void report_progress(uint32_t done) {
    if (options.d) {
        display_hand_off(done);
        return;
    }
    if (options.i) return;
    msg("%4d%%\b\b\b\b\b", compression_ratio(done, progress_total) / 10);
    // A console stream holds a line until it ends; the field must show now.
    dos_show_now();
}

namespace {

bool same_name_ignoring_case(const char* a, const char* b) {
    for (;; ++a, ++b) {
        char x = *a, y = *b;
        if (x >= 'a' && x <= 'z') x = char(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = char(y - 'a' + 'A');
        if (x != y) return false;
        if (!x) return true;
    }
}

}  // namespace

void display_hand_off(uint32_t done) {
    if (same_name_ignoring_case(entry.name, DISPLAY_PROGRAM)) return;
    // The entry name comes from the archive, so the program gets its values
    // as separate arguments and no shell ever sees them.
    char total_text[16], done_text[16], left_text[16], mode_text[2];
    snprintf(total_text, sizeof total_text, "%ld", long(progress_total));
    snprintf(done_text, sizeof done_text, "%ld", long(done));
    snprintf(left_text, sizeof left_text, "%ld", long(entry.compressed_size));
    mode_text[0] = char(run.run_mode);
    mode_text[1] = 0;
    const char* argv[] = {DISPLAY_PROGRAM, run.own_program_path, entry.name, total_text,
                          done_text,       left_text,            mode_text,  nullptr};
    fflush(stdout);
    dos_run_program(argv);
}
