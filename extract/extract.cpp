#include "extract/extract.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "archive/crc32.h"
#include "archive/stamps.h"
#include "common/console.h"
#include "common/filesys.h"
#include "common/names.h"
#include "common/options.h"
#include "common/run_state.h"
#include "common/texts.h"
#include "decode/entry_data.h"
#include "extract/directories.h"
#include "extract/replacing.h"
#include "vaveza/vaveza.h"

using sfx::is_separator;
using sfx::printable_name;
using sfx::same_ignoring_case;
using sfx::copy_in_place;
using sfx::open_temporary;
using sfx::WRITE_ERROR;

char partial_file_name[NAME_SIZE];

namespace {

// Walks the components of a name (split at either separator) and tells
// whether any of them is one `bad` names.
template <typename Test>
bool any_component(const char* name, Test bad) {
    const char* component = name;
    for (const char* p = name;; ++p) {
        if (*p == '\0' || is_separator(*p)) {
            if (bad(component, size_t(p - component))) return true;
            if (*p == '\0') return false;
            component = p + 1;
        }
    }
}

// A stored name must stay below the target directory: no root, no drive,
// no ".." component. The target directory itself is the user's choice.
bool leaves_target(const char* name) {
    if (is_separator(name[0])) return true;
    if (name[0] != '\0' && name[1] == ':') return true;
    return any_component(name, [](const char* component, size_t length) {
        return length == 2 && component[0] == '.' && component[1] == '.';
    });
}

// DOS takes these names, with any extension and in any folder, for its
// devices: a file of that name cannot be made, and writing to it would
// write to the console or a port, or nowhere. Spaces and dots are no part
// of a DOS name's stem, so "COM1 ", "AUX." and "CON .TXT" name devices too:
// the same rule the packer and the reader apply.
bool names_device(const char* component, size_t length) {
    return vaveza::is_device_name(std::string_view(component, length));
}

// Why the entry's stored name may not be written, or null when it may.
// Device names first, so they are named as such on every host. The host
// folder may hold a symbolic link a stored name runs through, and the host
// may read some names as devices or streams.
const char* name_refusal(const char* target_name) {
    if (any_component(entry.name, names_device)) return "Name of a device, ";
    if (leaves_target(entry.name) || dos_name_is_special(entry.name) ||
        dos_path_leaves_through_link(options.target_directory, target_name))
        return "Path leaves the target directory, ";
    return nullptr;
}

// The target directory followed by the stored name; false when that does
// not fit (a cut name would be some other file).
bool form_target_name(char* target_name) {
    size_t directory_length = strlen(options.target_directory);
    size_t name_length = strlen(entry.name);
    if (directory_length + name_length >= size_t(NAME_SIZE)) return false;
    memcpy(target_name, options.target_directory, directory_length);
    memcpy(target_name + directory_length, entry.name, name_length + 1);
    return true;
}

// An entry that is not written for a fault of its own or of its target:
// reported, skipped and counted.
bool skip_as_error() {
    report_skipped();
    ++run.error_count;
    return false;
}

bool skip_with_error(const char* reason) {
    msg("%s", reason);
    return skip_as_error();
}

bool cant_open(const char* target_name) {
    msg("Can't open %s\n", printable_name(target_name).c_str());
    return skip_as_error();
}

constexpr const char EXISTS[] = "exists, ";
constexpr const char SAME_OR_NEWER[] = "is same or newer, ";

// The overwrite decision's word about the target, in the name's column.
void say_of_target(const char* target_name, const char* verdict) {
    msg("%-12s %s", printable_name(target_name).c_str(), verdict);
}

TargetDecision skip_target(const char* target_name, const char* verdict) {
    say_of_target(target_name, verdict);
    return TargetDecision::skip;
}

// Whether the last overwrite_check found its target there: a file that
// exists is replaced through a temporary one.
bool target_found;

// Opens `output_file` for the entry and names in `partial_file_name` what
// the exit clean-up must remove. An existing file is replaced only by a
// whole, verified one: the data goes to a temporary file beside it (named in
// `temporary`, else that is empty), renamed over it after a good CRC, so a
// wrong password, damaged data, a full disk or a break leave the old file as
// it was. Where no such file can be made (a folder we may not write in), the
// file is written in place, as DOS does. A new file is written under its own
// name. False when the entry cannot be written; nothing is then named.
bool open_output(const char* target_name, char* temporary) {
    temporary[0] = '\0';
    // Directory and no-data entries write nothing, so there is nothing for
    // the exit clean-up to remove.
    if (!vaveza::type_has_data(uint8_t(entry.file_type))) return true;
    const char* mode = (entry.file_type & 1) ? "w" : "wb";
    if (target_found) {
        // Whatever keeps the file itself from being written (read-only, a
        // folder, a device) keeps it from being replaced. Asked for writing
        // only: a file we may write but not read is still ours to replace.
        FILE* probe = fs_open(target_name, "ab");
        if (!probe) return false;
        fclose(probe);
        // Named only now, so that a Quit to the questions before never
        // removes a file that was there before.
        output_file = open_temporary(target_name, mode, temporary);
        if (output_file) {
            strcpy(partial_file_name, temporary);
            return true;
        }
        // Only a folder we may not make files in is written in place: a
        // full disk or the like would take the old file down with it.
        if (fs_error != EACCES) return false;
    }
    strcpy(partial_file_name, target_name);
    output_file = fs_open(target_name, mode);
    if (!output_file) {
        // Not ours: an existing file that could not be opened must stay.
        partial_file_name[0] = '\0';
        return false;
    }
    return true;
}

void announce_entry(const char* target_name) {
    if (!same_ignoring_case(entry.name, target_name))
        msg("Extracting %-12s to %s", printable_name(entry.name).c_str(), printable_name(target_name).c_str());
    else
        msg("Extracting %s, ", printable_name(entry.name).c_str());
    if (options.k) {
        if (entry.file_type == TYPE_BINARY && !is_dos_like_host(entry.host_os))
            msg(", Binary file from another OS!\n");
        else
            msg("\n");
        msg(entry.method == 0 ? "Unstoring     " : "Uncompressing ");
    }
}

void close_output() {
    if (!output_file) return;
    FILE* f = output_file;
    // Cleared before the close, so the exit clean-up never closes it twice.
    output_file = nullptr;
    // The last buffered bytes reach the disk only here.
    if (fclose(f) != 0) fatal_error("%s", WRITE_ERROR);
}

enum class Replacement {
    replaced,   // the verified data stands under the target name
    old_kept,   // the data failed its CRC; the old file stays as it was
    failed,     // the data could not be put in place (reported and counted)
};

void drop_temporary(const char* temporary) {
    fs_delete(temporary);
    partial_file_name[0] = '\0';
}

// Puts the temporary file's data in the target's place once its CRC holds.
// Nothing is left named for removal whatever the outcome.
Replacement replace_target(const char* temporary, const char* target_name) {
    if (~crc_register != entry.file_crc) {
        // The data error is counted and the entry still counts as extracted,
        // as for a new file; only the old file is kept.
        drop_temporary(temporary);
        return Replacement::old_kept;
    }
    // The temporary file takes over the old one's permissions and kept
    // attributes in the rename; where the rename is refused, the data goes
    // over the old file in place.
    if (fs_rename(temporary, target_name) != 0 && (fs_error != EACCES || !copy_in_place(temporary, target_name))) {
        drop_temporary(temporary);
        msg("Can't replace %s\n", printable_name(target_name).c_str());
        ++run.error_count;
        return Replacement::failed;
    }
    partial_file_name[0] = '\0';
    return Replacement::replaced;
}

}  // namespace

TargetDecision overwrite_check(const char* target_name) {
    target_found = fs_exists(target_name);
    if (!target_found) {
        if (options.f) return skip_target(target_name, "does not exist, ");
        make_directories(target_name, entry.file_type);
        return TargetDecision::write;
    }
    if (options.n) return skip_target(target_name, EXISTS);
    StampPair existing;
    fill_stamp_pair(existing, HOST_MSDOS, fs_file_stamp(target_name));
    bool entry_newer = compare_stamps(entry.stamps, existing) > 0;
    if (options.u && options.f && !options.c && !entry_newer) return skip_target(target_name, SAME_OR_NEWER);
    if (options.y || options.o) return TargetDecision::write;
    say_of_target(target_name, entry_newer ? EXISTS : SAME_OR_NEWER);
    msg("Overwrite? ");
    return ask_yes_no_quit() ? TargetDecision::write : TargetDecision::skip;
}

bool extract_entry() {
    if (refuse_entry()) return false;
    char target_name[NAME_SIZE];
    if (!form_target_name(target_name)) return skip_with_error("Target name too long, ");
    if (const char* refusal = name_refusal(target_name)) return skip_with_error(refusal);
    if (overwrite_check(target_name) == TargetDecision::skip) {
        report_skipped();
        return false;
    }
    char temporary[NAME_SIZE];
    if (!open_output(target_name, temporary)) return cant_open(target_name);
    announce_entry(target_name);
    process_entry_data();
    close_output();
    if (temporary[0]) {
        Replacement outcome = replace_target(temporary, target_name);
        if (outcome == Replacement::failed) return false;
        if (outcome == Replacement::old_kept) return true;
    }
    fs_set_stamp(target_name, entry.stamps.dos_stamp);
    if (is_dos_like_host(entry.host_os)) fs_set_attributes(target_name, entry.attributes);
    partial_file_name[0] = '\0';
    return true;
}
