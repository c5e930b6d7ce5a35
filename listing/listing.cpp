/*
 * Prints the table of archive entries, one row a call, and sums their sizes as it goes. Each row
 * is built from the global entry, and the global run decides between the short and the verbose
 * layout. The heading depends on run.entry_count, which is not advanced here, so it must change
 * between rows or the heading repeats. The two totals only grow here, and totals_ratio covers just
 * the rows printed before it is called.
 */
#include "listing/listing.h"

#include <cstring>

#include "archive/headers.h"
#include "archive/stamps.h"
#include "common/console.h"
#include "common/options.h"
#include "common/run_state.h"
#include "vaveza/vaveza.h"

using sfx::printable_name;
using sfx::show_comment;

uint64_t total_original;
uint64_t total_compressed;

namespace {

// Indexed by file type; the '?' at 2 also serves types above 3.
const char type_letters[] = "BT?D";

}  // namespace

const char* sfx::host_name(uint8_t host_os) {
    const char* name = vaveza::host_name(host_os);
    return name ? name : "UNKNOWN";
}

void attribute_letters(uint16_t attributes, char* buffer) {
    // Five bytes take in the closing zero. W gives way to R when the read-only bit is set: 0x21
    // gives "A--R".
    std::memcpy(buffer, "---W", 5);
    if (attributes & 0x20) buffer[0] = 'A';
    if (attributes & 0x04) buffer[1] = 'S';
    if (attributes & 0x02) buffer[2] = 'H';
    if (attributes & 0x01) buffer[3] = 'R';
}

uint16_t sfx::totals_ratio() {
    uint64_t part = total_compressed, whole = total_original;
    // Halving both keeps their quotient but for the bits dropped: 6 GiB of 12 GiB becomes 1.5 of 3
    // after two rounds.
    while (part > UINT32_MAX || whole > UINT32_MAX) {
        part >>= 1;
        whole >>= 1;
    }
    return compression_ratio(uint32_t(part), uint32_t(whole));
}

void list_header() {
    if (run.verbose)
        msg("Pathname/Comment\nRev/Host OS  ");
    else
        msg("Filename     ");
    msg("  Original Compressed Ratio DateTime modified CRC-32   Attr TPMG\n");
    msg("------------ ---------- ---------- ----- ----------------- -------- ---- ----\n");
}

void list_entry() {
    if (run.entry_count == 0) list_header();

    char garble_mark = entry.garbled ? '0' : ' ';
    char path_mark = entry.entry_name_position != 0 ? '+' : ' ';
    unsigned ratio = compression_ratio(entry.compressed_size, entry.original_size);
    total_original += entry.original_size;
    total_compressed += entry.compressed_size;

    // Zeroed so that strlen finds an end even if nothing is written.
    char date[32] = {};
    format_stamp(date, entry.stamps);
    // The century is dropped so the date fits its 17-character column.
    const char* date_text = std::strlen(date) >= 2 ? date + 2 : date;

    char type_letter = (entry.file_type == 0 || entry.file_type == 1 || entry.file_type == 3)
                           ? type_letters[entry.file_type]
                           : type_letters[2];

    // Stays empty for other hosts; %4s then pads the column with blanks.
    char attribute_text[5] = "";
    if (is_dos_like_host(entry.host_os)) attribute_letters(entry.attributes, attribute_text);

    if (run.verbose) {
        msg("%-12s\n", printable_name(entry.name).c_str());
        show_comment(entry.comment, options.a);
        msg("%3d %-8s ", int(entry.archiver_version), sfx::host_name(entry.host_os));
    } else if (std::strlen(entry.base_name) <= 12) {
        msg("%-12s ", printable_name(entry.base_name).c_str());
    } else {
        // A longer name takes its own line, and 13 spaces stand in for the name column and its
        // gap.
        msg("%-12s\n             ", printable_name(entry.base_name).c_str());
    }

    // The ratio is in thousandths: 333 prints as 0.333.
    msg("%10lu %10lu %u.%03u %s %08lX %4s %c%c%u%c\n", (unsigned long)entry.original_size,
        (unsigned long)entry.compressed_size, ratio / 1000, ratio % 1000, date_text,
        (unsigned long)entry.file_crc, attribute_text, type_letter, path_mark, unsigned(entry.method),
        garble_mark);
}
