// Stored names as the module will write them: what it cannot write, and the
// sets of names that would fold into one file on extraction.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Names are compared as the module compares them: a to z folded, nothing else.
std::string fold_name(const std::string& name);

// Why the module could not write the stored name (path with '\'), or empty
// when it can: a DOS device name in any component (with any extension), a
// control character, one of "*:<>?|, an empty component, or a name longer
// than the archive's name field.
std::string stored_name_problem(const std::string& name);

// One thing to pack, as found on disk.
struct Source {
    std::string host_path;   // as shown in messages
    std::string name;        // as stored, with '\' separators
    bool directory = false;  // an (empty) folder entry of its own
    uint64_t device = 0, inode = 0;
    uint64_t size = 0;
    int64_t mtime = 0;
    bool read_only = false;
    int dos_attributes = -1;  // hidden, system and archive as found; -1: unknown
};

struct NameClash {
    std::string file;     // host path of a file that cannot have its name
    std::string other;    // host path of the file or folder user that has it
    std::string as;       // the stored name both would take
    bool folder = false;  // `other` needs a folder of that name
};

struct NameRename {
    size_t index;          // into kept
    std::string old_name;  // the name it would have had
    std::string taken_by;  // host path of the one that has it
};

struct NamePlan {
    std::vector<Source> kept;          // in order, duplicates dropped, renames applied
    std::vector<NameClash> clashes;    // refused (without renaming)
    std::vector<NameRename> renames;   // indexes into kept
};

// Drops the same file given twice under the same name (and folders made
// twice), and finds files whose folded names meet another file's or a
// folder's. With `rename`, each later file takes a free name with a ~N
// suffix instead of clashing.
NamePlan plan_names(const std::vector<Source>& sources, bool rename);
