// The POSIX host's names: DOS names mapped onto the one tree (drive C: is the
// root, '\\' and '/' both separate, components found without regard to
// case), and what a run remembers of the tree so that each name costs about
// one lookup of its own last component.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "platform/host.h"
#include "platform/host_posix.h"
#include "vaveza/vaveza.h"

namespace posix_host {


static bool same_folded(const char* a, const std::string& b) {
    size_t i = 0;
    for (; a[i] && i < b.size(); i++)
        if (vaveza::dos_lower(a[i]) != vaveza::dos_lower(b[i])) return false;
    return a[i] == 0 && i == b.size();
}

RunMemo memo;

void forget_folder_attributes() {
    memo.folder_attributes.clear();
    memo.walk.clear();
    memo.walk_next = 0;
}

void forget_current_directory() {
    memo.cwd.clear();
    for (FolderMemo& m : memo.folders) m.host.clear();
    memo.missing.clear();
    forget_folder_attributes();
    memo.changes++;
}

std::string host_cwd() {
    if (memo.on && !memo.cwd.empty()) return memo.cwd;
    char buf[PATH_MAX];
    if (!getcwd(buf, sizeof buf)) return std::string();
    if (memo.on) memo.cwd = buf;
    return buf;
}

// ---- case-insensitive lookups ---------------------------------------------------
//
// A name that is not found as spelled is looked up without regard to case.
// During a run (host_start_run) each directory is read once into a folded
// listing, kept true by the run's own creates, renames and deletes, so the
// cost does not grow with the size of the folder; before it every lookup
// reads the directory, as tests that change folders behind the module need.

// The kept names of every folder read so far, hashed by "key NUL
// folded-name NUL" (the key of a folder is its device and inode, as text),
// each with one of the spellings of that folded name there; the keys of the
// folders read stand apart. A hash, not an ordered set: a new file's name is
// kept at every create, and the lookup takes the smallest spelling itself.
// Never destroyed: the end of the process frees it at once, where its
// destructor would visit every name a large run made.
static std::unordered_multimap<std::string, std::string>& folded_names =
    *new std::unordered_multimap<std::string, std::string>;
static std::unordered_set<std::string> listed_folders;
static bool listings_kept = false;

// Which folded names the kept listings may hold: two bits for each, by a
// hash of its "key NUL folded-name NUL". A clear bit means the name is surely
// not there, so the lookup of a new file's name costs no search of the set;
// anything else (a name since removed among it) is searched as before.
constexpr unsigned NAME_FILTER_SHIFT = 20;
constexpr uint64_t NAME_FILTER_MASK = (uint64_t(1) << NAME_FILTER_SHIFT) - 1;
static uint64_t name_filter[(NAME_FILTER_MASK + 1) / 64];
// Whether a bit was set since the filter was last cleared: clearing its
// 128 KiB at every start would touch 32 pages a run that reads no folder
// never needs.
static bool name_filter_used = false;

// Eight bytes a step and a final mix, so that both 20-bit slices the filter
// takes depend on every byte: it hashes a name at every lookup and create.
static uint64_t prefix_hash(const char* p, size_t n) {
    uint64_t h = 0xcbf29ce484222325u ^ n;
    for (; n >= 8; p += 8, n -= 8) {
        uint64_t w;
        memcpy(&w, p, 8);
        h = (h ^ w) * 0x9e3779b97f4a7c15u;
        h ^= h >> 29;
    }
    uint64_t tail = 0;
    memcpy(&tail, p, n);
    h = (h ^ tail) * 0x9e3779b97f4a7c15u;
    h ^= h >> 32;
    h *= 0xd6e8feb86659fd93u;
    return h ^ (h >> 32);
}

static uint64_t filter_bit(uint64_t h) { return uint64_t(1) << (h & 63); }

// True when both bits were set already (the name may be kept).
static bool filter_add(const char* prefix, size_t n) {
    uint64_t h = prefix_hash(prefix, n);
    name_filter_used = true;
    uint64_t& first = name_filter[(h & NAME_FILTER_MASK) >> 6];
    bool was = first & filter_bit(h);
    first |= filter_bit(h);
    h >>= NAME_FILTER_SHIFT;
    uint64_t& second = name_filter[(h & NAME_FILTER_MASK) >> 6];
    was = was && (second & filter_bit(h));
    second |= filter_bit(h);
    return was;
}

static bool filter_may_hold(const std::string& prefix) {
    uint64_t h = prefix_hash(prefix.data(), prefix.size());
    if (!(name_filter[(h & NAME_FILTER_MASK) >> 6] & filter_bit(h))) return false;
    h >>= NAME_FILTER_SHIFT;
    return name_filter[(h & NAME_FILTER_MASK) >> 6] & filter_bit(h);
}

static const std::string no_key;

// The key of folder dir, or empty when it is no folder. The folder asked
// for last is asked for again and again, so its key is kept (and given as
// it is kept: valid until the next folder is asked for).
static const std::string& folder_key(const std::string& dir) {
    if (!memo.key_folder.empty() && dir == memo.key_folder) return memo.key;
    Folder f = open_folder(dir);
    if (!f) return no_key;
    memo.key_folder = dir;
    memo.key = std::to_string(f->dev) + ":" + std::to_string(f->ino);
    memo.key_listed = false;
    return memo.key;
}

// "key NUL folded-name NUL", built in place in one allocation: it is made
// for every lookup and create.
static std::string name_key(const std::string& folder, const std::string& name) {
    size_t n = name.size(), at = folder.size() + 1;
    std::string k(at + n + 1, '\0');
    memcpy(k.data(), folder.data(), folder.size());
    char* folded = k.data() + at;
    const char* spelled = name.data();
    for (size_t i = 0; i < n; i++) folded[i] = vaveza::dos_lower(spelled[i]);
    return k;
}

// The kept spelling name under k, or end.
static auto kept_spelling(const std::string& k, const std::string& name) {
    auto range = folded_names.equal_range(k);
    for (auto it = range.first; it != range.second; ++it)
        if (it->second == name) return it;
    return folded_names.end();
}

// One name of the kept folder key, in the names and the filter (once).
static void keep_name(const std::string& key, const std::string& name) {
    std::string k = name_key(key, name);
    if (!filter_add(k.data(), k.size()) || kept_spelling(k, name) == folded_names.end())
        folded_names.emplace(std::move(k), name);
}

// A listing of folder dir, read through its descriptor.
static DIR* open_listing(const std::string& dir) {
    Folder f = open_folder(dir);
    if (!f) return nullptr;
    int fd = openat(f->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    DIR* d = fdopendir(fd);
    if (!d) close(fd);
    return d;
}

// The key of dir when its names are kept; read now when they are not yet
// and read is set; empty otherwise (as folder_key gives it).
static const std::string& kept_folder(const std::string& dir, bool read) {
    if (!listings_kept) return no_key;
    const std::string& key = folder_key(dir);
    if (key.empty() || (memo.key_listed && key == memo.key)) return key;
    if (listed_folders.count(key)) {
        memo.key_listed = key == memo.key;
        return key;
    }
    if (!read) return no_key;
    DIR* d = open_listing(dir);
    if (!d) return no_key;
    listed_folders.insert(key);
    memo.key_listed = key == memo.key;
    while (dirent* e = readdir(d)) keep_name(key, e->d_name);
    closedir(d);
    return key;
}

// The entry of dir whose name matches comp without regard to case (the
// smallest such name, so the choice does not depend on directory order), or
// comp itself when there is none.
static std::string find_folded(const std::string& dir, const std::string& comp) {
    const std::string& key = kept_folder(dir, true);
    if (!key.empty()) {
        std::string prefix = name_key(key, comp);
        if (!filter_may_hold(prefix)) return comp;
        auto range = folded_names.equal_range(prefix);
        if (range.first == range.second) return comp;
        const std::string* best = &range.first->second;
        for (auto it = range.first; it != range.second; ++it)
            if (it->second < *best) best = &it->second;
        return *best;
    }
    DIR* d = open_listing(dir);
    if (!d) return comp;
    std::string best;
    bool found = false;
    while (dirent* e = readdir(d)) {
        if (same_folded(e->d_name, comp) && (!found || strcmp(e->d_name, best.c_str()) < 0)) {
            best = e->d_name;
            found = true;
        }
    }
    closedir(d);
    return found ? best : comp;
}

void split_host_path(const std::string& host, std::string& dir, std::string& name) {
    const void* last = memrchr(host.data(), '/', host.size());
    size_t slash = last ? size_t(static_cast<const char*>(last) - host.data()) : std::string::npos;
    if (slash == std::string::npos) {
        dir.assign(1, '.');
        name = host;
        return;
    }
    // The buffers callers keep mostly hold this folder already: the files
    // of one folder come one after another.
    size_t n = slash == 0 ? 1 : slash;
    if (dir.size() != n || memcmp(dir.data(), host.data(), n) != 0) dir.assign(host, 0, n);
    name.assign(host, slash + 1);
}

// Buffers of note_created, once per file made, that keep their room.
static std::string created_dir, created_name;

// The run made or removed host; a kept listing of its folder follows.
void note_created(const std::string& host) {
    memo.missing.clear();
    memo.changes++;
    std::string& dir = created_dir;
    std::string& name = created_name;
    split_host_path(host, dir, name);
    const std::string& key = kept_folder(dir, false);
    if (!key.empty()) keep_name(key, name);
}

KeptFile kept_file;

void note_removed(const std::string& host) {
    if (host == kept_file.host) drop_kept_file();
    memo.missing.clear();
    memo.changes++;
    if (host == memo.plain_file) memo.plain_file.clear();
    std::string dir, name;
    split_host_path(host, dir, name);
    const std::string& key = kept_folder(dir, false);
    if (key.empty()) return;
    auto it = kept_spelling(name_key(key, name), name);
    if (it != folded_names.end()) folded_names.erase(it);
}

// The position after the folder part of a DOS name (its last separator, or
// the drive), 0 when it has none.
static size_t folder_end(const char* dos_path) {
    size_t start = dos_path[0] && dos_path[1] == ':' ? 2 : 0;
    // From the end: only the last component is read a character at a time.
    for (size_t i = strlen(dos_path); i > start;)
        if (is_separator(dos_path[--i])) return i;
    return start;
}

// The last name mapped to something found, while the run has changed
// nothing: an entry's name is mapped for its stamp and again for its
// attributes.
struct NameMemo {
    std::string dos, host;
    PathFacts facts;
    unsigned changes = 0;
};
static NameMemo last_name;
// The last name mapped to nothing there, under the same terms: the checks
// before a new file ask for it several times (the system was asked the
// first time; the run's own create of it is a change).
static NameMemo last_missing;

static bool recalled(const NameMemo& m, const char* dos_path) {
    return memo.on && dos_path && !m.dos.empty() && m.changes == memo.changes && strcmp(m.dos.c_str(), dos_path) == 0;
}

void remember_name(const char* dos_path, const std::string& host, const struct stat& st) {
    if (!memo.on) return;
    last_name.dos = dos_path;
    last_name.host = host;
    last_name.facts = PathFacts();
    last_name.facts.mode = st.st_mode;
    last_name.facts.st = st;
    last_name.changes = memo.changes;
}

static int map_path_anew(const char* dos_path, std::string& out, PathFacts& f);

// Folder keys: a DOS folder part with its separator, either separator.
static bool same_folder_key(const std::string& key, const char* dos_path, size_t length) {
    if (key.size() != length) return false;
    for (size_t i = 0; i < length; i++)
        if (key[i] != dos_path[i] && !(is_separator(key[i]) && is_separator(dos_path[i]))) return false;
    return true;
}

static void remember_folder(const char* dos_path, size_t key_length, const std::string& host) {
    FolderMemo& m = memo.folders[memo.next_folder++ % FOLDER_MEMOS];
    m.dos.assign(dos_path, key_length);
    m.host = host;
    while (m.host.size() > 1 && m.host.back() == '/') m.host.pop_back();
}

// A folder the run found or made by its whole DOS name, kept as the folder
// part of the names below it: the folders of an entry are asked for one
// after another, each one level deeper than the last.
void remember_whole_folder(const char* dos_path, const std::string& host) {
    size_t n = strlen(dos_path);
    if (!memo.on || n == 0 || is_separator(dos_path[n - 1]) || dos_path[n - 1] == ':' || host.size() >= PATH_MAX)
        return;
    std::string key(dos_path, n);
    key += '\\';
    remember_folder(key.c_str(), key.size(), host);
}

int map_path(const char* dos_path, std::string& out, PathFacts* facts) {
    PathFacts ignored;
    PathFacts& f = facts ? *facts : ignored;
    for (const NameMemo* m : {&last_name, &last_missing})
        if (recalled(*m, dos_path)) {
            out = m->host;
            if (facts) *facts = m->facts;
            return 0;
        }
    int e = map_path_anew(dos_path, out, f);
    if (e == 0 && f.mode != 0) remember_name(dos_path, out, f.st);
    if (e == 0 && f.missing && memo.on) {
        last_missing.dos = dos_path;
        last_missing.host = out;
        last_missing.facts = f;
        last_missing.changes = memo.changes;
    }
    return e;
}

// One component of a name, comp, looked up in the folder out (host path) and
// added to out: as spelled, else without regard to case. f says what was
// found; false when it is not there.
// Buffers of add_component that keep their room from one name to the next
// (nothing below it maps a name again).
static std::string component_dir, component_exact;

static bool add_component(std::string& out, const std::string& comp, PathFacts& f) {
    std::string& dir = component_dir;
    std::string& exact = component_exact;
    dir = out;
    if (out.back() != '/') out += '/';
    f = PathFacts();
    if (comp == "." || comp == "..") {
        out += comp;
        return true;
    }
    struct stat st;
    exact.assign(out).append(comp);
    if (memo.on && exact == memo.missing) {
        f.missing = true;
        f.missing_in_folder = memo.missing_in_folder;
        out.swap(exact);
        return false;
    }
    // The folder is out as it stood: the place needs no split of exact.
    bool found_there;
    if (dir.size() > 1 && dir.back() == '/') {
        Place pl;
        found_there = place_of(exact, pl) && stat_at(pl, st) == 0;
    } else {
        Folder folder = open_folder(dir);
        found_there = folder && fstatat(folder->fd, comp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    }
    if (found_there) {
        out.swap(exact);
        f.mode = st.st_mode;
        f.st = st;
        return true;
    }
    std::string found = find_folded(dir, comp);
    out += found;
    if (found != comp) return true;
    f.missing = true;
    // A kept listing is only ever one of a folder.
    f.missing_in_folder = listings_kept && !folder_key(dir).empty();
    if (memo.on) {
        memo.missing = exact;
        memo.missing_in_folder = f.missing_in_folder;
    }
    return false;
}

// The folder kept for the folder part of dos_path (key_length characters
// with its separator), or null.
static const FolderMemo* known_folder(const char* dos_path, size_t folder, size_t key_length) {
    const FolderMemo* known = nullptr;
    if (memo.on && folder > 0)
        for (const FolderMemo& m : memo.folders)
            if (!m.host.empty() && same_folder_key(m.dos, dos_path, key_length)) known = &m;
    return known;
}

static int map_path_anew(const char* dos_path, std::string& out, PathFacts& f) {
    f = PathFacts();
    if (!dos_path || !*dos_path) return DOS_PATH_NOT_FOUND;
    const char* p = dos_path;
    if (p[0] && p[1] == ':') {
        if (vaveza::dos_lower(p[0]) != 'c') return DOS_INVALID_DRIVE;
        p += 2;
    }
    // During a run a folder mapped lately is taken as it was found, so each
    // name costs one lookup of its own last component.
    size_t folder = folder_end(dos_path);
    // Kept with its separator: "C:\" is the root, "C:" the current directory.
    size_t key_length = folder + (is_separator(dos_path[folder]) ? 1 : 0);
    const FolderMemo* known = known_folder(dos_path, folder, key_length);
    if (known) {
        out = known->host;
        p = dos_path + folder;
    } else {
        out.assign(is_separator(*p) ? std::string(1, '/') : host_cwd());
        if (out.empty()) return DOS_PATH_NOT_FOUND;
    }
    bool all_found = true;  // every component of the folder part exists
    while (*p) {
        while (is_separator(*p)) p++;
        if (!*p) break;
        if (!known && memo.on && folder > 0 && size_t(p - dos_path) > folder && all_found && out.size() < PATH_MAX)
            remember_folder(dos_path, key_length, out);
        const char* start = p;
        while (*p && !is_separator(*p)) p++;
        if (!add_component(out, std::string(start, size_t(p - start)), f)) all_found = false;
    }
    if (out.size() >= PATH_MAX) return DOS_PATH_NOT_FOUND;
    if (all_found && S_ISDIR(f.mode)) remember_whole_folder(dos_path, out);
    return 0;
}

void reset_tree_memory(bool run) {
    folded_names.clear();
    listed_folders.clear();
    if (name_filter_used) memset(name_filter, 0, sizeof name_filter);
    name_filter_used = false;
    listings_kept = run;
    memo = RunMemo();
    last_name = NameMemo();
    last_missing = NameMemo();
    drop_kept_file();
    forget_open_folders();
    memo.on = run;
}

// The absolute path in DOS form, "." and ".." taken out lexically (a ".."
// at the root stays at the root) and repeated or trailing '/' dropped.
std::string dos_form_of(const std::string& host_path) {
    std::string p = host_path;
    if (p.empty() || p[0] != '/') p = host_cwd() + "/" + p;
    std::string n;  // the normal form, each component after a '/'
    size_t i = 0;
    while (i < p.size()) {
        while (i < p.size() && p[i] == '/') i++;
        size_t end = p.find('/', i);
        if (end == std::string::npos) end = p.size();
        size_t length = end - i;
        if (length == 2 && p[i] == '.' && p[i + 1] == '.') {
            n.resize(n.empty() ? 0 : n.rfind('/'));
        } else if (length > 0 && !(length == 1 && p[i] == '.')) {
            n += '/';
            n.append(p, i, length);
        }
        i = end;
    }
    if (n.empty()) n = "/";
    std::string d = "C:";
    for (char c : n) d += (c == '/') ? '\\' : c;
    return d;
}

}  // namespace posix_host

using namespace posix_host;

int host_map_path(const char* dos_path, char* host_path, size_t host_size) {
    std::string out;
    int e = map_path(dos_path, out);
    if (e) return e;
    if (out.size() + 1 > host_size) return DOS_PATH_NOT_FOUND;
    memcpy(host_path, out.c_str(), out.size() + 1);
    return 0;
}

// Buffers of host_path_leaves_through_link, asked once an entry, that keep
// their room.
static std::string target_host, entry_host;

bool host_path_leaves_through_link(const char* directory, const char* path) {
    std::string& base_host = target_host;
    std::string& host = entry_host;
    if (directory && *directory) {
        if (map_path(directory, base_host) != 0) return false;
    } else if (memo.on && !memo.cwd.empty()) {
        base_host = memo.cwd;  // the run's current directory, without a copy of a copy
    } else {
        base_host = host_cwd();
    }
    while (base_host.size() > 1 && base_host.back() == '/') base_host.pop_back();
    confine_to(base_host);
    // A name that does not map fails later at its open; nothing is written.
    PathFacts facts;
    if (map_path(path, host, &facts) != 0) return false;
    if (host.compare(0, base_host.size(), base_host) != 0) return true;
    return leaves_confinement(base_host, host, !facts.missing);
}

bool host_name_is_special(const char*) { return false; }

void host_dos_path_of(const char* host_path, char* dos_path, size_t dos_size) {
    if (dos_size == 0) return;
    std::string d = dos_form_of(host_path ? host_path : "");
    snprintf(dos_path, dos_size, "%s", d.c_str());
}
