#include "extract/directories.h"

#include <cstring>
#include <string>

#include "archive/headers.h"
#include "common/console.h"
#include "common/filesys.h"
#include "common/names.h"
#include "common/options.h"

using sfx::FS_GET;
using sfx::is_separator;
using sfx::printable_name;

namespace {

constexpr uint16_t ATTRIBUTE_DIRECTORY = 0x10;
constexpr int NO_SUCH_FILE = 2;

bool cant_make(const char* prefix) {
    msg("Can't make directory %s\n", printable_name(prefix).c_str());
    return false;
}

}  // namespace

int skip_path_prefix(const char* path) {
    int q = 0;
    if (path[0] != '\0' && path[1] == ':') q = 2;
    if (path[q] == '.') {
        if (path[q + 1] == '.' && is_separator(path[q + 2])) ++q;
        if (is_separator(path[q + 1])) ++q;
    }
    if (is_separator(path[q])) ++q;
    return q;
}

int next_separator(const char* text, int position, uint16_t file_type) {
    if (text[position] == '\0') return -1;
    int p = position;
    for (; text[p] != '\0'; ++p)
        if (is_separator(text[p])) return p;
    return file_type == TYPE_DIRECTORY ? p : -1;
}

bool make_directories(const char* target_name, uint16_t file_type) {
    int cursor = skip_path_prefix(target_name);
    // One question per call: the first Yes covers every missing component.
    bool asking = !(options.y || options.m);
    // Each prefix is the name cut short at a separator, in one buffer: no
    // copy per folder, however deep the name; on the stack for any name an
    // entry can have.
    char buffer[NAME_SIZE];
    std::string longer;
    char* prefix = buffer;
    size_t length = strlen(target_name);
    if (length < sizeof buffer) {
        memcpy(buffer, target_name, length + 1);
    } else {
        longer = target_name;
        prefix = longer.data();
    }
    for (;;) {
        int s = next_separator(target_name, cursor, file_type);
        if (s < 0) return true;
        prefix[s] = '\0';
        int attributes = fs_attributes(prefix, FS_GET, 0);
        if (attributes == -1) {
            if (asking) {
                msg("%s, Create this directory? ", printable_name(target_name).c_str());
                if (!ask_yes_no_quit()) return false;
                asking = false;
            }
            // Error 2 is what a prefix such as a bare drive or ".." gives; the
            // walk goes on and a real gap shows up at the open.
            if (fs_make_dir(prefix) != 0 && fs_error != NO_SUCH_FILE) return cant_make(prefix);
        } else if (!(attributes & ATTRIBUTE_DIRECTORY)) {
            return cant_make(prefix);
        }
        prefix[s] = target_name[s];
        cursor = s;
        if (target_name[s] != '\0') ++cursor;
    }
}
