#include "pack/collect.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "pack/messages.h"
#include "pack/system_io.h"
#include "vaveza/vaveza.h"

namespace vaveza::pack {

namespace fs = std::filesystem;

namespace {

// The most an archive entry holds: the module refuses sizes with bit 31 set.
constexpr uint64_t max_entry_size = 0x7FFFFFFF;

struct Walk {
    const PackOptions& o;
    std::vector<Source> found;
    std::vector<std::string> errors;
    size_t name_errors = 0;            // of errors, names --rename would map
    std::vector<FileId> open_folders;  // the folders being walked, outermost first
};

// A name the module's disk cannot hold: with --rename stored under the
// mapped name (said once, for the file or the folder whose name changes),
// without it refused when the walk is done.
// `name` is a whole stored name, or with `component` one name from a folder
// (where a backslash is a character like any other) that goes below `folder`.
std::string mapped_name(Walk& w, const std::string& disk, const std::string& folder, const std::string& name, bool component) {
    if (!w.o.rename || name.empty()) return name;
    std::string out = component ? map_component(name, w.o.names) : map_stored_name(name, w.o.names);
    if (out == name) return out;
    std::string why = component ? component_problem(name, w.o.names) : stored_name_problem(name, w.o.names);
    say(stderr, "vaveza-pack: " + disk + " stored as " + (folder.empty() ? out : folder + "\\" + out) + " (" + why + ")\n");
    return out;
}

void unreadable(Walk& w, const std::string& path, const std::string& why) {
    if (w.o.skip_unreadable)
        warn("leaving out " + path + ": " + why);
    else
        w.errors.push_back(path + ": " + why);
}

void add_path(Walk& w, const std::string& disk, const std::string& name, const std::string& match, bool given);

void add_folder(Walk& w, const std::string& disk, const std::string& name, const std::string& match) {
    std::vector<std::string> children;
    std::string why;
    if (!sys_list_folder(disk, children, why)) return unreadable(w, disk, "cannot read the folder: " + why);
    std::sort(children.begin(), children.end());
    // An empty folder gets an entry of its own, or it would not come back.
    if (children.empty() && !name.empty()) {
        Source s;
        s.disk_path = disk;
        s.name = name;
        s.directory = true;
        FileInfo st;
        bool missing;
        if (sys_path_info(disk, true, st, missing, why)) {
            s.mtime = st.mtime;
            s.read_only = st.read_only;
            s.dos_attributes = st.dos_attributes;
        }
        w.found.push_back(s);
    }
    std::string prefix = sys_is_separator(disk.back()) ? disk : disk + "/";
    for (const std::string& c : children) {
        // Left out by name: never looked at, so it may be unreadable.
        std::string m = match.empty() ? c : match + "/" + c;
        if (is_excluded(w.o.exclude, m)) continue;
        if (c.find('\\') != std::string::npos && !w.o.rename) {
            w.errors.push_back(prefix + c + ": the name holds a backslash, which the archive takes for a folder separator");
            ++w.name_errors;
            continue;
        }
        std::string stored = mapped_name(w, prefix + c, name, c, true);
        size_t before = w.found.size();
        add_path(w, prefix + c, name.empty() ? stored : name + "\\" + stored, m, false);
        if (stored != c)
            for (size_t k = before; k < w.found.size(); ++k) w.found[k].mapped = true;
    }
}

void add_path(Walk& w, const std::string& disk, const std::string& name, const std::string& match, bool given) {
    FileInfo link_st, st;
    bool missing;
    std::string why;
    if (!sys_path_info(disk, false, link_st, missing, why)) {
        if (given && missing) {
            w.errors.push_back("cannot find " + disk);
            return;
        }
        return unreadable(w, disk, why);
    }
    if (!sys_path_info(disk, true, st, missing, why)) {
        if (link_st.kind == FileKind::link && missing) return unreadable(w, disk, "a link that leads nowhere");
        return unreadable(w, disk, why);
    }
    if (st.kind == FileKind::folder) {
        FileId id = id_of(st);
        if (std::find(w.open_folders.begin(), w.open_folders.end(), id) != w.open_folders.end()) {
            warn("leaving out " + disk + ": it leads back into a folder being packed");
            return;
        }
        w.open_folders.push_back(id);
        add_folder(w, disk, name, match);
        w.open_folders.pop_back();
        return;
    }
    if (st.kind != FileKind::regular) {
        warn("leaving out " + disk + ": " + kind_of(st.kind));
        return;
    }
    if (st.size > max_entry_size) {
        w.errors.push_back(disk + ": " + std::to_string(st.size) +
                           " bytes, more than the 2 GiB - 1 bytes an archive entry holds");
        return;
    }
    if (!sys_can_open(disk, why)) return unreadable(w, disk, "cannot open: " + why);
    Source s;
    s.disk_path = disk;
    s.name = name;
    FileId id = id_of(st);
    s.device = id.device;
    s.inode = id.inode;
    s.size = st.size;
    s.mtime = st.mtime;
    s.read_only = st.read_only;
    s.dos_attributes = st.dos_attributes;
    w.found.push_back(s);
}

std::string with_backslashes(const fs::path& p) {
    std::string out;
    for (const fs::path& part : p) {
        std::string s = sys_fs_string(part);
        if (s.empty() || s == ".") continue;
        if (!out.empty()) out += '\\';
        out += s;
    }
    return out;
}

std::string strip_trailing_slashes(std::string s) { return sys_strip_trailing_separators(s); }

// The stored name of a path as given: its last component, or with -C the
// whole path relative to DIR. A path from a list is stored as given, as
// tar stores it: relative to -C's DIR or the current folder, and an
// absolute one (without -C) without its root.
bool top_name(const PathArg& a, std::string& disk, std::string& name, std::string& why) {
    if (a.listed && a.base.empty()) {
        fs::path rel = sys_fs_path(a.path).lexically_normal();
        if (rel.has_root_path()) rel = rel.relative_path();
        if (!rel.empty() && *rel.begin() == "..") {
            why = "a path in a list (-T) must not leave the current folder: " + a.path;
            return false;
        }
        disk = strip_trailing_slashes(a.path);
        name = with_backslashes(rel);
        return true;
    }
    if (!a.base.empty()) {
        fs::path rel = sys_fs_path(a.path).lexically_normal();
        // On Windows also \x and D:x, tied to a drive's root or folder.
        if (rel.has_root_path() || (!rel.empty() && *rel.begin() == "..")) {
            why = "after -C, give paths inside " + a.base + ", not " + a.path;
            return false;
        }
        disk = strip_trailing_slashes(a.base + "/" + a.path);
        name = with_backslashes(rel);
        return true;
    }
    disk = strip_trailing_slashes(a.path);
    fs::path p = sys_fs_path(disk);
    std::string last = sys_fs_string(p.filename());
    if (disk == "/") {
        last.clear();
    } else if (last == "." || last == ".." || last.empty()) {
        std::error_code ec;
        fs::path real = fs::canonical(p, ec);
        last = ec ? std::string() : sys_fs_string(real.filename());
    }
    name = last;
    return true;
}

}  // namespace

Collected collect_inputs(const PackOptions& o) {
    Walk w{o, {}, {}, 0, {}};
    for (const PathArg& a : o.paths) {
        std::string disk, name, why;
        if (!top_name(a, disk, name, why)) {
            Collected c;
            c.fatal = why;
            return c;
        }
        // Patterns see the names as they are, '/' between components.
        std::string match = name;
        std::replace(match.begin(), match.end(), '\\', '/');
        if (is_excluded(o.exclude, match)) continue;
        // Without -C or a list the name is one name on disk, whose backslash is
        // a character.
        const bool one_name = a.base.empty() && !a.listed;
        if (name.find('\\') != std::string::npos && one_name && !o.rename) {
            w.errors.push_back(disk + ": the name holds a backslash, which the archive takes for a folder separator");
            ++w.name_errors;
            continue;
        }
        std::string stored = mapped_name(w, disk, "", name, one_name);
        size_t before = w.found.size();
        add_path(w, disk, stored, match, true);
        if (stored != name)
            for (size_t k = before; k < w.found.size(); ++k) w.found[k].mapped = true;
        for (size_t i = before; i < w.found.size(); ++i)
            if (w.found[i].name.empty()) w.errors.push_back(w.found[i].disk_path + ": no name is left to store");
    }
    for (const Source& s : w.found) {
        std::string why = stored_name_problem(s.name, o.names);
        if (why.empty()) continue;
        w.errors.push_back(s.disk_path + ": cannot be stored as " + s.name + ": " + why);
        if (stored_name_problem(map_stored_name(s.name, o.names), o.names).empty()) ++w.name_errors;
    }
    Collected c;
    c.found = std::move(w.found);
    c.errors = std::move(w.errors);
    if (!c.errors.empty()) {
        const std::string hint = w.name_errors && !o.rename ? " (--rename stores names the module cannot write under mapped names)" : "";
        c.failure = std::to_string(c.errors.size()) + " input" + (c.errors.size() == 1 ? "" : "s") + " cannot be packed; nothing was written" + hint;
    }
    return c;
}

}  // namespace vaveza::pack
