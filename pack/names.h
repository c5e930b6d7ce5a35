// Stored names as the module will write them: what it cannot write, what
// it could write instead, and the sets of names that would fold into one
// file on extraction. The rules are those of the system the module runs on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vaveza::pack {

// Whose name rules a kit extracts by: an ELF module's DOS stand-in's (a to
// z folded, DOS device names), or a PE module's Windows, which refuses more
// names and folds more letters.
enum class NameRules { dos, windows };

// Names as the rules compare them. DOS: as the module's lookups, a to z
// folded and nothing else. Windows: the UTF-8 letters folded as the file
// system folds them (upper-casing or case folding, both counted; bytes that
// are no UTF-8 stay as they are but for a to z).
std::string fold_name(const std::string& name, NameRules rules = NameRules::dos);

// Why the module could not write one component of a name, or empty when it
// can: a control character, one of "*:<>?|, a backslash (the archive's
// folder separator), a device name (with any extension); on Windows also
// COM0, LPT0, CONIN$, CONOUT$ and a dot or space at the end.
std::string component_problem(const std::string& component, NameRules rules = NameRules::dos);
// The component as the rules let it be written: each refused character as _, the
// dots and spaces at the end dropped (Windows), _ after a device name's
// stem (CON.txt as CON_.txt). A component without a problem stays as it is.
std::string map_component(const std::string& component, NameRules rules = NameRules::dos);

// Why the module could not write the stored name (path with '\'), or empty
// when it can: a problem of any component (above), an empty component, or
// a name longer than the archive's name field.
std::string stored_name_problem(const std::string& name, NameRules rules = NameRules::dos);
// The stored name with every component mapped (map_component).
std::string map_stored_name(const std::string& name, NameRules rules = NameRules::dos);

// One thing to pack, as found on disk.
struct Source {
    std::string disk_path;   // as shown in messages
    std::string name;        // as stored, with '\' separators
    bool directory = false;  // an (empty) folder entry of its own
    uint64_t device = 0, inode = 0;
    uint64_t size = 0;
    int64_t mtime = 0;
    bool read_only = false;
    int dos_attributes = -1;  // hidden, system and archive as found; -1: unknown
    bool mapped = false;     // its name (or a folder's above it) was mapped
};

struct NameClash {
    std::string file;     // path on disk of a file that cannot have its name
    std::string other;    // path on disk of the file or folder user that has it
    std::string as;       // the stored name both would take
    bool folder = false;  // `other` needs a folder of that name
};

struct NameRename {
    size_t index;          // into kept
    std::string old_name;  // the name it would have had
    std::string taken_by;  // path on disk of the one that has it
    std::string taken_as;  // the name it has (for a folder's user: old_name)
};

struct NamePlan {
    std::vector<Source> kept;          // in order, duplicates dropped, renames applied
    std::vector<NameClash> clashes;    // refused (without renaming)
    std::vector<NameRename> renames;   // indexes into kept
};

// Drops the same file given twice under the same name (and folders made
// twice), and finds files whose folded names meet another file's or a
// folder's. With `rename`, each later file takes a free name with a ~N
// suffix instead of clashing; a file whose name was mapped yields to one
// that has the name of its own, earlier or later.
NamePlan plan_names(const std::vector<Source>& sources, bool rename, NameRules rules = NameRules::dos);

}  // namespace vaveza::pack
