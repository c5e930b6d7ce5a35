#include "extract/extract.h"

#include <cstring>

#include "archive/stamps.h"
#include "common/console.h"
#include "common/filesys.h"
#include "common/options.h"
#include "common/run_state.h"
#include "decode/entry_data.h"
#include "extract/directories.h"

char partial_file_name[NAME_SIZE];

namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

char fold(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

bool same_ignoring_case(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b)
        if (fold(*a) != fold(*b)) return false;
    return *a == *b;
}

// A stored name must stay below the target directory: no root, no drive,
// no ".." component. The target directory itself is the user's choice.
bool leaves_target(const char* name) {
    if (is_separator(name[0])) return true;
    if (name[0] != '\0' && name[1] == ':') return true;
    const char* component = name;
    for (const char* p = name;; ++p) {
        if (*p == '\0' || is_separator(*p)) {
            if (p - component == 2 && component[0] == '.' && component[1] == '.') return true;
            if (*p == '\0') return false;
            component = p + 1;
        }
    }
}

bool has_output_file(uint16_t file_type) {
    return file_type != TYPE_DIRECTORY && file_type != TYPE_NO_DATA;
}

int skip_with_error(const char* reason) {
    msg("%s", reason);
    report_skipped();
    ++run.error_count;
    return 0;
}

}  // namespace

int overwrite_check(const char* target_name) {
    if (!fs_exists(target_name)) {
        if (options.f) {
            msg("%-12s does not exist, ", target_name);
            return 1;
        }
        make_directories(target_name, entry.file_type);
        return 0;
    }
    if (options.n) {
        msg("%-12s exists, ", target_name);
        return 1;
    }
    StampPair existing;
    fill_stamp_pair(existing, HOST_MSDOS, fs_file_stamp(target_name));
    bool entry_newer = compare_stamps(entry.stamps, existing) > 0;
    if (options.u && options.f && !options.c && !entry_newer) {
        msg("%-12s is same or newer, ", target_name);
        return 1;
    }
    if (options.y || options.o) return 0;
    msg(entry_newer ? "%-12s exists, " : "%-12s is same or newer, ", target_name);
    msg("Overwrite? ");
    return ask_yes_no_quit() ? 0 : 1;
}

int extract_entry() {
    if (refuse_entry()) return 0;

    char target_name[NAME_SIZE];
    size_t directory_length = strlen(options.target_directory);
    size_t name_length = strlen(entry.name);
    if (directory_length + name_length >= sizeof target_name)
        return skip_with_error("Target name too long, ");
    memcpy(target_name, options.target_directory, directory_length);
    memcpy(target_name + directory_length, entry.name, name_length + 1);

    // The host folder may hold a symbolic link a stored name runs through,
    // and the host may read some names as devices or streams.
    if (leaves_target(entry.name) || dos_name_is_special(entry.name) ||
        dos_path_leaves_through_link(options.target_directory, target_name))
        return skip_with_error("Path leaves the target directory, ");

    if (overwrite_check(target_name)) {
        report_skipped();
        return 0;
    }

    // Named only now, so that a Quit to the questions above never removes a
    // file that was there before. Directory and no-data entries write nothing,
    // so there is nothing for the exit clean-up to remove.
    bool writes_file = has_output_file(entry.file_type);
    if (writes_file) {
        strcpy(partial_file_name, target_name);
        output_file = fs_open(target_name, (entry.file_type & 1) ? "w" : "wb");
        if (!output_file) {
            // Not ours: an existing file that could not be opened must stay.
            partial_file_name[0] = '\0';
            msg("Can't open %s\n", target_name);
            report_skipped();
            ++run.error_count;
            return 0;
        }
    }

    if (!same_ignoring_case(entry.name, target_name))
        msg("Extracting %-12s to %s", entry.name, target_name);
    else
        msg("Extracting %s, ", entry.name);

    if (options.k) {
        if (entry.file_type == TYPE_BINARY && !is_dos_like_host(entry.host_os))
            msg(", Binary file from another OS!\n");
        else
            msg("\n");
        msg(entry.method == 0 ? "Unstoring     " : "Uncompressing ");
    }

    process_entry_data();

    if (writes_file) {
        FILE* f = output_file;
        // Cleared before the close, so the exit clean-up never closes it twice.
        output_file = nullptr;
        // The last buffered bytes reach the disk only here.
        if (fclose(f) != 0) fatal_error("Can't write file!  Disk full?");
    }

    fs_set_stamp(target_name, entry.stamps.dos_stamp);
    if (is_dos_like_host(entry.host_os)) fs_set_attributes(target_name, entry.attributes);

    partial_file_name[0] = '\0';
    return 1;
}
