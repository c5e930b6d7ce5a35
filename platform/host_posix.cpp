// The host interface on POSIX: DOS paths mapped onto the one tree (drive C:
// is the root), attributes and stamps, handles and streams, signals and
// child processes.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/host.h"
#include "platform/platform.h"
#include "vaveza/vaveza.h"

// Hidden, system and archive have no host bits; they are kept in this
// extended attribute (one byte, DOS bit values) where the host allows it.
// Directories keep their read-only bit there too: under DOS it does not stop
// files being made in them, write permission on the host would.
static const char ATTRIBUTE_XATTR[] = "user.dos_attributes";

// ---- paths -----------------------------------------------------------------

static bool is_separator(char c) { return c == '\\' || c == '/'; }


static bool same_folded(const char* a, const std::string& b) {
    size_t i = 0;
    for (; a[i] && i < b.size(); i++)
        if (vaveza::dos_lower(a[i]) != vaveza::dos_lower(b[i])) return false;
    return a[i] == 0 && i == b.size();
}

// What a run has learnt about the tree it works in (host_start_run switches
// it on, a change of directory clears what depends on the current one):
// the current directory, the folder parts of the last few names mapped (a
// run names the files of one folder one after another, and the folders on
// their way), and the real path of the last target folder checked for links.
struct FolderMemo {
    std::string dos, host;  // host empty: nothing kept
};
constexpr unsigned FOLDER_MEMOS = 4;
struct RunMemo {
    bool on = false;
    std::string cwd;
    FolderMemo folders[FOLDER_MEMOS];
    unsigned next_folder = 0;
    std::string base, real_base;
    std::string checked_folder;  // below base, found free of links leading out
    std::string key_folder, key;  // the folder whose listing key was asked for last
    // The last name found missing, while the run has made or removed nothing
    // since: the checks before a new file ask for it several times.
    std::string missing;
    bool missing_in_folder = false;
    // The folders whose attributes were asked for, by the DOS name asked:
    // each entry asks for every folder on its way, so this keeps the cost of
    // an entry from growing with its depth (setting a folder's attributes or
    // a change of directory forgets them; the run removes no folder).
    std::unordered_map<std::string, uint16_t> folder_attributes;
    // The same folders in the order the last entry asked for them: the next
    // entry asks for them in that order again, so the one due is compared
    // rather than hashed.
    std::vector<std::pair<std::string, uint16_t>> walk;
    size_t walk_next = 0;
    // The last file this run made with the plain attributes (nothing kept in
    // the extended attribute), followed through its rename: setting its
    // attributes need not read back what is kept.
    std::string plain_file;
    // Counts the run's changes to the tree (makes, removes, renames, modes,
    // a change of directory): a name mapped since the last one maps the same.
    unsigned changes = 0;
};
static RunMemo memo;

static void forget_folder_attributes() {
    memo.folder_attributes.clear();
    memo.walk.clear();
    memo.walk_next = 0;
}

static void forget_current_directory() {
    memo.cwd.clear();
    for (FolderMemo& m : memo.folders) m.host.clear();
    memo.base.clear();
    memo.checked_folder.clear();
    memo.missing.clear();
    forget_folder_attributes();
    memo.changes++;
}

static std::string host_cwd() {
    if (memo.on && !memo.cwd.empty()) return memo.cwd;
    char buf[PATH_MAX];
    if (!getcwd(buf, sizeof buf)) return std::string();
    if (memo.on) memo.cwd = buf;
    return buf;
}

// ---- folders by descriptor ------------------------------------------------------
//
// Every name is reached from descriptors of its folders, each opened from
// the one above it without following a link, and every file operation is
// made relative to the folder's descriptor. Below the target folder of a run
// (the one asked about in dos_path_leaves_through_link) a link is followed
// only when it leads to a place inside it, and then by walking that place
// from the target's own descriptor: a link swapped in during the run cannot
// redirect a write, since what was checked is what is written to. During a
// run the folders in use stay open, so an entry costs the same at any depth.

struct FolderHandle {
    int fd = -1;  // O_PATH: usable for the *at calls and fstat, not for reading
    dev_t dev = 0;
    ino_t ino = 0;
    FolderHandle() = default;
    FolderHandle(const FolderHandle&) = delete;
    FolderHandle& operator=(const FolderHandle&) = delete;
    ~FolderHandle() {
        if (fd >= 0) close(fd);
    }
};
using Folder = std::shared_ptr<FolderHandle>;

// Open folders of the run, by host path (absolute, as mapping builds it).
// Bounded (a quarter of the descriptors the process may have, 256 at most):
// past the limit the set starts again, and the folders in use reopen.
static std::unordered_map<std::string, Folder> open_folders;

static size_t open_folders_kept() {
    static size_t kept = 0;
    if (kept == 0) {
        struct rlimit limit;
        rlim_t n = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur / 4 : 64;
        kept = n > 256 ? 256 : n < 8 ? 8 : size_t(n);
    }
    return kept;
}

// The target folder of the run: its host path as mapped, its real path and
// its descriptor (the target itself is the user's choice, links and all).
struct Confinement {
    std::string base, real;
    Folder folder;
};
static Confinement confinement;

static bool below_base(const std::string& host) {
    const std::string& b = confinement.base;
    if (b.empty() || host.size() <= b.size() || host.compare(0, b.size(), b) != 0) return false;
    return b.back() == '/' || host[b.size()] == '/';
}

static bool inside_real_base(const std::string& real) {
    const std::string& r = confinement.real;
    if (real == r) return true;
    if (real.compare(0, r.size(), r) != 0) return false;
    return r.back() == '/' || real[r.size()] == '/';
}

static Folder folder_of_fd(int fd) {
    struct stat st;
    if (fd < 0) return nullptr;
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
        close(fd);
        errno = ENOTDIR;
        return nullptr;
    }
    Folder f = std::make_shared<FolderHandle>();
    f->fd = fd;
    f->dev = st.st_dev;
    f->ino = st.st_ino;
    return f;
}

// A name in an open folder as a path the kernel resolves from the folder's
// descriptor (for the calls that have no *at form); the host path where
// /proc is not there.
static std::string path_in(const Folder& f, const std::string& leaf, const std::string& host) {
    static int proc = -1;
    if (proc < 0) proc = access("/proc/self/fd", X_OK) == 0 ? 1 : 0;
    if (!proc) return host;
    return "/proc/self/fd/" + std::to_string(f->fd) + "/" + leaf;
}

static Folder open_below(const Folder& from, const std::string& name) {
    int fd = openat(from->fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE) && !open_folders.empty()) {
        // Out of descriptors: the kept folders give theirs back.
        open_folders.clear();
        fd = openat(from->fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    return folder_of_fd(fd);
}

// Each folder of rel (relative, '/' between) from the target's descriptor,
// none of them a link: the real path of a place inside the target.
static Folder walk_inside(const std::string& rel, bool& refused) {
    Folder f = confinement.folder;
    size_t p = 0;
    while (f && p < rel.size()) {
        size_t end = rel.find('/', p);
        if (end == std::string::npos) end = rel.size();
        if (end > p) {
            f = open_below(f, rel.substr(p, end - p));
            // A link here was swapped in since the real path was taken.
            if (!f && (errno == ELOOP || errno == ENOTDIR)) refused = true;
        }
        p = end + 1;
    }
    return f;
}

// Where the link name in folder f (host path host) leads, as a real path;
// empty when it leads nowhere.
static std::string link_target(const Folder& f, const std::string& name, const std::string& host) {
    char* to = realpath(path_in(f, name, host).c_str(), nullptr);
    if (!to) return std::string();
    std::string t = to;
    free(to);
    return t;
}

// The folder a link below the target leads to, when it stays inside.
static Folder follow_inside(const std::string& target, bool& refused) {
    if (target.empty() || !inside_real_base(target) || !confinement.folder) {
        refused = true;
        errno = ELOOP;
        return nullptr;
    }
    return walk_inside(target.substr(confinement.real.size()), refused);
}

// One step of a walk: the folder name in f, whose host path is here.
static Folder step(const Folder& f, const std::string& name, const std::string& here, bool& refused) {
    if (name == ".") return f;
    Folder next = open_below(f, name);
    if (next || (errno != ELOOP && errno != ENOTDIR)) return next;
    struct stat st;
    if (fstatat(f->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
        errno = ENOTDIR;
        return nullptr;
    }
    std::string target = link_target(f, name, here);
    if (below_base(here)) return follow_inside(target, refused);
    if (target.empty()) {
        errno = ENOENT;
        return nullptr;
    }
    return folder_of_fd(open(target.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

static void keep_folder(const std::string& dir, const Folder& f) {
    if (!memo.on) return;
    if (open_folders.size() >= open_folders_kept()) open_folders.clear();
    open_folders[dir] = f;
}

// The open folder of host path dir (absolute); null with errno set when it
// cannot be reached, and refused set when a link on the way leads out of the
// target or was swapped in.
static Folder open_folder(const std::string& dir, bool* refused_out = nullptr) {
    bool refused_here = false;
    bool& refused = refused_out ? *refused_out : refused_here;
    if (dir.empty() || dir[0] != '/') {
        errno = ENOENT;
        return nullptr;
    }
    Folder f;
    size_t p = 1;  // where the walk goes on
    if (memo.on) {
        auto it = open_folders.find(dir);
        if (it != open_folders.end()) return it->second;
        // The nearest folder above that is open.
        for (size_t slash = dir.find_last_of('/'); !f && slash != std::string::npos && slash > 0;
             slash = dir.find_last_of('/', slash - 1)) {
            auto up = open_folders.find(dir.substr(0, slash));
            if (up != open_folders.end()) {
                f = up->second;
                p = slash + 1;
            }
        }
    }
    if (!f) {
        f = folder_of_fd(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!f) return nullptr;
        keep_folder("/", f);
    }
    while (p < dir.size()) {
        size_t end = dir.find('/', p);
        if (end == std::string::npos) end = dir.size();
        if (end > p) {
            std::string here = dir.substr(0, end);
            f = step(f, dir.substr(p, end - p), here, refused);
            if (!f) return nullptr;
            keep_folder(here, f);
        }
        p = end + 1;
    }
    return f;
}

// Where a host name lives: its open folder and its own name there ("." for
// a folder's own path such as the root).
struct Place {
    Folder folder;
    std::string leaf;
    bool refused = false;  // a link on the way leads out of the target
};

static void split_host_path(const std::string& host, std::string& dir, std::string& name);

// The place of host; with follow, a link there is followed (inside the
// target only, see above; elsewhere as the system would; a link that leads
// nowhere stays as it is). False with errno set when its folder cannot be
// reached.
static bool place_of(const std::string& host, Place& pl, bool follow = false) {
    std::string dir, name;
    split_host_path(host, dir, name);
    pl = Place();
    pl.folder = open_folder(dir, &pl.refused);
    if (!pl.folder) return false;
    pl.leaf = name.empty() ? "." : name;
    struct stat st;
    if (!follow || fstatat(pl.folder->fd, pl.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode))
        return true;
    std::string target = link_target(pl.folder, pl.leaf, host);
    if (below_base(host)) {
        if (target.empty() || !inside_real_base(target) || target == confinement.real) {
            // A link to the target folder itself is no file either; it is
            // taken as it stands (a folder) below.
            if (!target.empty() && target == confinement.real) {
                pl.folder = confinement.folder;
                pl.leaf = ".";
                return true;
            }
            pl.refused = true;
            errno = EACCES;
            return false;
        }
        std::string rel = target.substr(confinement.real.size());
        size_t slash = rel.find_last_of('/');
        pl.folder = walk_inside(rel.substr(0, slash), pl.refused);
        pl.leaf = rel.substr(slash + 1);
        return pl.folder != nullptr;
    }
    if (target.empty()) return true;
    std::string real_dir, real_name;
    split_host_path(target, real_dir, real_name);
    pl.folder = open_folder(real_dir, &pl.refused);
    pl.leaf = real_name.empty() ? "." : real_name;
    return pl.folder != nullptr;
}

static int stat_at(const Place& pl, struct stat& st) {
    return fstatat(pl.folder->fd, pl.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW);
}

// ---- case-insensitive lookups ---------------------------------------------------
//
// A name that is not found as spelled is looked up without regard to case.
// During a run (host_start_run) each directory is read once into a folded
// listing, kept true by the run's own creates, renames and deletes, so the
// cost does not grow with the size of the folder; before it every lookup
// reads the directory, as tests that change folders behind the module need.

static std::string folded(const std::string& name) {
    std::string f = name;
    for (char& c : f) c = vaveza::dos_lower(c);
    return f;
}

// The kept names of every folder read so far, in one ordered set: the key of
// a folder (its device and inode, as text) alone marks it read, and each of
// its names is "key NUL folded-name NUL spelling", so the spellings of one
// folded name stand together, the smallest first.
static std::set<std::string> folded_names;
static bool listings_kept = false;

// The key of folder dir, or empty when it is no folder. The folder asked
// for last is asked for again and again, so its key is kept.
static std::string folder_key(const std::string& dir) {
    if (!memo.key_folder.empty() && dir == memo.key_folder) return memo.key;
    Folder f = open_folder(dir);
    if (!f) return std::string();
    memo.key_folder = dir;
    memo.key = std::to_string(f->dev) + ":" + std::to_string(f->ino);
    return memo.key;
}

static std::string name_key(const std::string& folder, const std::string& name, bool with_spelling) {
    std::string k = folder;
    k += '\0';
    k += folded(name);
    k += '\0';
    if (with_spelling) k += name;
    return k;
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
// and read is set; empty otherwise.
static std::string kept_folder(const std::string& dir, bool read) {
    if (!listings_kept) return std::string();
    std::string key = folder_key(dir);
    if (key.empty() || folded_names.count(key)) return key;
    if (!read) return std::string();
    DIR* d = open_listing(dir);
    if (!d) return std::string();
    folded_names.insert(key);
    while (dirent* e = readdir(d)) folded_names.insert(name_key(key, e->d_name, true));
    closedir(d);
    return key;
}

// The entry of dir whose name matches comp without regard to case (the
// smallest such name, so the choice does not depend on directory order), or
// comp itself when there is none.
static std::string find_folded(const std::string& dir, const std::string& comp) {
    std::string key = kept_folder(dir, true);
    if (!key.empty()) {
        std::string prefix = name_key(key, comp, false);
        auto it = folded_names.lower_bound(prefix);
        if (it == folded_names.end() || it->compare(0, prefix.size(), prefix) != 0) return comp;
        return it->substr(prefix.size());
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

static void split_host_path(const std::string& host, std::string& dir, std::string& name) {
    size_t slash = host.find_last_of('/');
    dir = slash == 0 ? "/" : slash == std::string::npos ? "." : host.substr(0, slash);
    name = slash == std::string::npos ? host : host.substr(slash + 1);
}

// The run made or removed host; a kept listing of its folder follows.
static void note_created(const std::string& host) {
    memo.missing.clear();
    memo.changes++;
    std::string dir, name;
    split_host_path(host, dir, name);
    std::string key = kept_folder(dir, false);
    if (!key.empty()) folded_names.insert(name_key(key, name, true));
}

// A second descriptor of the file the run made last, while the run has
// changed nothing since (its rename aside): the entry's file is opened again
// by name to set its stamp, and that open needs no lookup.
struct KeptFile {
    std::string host;
    int fd = -1;
    unsigned changes = 0;
    bool read_only = false;  // as made (the umask may leave no write bit)
};
static KeptFile kept_file;

static void drop_kept_file() {
    if (kept_file.fd >= 0) close(kept_file.fd);
    kept_file = KeptFile();
}

static void note_removed(const std::string& host) {
    if (host == kept_file.host) drop_kept_file();
    memo.missing.clear();
    memo.changes++;
    if (host == memo.plain_file) memo.plain_file.clear();
    std::string dir, name;
    split_host_path(host, dir, name);
    std::string key = kept_folder(dir, false);
    if (!key.empty()) folded_names.erase(name_key(key, name, true));
}

// The position after the folder part of a DOS name (its last separator, or
// the drive), 0 when it has none.
static size_t folder_end(const char* dos_path) {
    size_t end = dos_path[0] && dos_path[1] == ':' ? 2 : 0;
    for (size_t i = end; dos_path[i]; i++)
        if (is_separator(dos_path[i])) end = i;
    return end;
}

// What mapping learnt of the last component on the way, so that callers
// need not ask the system again: it is not there (and whether its folder is
// known to be one), or the type lstat gave it (0 when not looked at).
struct PathFacts {
    bool missing = false;
    bool missing_in_folder = false;
    mode_t mode = 0;
    struct stat st;  // lstat's answer, when mode is not 0
};

// The last name mapped to something found, while the run has changed
// nothing: an entry's name is mapped for its stamp and again for its
// attributes.
struct NameMemo {
    std::string dos, host;
    PathFacts facts;
    unsigned changes = 0;
};
static NameMemo last_name;

static void remember_name(const char* dos_path, const std::string& host, const struct stat& st) {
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
static void remember_whole_folder(const char* dos_path, const std::string& host) {
    size_t n = strlen(dos_path);
    if (!memo.on || n == 0 || is_separator(dos_path[n - 1]) || dos_path[n - 1] == ':' || host.size() >= PATH_MAX)
        return;
    std::string key(dos_path, n);
    key += '\\';
    remember_folder(key.c_str(), key.size(), host);
}

static int map_path(const char* dos_path, std::string& out, PathFacts* facts = nullptr) {
    PathFacts ignored;
    PathFacts& f = facts ? *facts : ignored;
    if (memo.on && dos_path && !last_name.dos.empty() && last_name.changes == memo.changes &&
        last_name.dos == dos_path) {
        out = last_name.host;
        f = last_name.facts;
        return 0;
    }
    int e = map_path_anew(dos_path, out, f);
    if (e == 0 && f.mode != 0) remember_name(dos_path, out, f.st);
    return e;
}

static int map_path_anew(const char* dos_path, std::string& out, PathFacts& f) {
    f = PathFacts();
    if (!dos_path || !*dos_path) return 3;
    const char* p = dos_path;
    if (p[0] && p[1] == ':') {
        if (vaveza::dos_lower(p[0]) != 'c') return 15;
        p += 2;
    }
    // During a run a folder mapped lately is taken as it was found, so each
    // name costs one lookup of its own last component.
    size_t folder = folder_end(dos_path);
    // Kept with its separator: "C:\" is the root, "C:" the current directory.
    size_t key_length = folder + (is_separator(dos_path[folder]) ? 1 : 0);
    const FolderMemo* known = nullptr;
    if (memo.on && folder > 0)
        for (const FolderMemo& m : memo.folders)
            if (!m.host.empty() && same_folder_key(m.dos, dos_path, key_length)) known = &m;
    bool remembered = known != nullptr;
    if (remembered) {
        out = known->host;
        p = dos_path + folder;
    } else {
        out.assign(is_separator(*p) ? std::string(1, '/') : host_cwd());
        if (out.empty()) return 3;
    }
    bool all_found = true;  // every component of the folder part exists
    while (*p) {
        while (is_separator(*p)) p++;
        if (!*p) break;
        if (!remembered && memo.on && folder > 0 && size_t(p - dos_path) > folder && all_found &&
            out.size() < PATH_MAX) {
            remember_folder(dos_path, key_length, out);
        }
        const char* start = p;
        while (*p && !is_separator(*p)) p++;
        std::string comp(start, size_t(p - start));
        std::string dir = out;
        if (out.back() != '/') out += '/';
        f = PathFacts();
        if (comp == "." || comp == "..") {
            out += comp;
            continue;
        }
        struct stat st;
        std::string exact = out + comp;
        if (memo.on && exact == memo.missing) {
            all_found = false;
            f.missing = true;
            f.missing_in_folder = memo.missing_in_folder;
            out = exact;
        } else if (Place pl; place_of(exact, pl) && stat_at(pl, st) == 0) {
            out = exact;
            f.mode = st.st_mode;
            f.st = st;
        } else {
            std::string found = find_folded(dir, comp);
            if (found == comp) {
                all_found = false;
                f.missing = true;
                // A kept listing is only ever one of a folder.
                f.missing_in_folder = listings_kept && !folder_key(dir).empty();
                if (memo.on) {
                    memo.missing = exact;
                    memo.missing_in_folder = f.missing_in_folder;
                }
            }
            out += found;
        }
    }
    if (out.size() >= PATH_MAX) return 3;
    if (all_found && S_ISDIR(f.mode)) remember_whole_folder(dos_path, out);
    return 0;
}

int dos_map_path(const char* dos_path, char* host_path, size_t host_size) {
    std::string out;
    int e = map_path(dos_path, out);
    if (e) return e;
    if (out.size() + 1 > host_size) return 3;
    memcpy(host_path, out.c_str(), out.size() + 1);
    return 0;
}

// The target folder of the run: names below it are walked under its rules
// from now on. Taken anew when the folder changes or was not there yet.
static void confine_to(const std::string& base_host) {
    std::string base = base_host;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    if (!confinement.base.empty() && confinement.base == base) return;
    confinement = Confinement();
    // Folders opened before were walked under other rules.
    open_folders.clear();
    char* resolved = realpath(base.c_str(), nullptr);
    if (!resolved) return;  // no folder yet: everything below it is made fresh
    std::string real = resolved;
    free(resolved);
    Folder f = open_folder(base);
    if (!f) return;
    struct stat st;
    // The real path must still name the folder just opened.
    if (stat(real.c_str(), &st) != 0 || st.st_dev != f->dev || st.st_ino != f->ino) return;
    confinement.real = real;
    confinement.folder = f;
    if (memo.on) confinement.base = base;
}

bool dos_path_leaves_through_link(const char* directory, const char* path) {
    std::string base_host, host;
    if (directory && *directory) {
        if (map_path(directory, base_host) != 0) return false;
    } else {
        base_host = host_cwd();
    }
    while (base_host.size() > 1 && base_host.back() == '/') base_host.pop_back();
    confine_to(base_host);
    // A name that does not map fails later at its open; nothing is written.
    PathFacts facts;
    if (map_path(path, host, &facts) != 0) return false;
    if (host.compare(0, base_host.size(), base_host) != 0) return true;
    if (!confinement.folder) return false;
    // Outside a run nothing is kept confined; the walk is judged all the same.
    bool kept = !confinement.base.empty();
    if (!kept) confinement.base = base_host;
    Place pl;
    bool reached = place_of(host, pl, true);
    if (!kept) confinement.base.clear();
    // A folder missing on the way is made fresh.
    return !reached && pl.refused;
}

bool dos_name_is_special(const char*) { return false; }

static std::string dos_form_of(const std::string& host_path) {
    std::string p = host_path;
    if (p.empty() || p[0] != '/') p = host_cwd() + "/" + p;
    p = std::filesystem::path(p).lexically_normal().string();
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    std::string d = "C:";
    for (char c : p) d += (c == '/') ? '\\' : c;
    return d;
}

void dos_path_from_host(const char* host_path, char* dos_path, size_t dos_size) {
    if (dos_size == 0) return;
    std::string d = dos_form_of(host_path ? host_path : "");
    snprintf(dos_path, dos_size, "%s", d.c_str());
}

// ---- errors ------------------------------------------------------------------

static bool parent_is_directory(const std::string& host) {
    std::string dir, name;
    split_host_path(host, dir, name);
    return open_folder(dir) != nullptr;
}

// The DOS error for a failed host call on host: a missing file is 2 when its
// directory exists and 3 when the path to it does not.
static int dos_error_of(int e, const std::string& host) {
    switch (e) {
    case ENOENT: return parent_is_directory(host) ? 2 : 3;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP: return 3;
    case EMFILE:
    case ENFILE: return 4;
    case EBADF: return 6;
    case EEXIST: return 80;
    default: return 5;
    }
}

// ---- attributes and stamps ------------------------------------------------------

static bool read_only_file(const struct stat& st) { return !S_ISDIR(st.st_mode) && (st.st_mode & 0222) == 0; }

// The DOS error for a place that could not be reached.
static int place_error(const Place& pl, const std::string& host) {
    return pl.refused ? 5 : dos_error_of(errno, host);
}

// Where host is, a link followed, and what stat says of it: lstat's earlier
// answer where there is one and it is no link. 0, or the DOS error.
static int stat_of(const std::string& host, const struct stat* known, Place& pl, struct stat& st) {
    bool link = !known || S_ISLNK(known->st_mode);
    if (!place_of(host, pl, link)) return place_error(pl, host);
    if (!link) {
        st = *known;
        return 0;
    }
    if (stat_at(pl, st) != 0) return dos_error_of(errno, host);
    // A link left as it is leads nowhere.
    return S_ISLNK(st.st_mode) ? 2 : 0;
}

// known: what lstat said of host, when it was asked already (nullptr or a
// link: ask stat now).
static int get_attributes(const std::string& host, uint16_t& attributes, const struct stat* known = nullptr) {
    struct stat st;
    Place pl;
    if (int error = stat_of(host, known, pl, st)) return error;
    bool dir = S_ISDIR(st.st_mode);
    uint8_t kept = 0;
    bool have = lgetxattr(path_in(pl.folder, pl.leaf, host).c_str(), ATTRIBUTE_XATTR, &kept, 1) == 1;
    attributes = dir ? 0x10 : 0;
    if (have)
        attributes |= kept & (dir ? 0x27 : 0x26);
    else if (!dir)
        attributes |= 0x20;
    if (read_only_file(st)) attributes |= 0x01;
    return 0;
}

// A mode set on a name in a folder, never through a link.
static int change_mode(const Place& pl, mode_t mode) {
    if (fchmodat(pl.folder->fd, pl.leaf.c_str(), mode, AT_SYMLINK_NOFOLLOW) == 0) return 0;
    if (errno != ENOTSUP && errno != EOPNOTSUPP) return -1;
    // Without the means to refuse a link: a link is no file of ours.
    struct stat st;
    if (stat_at(pl, st) != 0 || S_ISLNK(st.st_mode)) return -1;
    return fchmodat(pl.folder->fd, pl.leaf.c_str(), mode, 0);
}

static int set_attributes(const std::string& host, uint16_t attributes, const struct stat* known = nullptr) {
    struct stat st;
    Place pl;
    if (int error = stat_of(host, known, pl, st)) return error;
    bool dir = S_ISDIR(st.st_mode);
    if (!dir) {
        mode_t mode = st.st_mode & 07777;
        if (attributes & 0x01) {
            mode &= mode_t(~0222);
        } else if ((mode & 0222) == 0) {
            // Write permission back for the owner, and for group and others
            // where they may read and the umask allows it.
            mode_t mask = umask(0);
            umask(mask);
            mode |= S_IWUSR | (((mode & 0044) >> 1) & ~mask);
        }
        if (mode != (st.st_mode & 07777)) {
            memo.changes++;
            if (change_mode(pl, mode) != 0) return dos_error_of(errno, host);
        }
    }
    if (dir) forget_folder_attributes();
    uint8_t kept = uint8_t(attributes & (dir ? 0x27 : 0x26));
    uint8_t old = 0;
    // A file of the run's own, still the one lstat found just now, has
    // nothing kept yet.
    bool fresh = memo.on && known && S_ISREG(st.st_mode) && st.st_nlink == 1 && host == memo.plain_file;
    std::string at = path_in(pl.folder, pl.leaf, host);
    bool have = !fresh && lgetxattr(at.c_str(), ATTRIBUTE_XATTR, &old, 1) == 1;
    uint8_t plain = dir ? 0 : 0x20;
    // A host that cannot keep the bits reports the plain ones; that is no error.
    if (have ? old != kept : kept != plain) {
        memo.changes++;
        if (host == memo.plain_file) memo.plain_file.clear();
        lsetxattr(at.c_str(), ATTRIBUTE_XATTR, &kept, 1, 0);
    }
    return 0;
}

// ---- names ------------------------------------------------------------------------

int host_name_error(const char* name) {
    std::string host;
    return map_path(name, host);
}

int host_make_directory(const char* name) {
    std::string host;
    if (int e = map_path(name, host)) return e;
    if (dos_name_refused(name)) return 5;
    Place pl;
    if (!place_of(host, pl)) return place_error(pl, host);
    if (mkdirat(pl.folder->fd, pl.leaf.c_str(), 0777) != 0) {
        int e = errno;
        return e == EEXIST ? 5 : dos_error_of(e, host);
    }
    note_created(host);
    remember_whole_folder(name, host);
    return 0;
}

int host_delete_file(const char* name) {
    std::string host;
    if (int e = map_path(name, host)) return e;
    struct stat st;
    Place pl;
    if (!place_of(host, pl)) return place_error(pl, host);
    if (stat_at(pl, st) != 0) return dos_error_of(errno, host);
    // DOS deletes neither directories nor read-only files, and a device
    // (a FIFO, a socket, a device node) is no file of ours to delete.
    if (S_ISDIR(st.st_mode) || (!S_ISLNK(st.st_mode) && (!S_ISREG(st.st_mode) || read_only_file(st)))) return 5;
    if (unlinkat(pl.folder->fd, pl.leaf.c_str(), 0) != 0) return dos_error_of(errno, host);
    note_removed(host);
    return 0;
}

// The file a rename replaces passes on what the new one does not set: its
// permission bits, its kept DOS attributes and, when we may, its owner and
// group. True when something was passed on.
static bool pass_on_file_state(const Place& replaced, const std::string& replaced_host, const struct stat& old_st,
                               const Place& new_file, const std::string& new_host) {
    bool changed = false;
    struct stat st;
    if (stat_at(new_file, st) != 0) return false;
    // Owner first: a change of owner clears the set-id bits.
    if (geteuid() == 0 && (st.st_uid != old_st.st_uid || st.st_gid != old_st.st_gid))
        changed |= fchownat(new_file.folder->fd, new_file.leaf.c_str(), old_st.st_uid, old_st.st_gid,
                            AT_SYMLINK_NOFOLLOW) == 0;
    if ((st.st_mode & 07777) != (old_st.st_mode & 07777) || changed)
        changed |= change_mode(new_file, old_st.st_mode & 07777) == 0;
    uint8_t kept = 0;
    if (lgetxattr(path_in(replaced.folder, replaced.leaf, replaced_host).c_str(), ATTRIBUTE_XATTR, &kept, 1) == 1)
        changed |= lsetxattr(path_in(new_file.folder, new_file.leaf, new_host).c_str(), ATTRIBUTE_XATTR, &kept, 1, 0) == 0;
    if (changed) memo.changes++;
    return changed;
}

int host_rename_file(const char* old_name, const char* new_name) {
    std::string from, to;
    if (int e = map_path(old_name, from)) return e;
    if (int e = map_path(new_name, to)) return e;
    struct stat st;
    Place old_place, new_place;
    if (!place_of(from, old_place)) return place_error(old_place, from);
    if (!place_of(to, new_place)) return place_error(new_place, to);
    if (stat_at(old_place, st) != 0) return dos_error_of(errno, from);
    if (!S_ISREG(st.st_mode)) return 5;
    bool passed_on = false;
    if (stat_at(new_place, st) == 0) {
        // Only a plain, writable file is replaced; a directory, a device or a
        // read-only file in the way stays as it is.
        if (S_ISDIR(st.st_mode) || (!S_ISLNK(st.st_mode) && (!S_ISREG(st.st_mode) || read_only_file(st)))) return 5;
        if (S_ISREG(st.st_mode)) passed_on = pass_on_file_state(new_place, to, st, old_place, from);
    } else if (dos_name_refused(new_name)) {
        return 5;
    }
    if (renameat(old_place.folder->fd, old_place.leaf.c_str(), new_place.folder->fd, new_place.leaf.c_str()) != 0)
        return errno == EXDEV ? 17 : dos_error_of(errno, to);
    // What the new file took over is no longer the plain state of a new file.
    bool plain = from == memo.plain_file && !passed_on;
    bool follow = kept_file.fd >= 0 && from == kept_file.host;
    if (follow) kept_file.host.clear();
    note_removed(from);
    note_removed(to);  // what it replaced
    note_created(to);
    if (plain) memo.plain_file = to;
    if (follow) {
        kept_file.host = to;
        kept_file.changes = memo.changes;
    }
    return 0;
}

// A folder's attributes asked for now, as the next step of the walk.
static void note_walk(const char* name, uint16_t attributes) {
    memo.walk.resize(memo.walk_next);
    memo.walk.emplace_back(name, attributes);
    memo.walk_next = memo.walk.size();
}

int host_get_attributes(const char* name, uint16_t& attributes) {
    if (memo.on) {
        auto& walk = memo.walk;
        if (memo.walk_next < walk.size() && walk[memo.walk_next].first == name) {
            attributes = walk[memo.walk_next++].second;
            return 0;
        }
        if (!walk.empty() && walk[0].first == name) {
            memo.walk_next = 1;
            attributes = walk[0].second;
            return 0;
        }
        auto it = memo.folder_attributes.find(name);
        if (it != memo.folder_attributes.end()) {
            attributes = it->second;
            note_walk(name, attributes);
            return 0;
        }
    }
    std::string host;
    PathFacts facts;
    if (int e = map_path(name, host, &facts)) return e;
    if (facts.missing_in_folder) return 2;
    int e = get_attributes(host, attributes, facts.mode ? &facts.st : nullptr);
    if (e == 0 && memo.on && S_ISDIR(facts.mode)) {
        if (memo.folder_attributes.size() >= 4096) memo.folder_attributes.clear();
        memo.folder_attributes[name] = attributes;
        note_walk(name, attributes);
    }
    return e;
}

int host_set_attributes(const char* name, uint16_t attributes) {
    std::string host;
    PathFacts facts;
    if (int e = map_path(name, host, &facts)) return e;
    return set_attributes(host, attributes, facts.mode ? &facts.st : nullptr);
}

int host_change_directory(const char* name) {
    std::string host;
    if (int e = map_path(name, host)) return e;
    if (chdir(host.c_str()) != 0) return errno == EACCES ? 5 : 3;
    forget_current_directory();
    return 0;
}

int host_current_drive() { return 2; }  // C:

int host_current_directory(std::string& path) {
    std::string cwd = host_cwd();
    if (cwd.empty()) return 3;
    path = dos_form_of(cwd).substr(3);  // without "C:\"
    return 0;
}

int host_true_name(const char* name, bool must_exist, std::string& full_name) {
    std::string host;
    if (int e = map_path(name, host)) return e;
    struct stat st;
    Place pl;
    if (must_exist && (!place_of(host, pl) || stat_at(pl, st) != 0)) return place_error(pl, host);
    // Host names serve as their own short alias.
    full_name = dos_form_of(host);
    return 0;
}

int host_volume_root(const char* name) {
    bool root = name && (name[0] == 'C' || name[0] == 'c') && name[1] == ':' &&
                (name[2] == 0 || (is_separator(name[2]) && name[3] == 0));
    if (root) return 0;
    return name && name[0] && name[1] == ':' ? 15 : 3;
}

// ---- handles ------------------------------------------------------------------------

// Opened without waiting (a FIFO would block the open until a reader came);
// only a regular file is kept. Closes fd otherwise.
// O_NONBLOCK means nothing for a regular file, so it may stay on.
static bool regular_file_handle(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return false;
    }
    return true;
}

int host_open_handle(const char* name, int access, uint16_t action, uint16_t attributes, int& handle,
                     uint16_t& action_taken) {
    std::string host;
    if (int e = map_path(name, host)) return e;
    if (access > 2) return 12;
    int flags = (access == 0 ? O_RDONLY : access == 1 ? O_WRONLY : O_RDWR) | O_CLOEXEC;
    struct stat st;
    Place pl;
    if (!place_of(host, pl, true)) return place_error(pl, host);
    bool exists = stat_at(pl, st) == 0;
    if (exists && S_ISLNK(st.st_mode)) return 5;  // leads nowhere: a create would make its target
    if (exists) {
        if (!S_ISREG(st.st_mode)) return 5;
        uint16_t when_present = action & 0x0F;
        if (when_present == 0) return 80;
        if (when_present == 2) {
            flags |= O_TRUNC;
            if (access == 0) flags = (flags & ~O_ACCMODE) | O_WRONLY;
        }
        if ((flags & O_ACCMODE) != O_RDONLY && read_only_file(st)) return 5;
        action_taken = when_present == 2 ? 3 : 1;
    } else {
        if (!(action & 0x10)) return dos_error_of(ENOENT, host);
        if (dos_name_refused(name)) return 5;
        flags |= O_CREAT | O_EXCL;
        action_taken = 2;
    }
    int fd = openat(pl.folder->fd, pl.leaf.c_str(), flags | O_NONBLOCK | O_NOFOLLOW, 0666);
    if (fd < 0) return dos_error_of(errno, host);
    if (!regular_file_handle(fd)) return 5;
    if (action_taken == 2) {
        note_created(host);
        memo.plain_file = host;
        if ((attributes & 0x27) != 0x20) set_attributes(host, attributes & 0x27);
    }
    handle = fd;
    return 0;
}

int host_close_handle(int handle) { return close(handle) != 0 ? 6 : 0; }

int host_device_information(int handle, uint16_t& info) {
    int fd = handle;
    struct stat st;
    if (fstat(fd, &st) != 0) return 6;
    if (isatty(fd)) {
        info = 0xD3;  // console: standard input and output, special, device
        struct termios t;
        if (tcgetattr(fd, &t) == 0 && !(t.c_lflag & ICANON)) info |= 0x20;
    } else if (S_ISCHR(st.st_mode)) {
        struct stat null_st;
        bool null_device = stat("/dev/null", &null_st) == 0 && null_st.st_rdev == st.st_rdev;
        info = null_device ? 0xC4 : 0xC0;
    } else {
        info = 0x02;  // a file on drive C:
    }
    return 0;
}

int host_file_time(int handle, int64_t& unix_time) {
    struct stat st;
    if (fstat(handle, &st) != 0) return 6;
    unix_time = int64_t(st.st_mtime);
    return 0;
}

int host_set_file_time(int handle, int64_t unix_time) {
    // A device has no time of its own; the host's node (/dev/null, a
    // terminal) is left as it is.
    struct stat st;
    if (fstat(handle, &st) != 0) return 6;
    if (S_ISCHR(st.st_mode)) return 0;
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = time_t(unix_time);
    times[1].tv_nsec = 0;
    if (futimens(handle, times) != 0) return errno == EBADF ? 6 : 5;
    return 0;
}

// ---- streams -----------------------------------------------------------------

static int console_fd = -1;

void host_keep_console() {
    static bool kept = false;
    if (kept) return;
    kept = true;
    console_fd = fcntl(1, F_DUPFD_CLOEXEC, 10);
}

// Text-mode output streams: each line feed goes out as CR LF.
struct TextStream {
    int fd;
    FILE* stream;
};
static std::vector<TextStream*> text_streams;

static bool write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= size_t(w);
    }
    return true;
}

static ssize_t text_read(void* cookie, char* buf, size_t size) {
    TextStream* t = static_cast<TextStream*>(cookie);
    ssize_t got;
    do got = read(t->fd, buf, size);
    while (got < 0 && errno == EINTR);
    return got;
}

static ssize_t text_write(void* cookie, const char* buf, size_t size) {
    TextStream* t = static_cast<TextStream*>(cookie);
    char out[8192];
    size_t used = 0;
    for (size_t i = 0; i < size; i++) {
        if (used + 2 > sizeof out) {
            if (!write_all(t->fd, out, used)) return 0;
            used = 0;
        }
        if (buf[i] == '\n') out[used++] = '\r';
        out[used++] = buf[i];
    }
    if (!write_all(t->fd, out, used)) return 0;
    return ssize_t(size);
}

static int text_seek(void* cookie, off64_t* offset, int whence) {
    TextStream* t = static_cast<TextStream*>(cookie);
    off_t r = lseek(t->fd, off_t(*offset), whence);
    if (r < 0) return -1;
    *offset = r;
    return 0;
}

static int text_close(void* cookie) {
    TextStream* t = static_cast<TextStream*>(cookie);
    for (size_t i = 0; i < text_streams.size(); i++)
        if (text_streams[i] == t) {
            text_streams.erase(text_streams.begin() + long(i));
            break;
        }
    int r = close(t->fd);
    delete t;
    return r;
}

static FILE* text_stream_on(int fd, const std::string& mode) {
    TextStream* t = new TextStream{fd, nullptr};
    cookie_io_functions_t io{text_read, text_write, text_seek, text_close};
    t->stream = fopencookie(t, mode.c_str(), io);
    if (!t->stream) {
        close(fd);
        delete t;
        return nullptr;
    }
    text_streams.push_back(t);
    return t->stream;
}

int dos_file_handle(FILE* f) {
    if (!f) return -1;
    for (TextStream* t : text_streams)
        if (t->stream == f) return t->fd;
    return fileno(f);
}

FILE* host_open_null(const std::string& mode) { return fopen("/dev/null", (mode + "e").c_str()); }

FILE* host_open_console(const std::string& mode) {
    host_keep_console();
    if (console_fd < 0) return nullptr;
    int fd = fcntl(console_fd, F_DUPFD_CLOEXEC, 3);
    FILE* f = fd < 0 ? nullptr : fdopen(fd, mode.c_str());
    if (!f && fd >= 0) close(fd);
    return f;
}

FILE* host_open_stream(const char* name, const std::string& mode_given, bool text, bool writing) {
    // 'x': only a new file, never one already there (for the C library too).
    std::string mode = mode_given;
    bool exclusive = false;
    for (size_t x; (x = mode.find('x')) != std::string::npos;) {
        mode.erase(x, 1);
        exclusive = true;
    }
    std::string host;
    PathFacts facts;
    if (map_path(name, host, &facts) != 0) {
        errno = ENOENT;
        return nullptr;
    }
    bool plus = mode.find('+') != std::string::npos;
    int flags = O_CLOEXEC | O_NONBLOCK | (plus ? O_RDWR : mode[0] == 'r' ? O_RDONLY : O_WRONLY);
    if (mode[0] == 'a') flags |= O_APPEND;
    int fd = -1;
    if (memo.on && kept_file.fd >= 0 && kept_file.host == host && kept_file.changes == memo.changes &&
        (mode == "rb" || mode == "rb+") && !(writing && kept_file.read_only)) {
        // Our own plain file, as a fresh open would find it: at its start.
        fd = kept_file.fd;
        kept_file = KeptFile();
        if (lseek(fd, 0, SEEK_SET) != 0) {
            close(fd);
            fd = -1;
        }
    }
    Place pl;
    bool link = S_ISLNK(facts.mode) || facts.mode == 0;
    if (fd < 0 && !place_of(host, pl, !facts.missing && link)) {
        errno = pl.refused ? EACCES : ENOENT;
        return nullptr;
    }
    if (fd < 0 && !facts.missing) {
        // Nothing but a plain file is opened, not even for a moment: opening
        // a device node can do something by itself.
        struct stat st;
        if (link) {
            if (stat_at(pl, st) == 0) facts.mode = st.st_mode;
            // Left as it is: it leads nowhere.
            if (S_ISLNK(facts.mode)) {
                errno = mode[0] == 'r' ? ENOENT : EACCES;
                return nullptr;
            }
        }
        if (facts.mode != 0 && !S_ISREG(facts.mode)) {
            errno = EACCES;
            return nullptr;
        }
        if (exclusive && facts.mode != 0) {
            errno = EEXIST;
            return nullptr;
        }
        // Not truncated yet: a read-only file must stay whole.
        fd = openat(pl.folder->fd, pl.leaf.c_str(), flags | O_NOFOLLOW);
        if (fd < 0 && errno != ENOENT) {
            if (errno == EISDIR || errno == ENXIO || errno == ELOOP) errno = EACCES;
            return nullptr;
        }
        if (fd >= 0) {
            if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (writing && read_only_file(st)) || exclusive) {
                close(fd);
                errno = exclusive ? EEXIST : EACCES;
                return nullptr;
            }
            if (!link) remember_name(name, host, st);
            if (mode[0] == 'w' && ftruncate(fd, 0) != 0) {
                int e = errno;
                close(fd);
                errno = e;
                return nullptr;
            }
        }
    }
    if (fd < 0) {
        if (mode[0] == 'r') {
            errno = ENOENT;
            return nullptr;
        }
        if (dos_name_refused(name)) {
            errno = EACCES;
            return nullptr;
        }
        // Made by this open, so a clean-up may remove it. Opened for reading
        // too, for the second descriptor kept of it.
        if (memo.on) flags = (flags & ~O_ACCMODE) | O_RDWR;
        fd = openat(pl.folder->fd, pl.leaf.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
        if (fd < 0) return nullptr;
        note_created(host);
        memo.plain_file = host;
        struct stat st;
        bool known = fstat(fd, &st) == 0;
        if (known) remember_name(name, host, st);
        if (memo.on && known) {
            drop_kept_file();
            kept_file.fd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
            kept_file.read_only = read_only_file(st);
            if (kept_file.fd >= 0) {
                kept_file.host = host;
                kept_file.changes = memo.changes;
            }
        }
    }
    if (text && writing) return text_stream_on(fd, mode);  // closes fd when it fails
    FILE* f = fdopen(fd, mode.c_str());
    if (!f) {
        int e = errno;
        close(fd);
        errno = e;
    }
    return f;
}

bool host_stdout_to_null() {
    int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int r = dup2(fd, 1);
    close(fd);
    return r >= 0;
}

bool host_stdout_to_console() { return console_fd >= 0 && dup2(console_fd, 1) >= 0; }

bool host_stdout_unwatched() {
    struct stat st, null_st;
    if (fstat(1, &st) != 0) return false;
    if (S_ISREG(st.st_mode)) return true;
    return S_ISCHR(st.st_mode) && stat("/dev/null", &null_st) == 0 && null_st.st_rdev == st.st_rdev;
}

// ---- start-up and clock ------------------------------------------------------------

void host_start_run() {
    // A closed standard descriptor would be the number the next open gets:
    // the archive or an output file would then receive the messages. Each
    // closed one is taken by the null device before anything is opened.
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int null_fd = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null_fd >= 0 && null_fd != fd) {
            dup2(null_fd, fd);
            close(null_fd);
        }
    }
    // Past a file-size limit (ulimit -f) a write fails with EFBIG, which the
    // module reports as a full disk and cleans up after; the default action
    // would end the process on the spot and leave the partial file behind.
    signal(SIGXFSZ, SIG_IGN);
    folded_names.clear();
    listings_kept = true;
    memo = RunMemo();
    last_name = NameMemo();
    drop_kept_file();
    open_folders.clear();
    confinement = Confinement();
    memo.on = true;
}

std::string host_executable_path() {
    char path[PATH_MAX + 1];
    ssize_t n = readlink("/proc/self/exe", path, PATH_MAX);
    if (n <= 0) return std::string();
    return std::string(path, size_t(n));
}

const char* const* host_environment() { return environ; }

uint64_t host_monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

void host_nap(uint64_t ns) {
    timespec nap{time_t(ns / 1000000000u), long(ns % 1000000000u)};
    nanosleep(&nap, nullptr);
}

// ---- break ----------------------------------------------------------------------------

static void on_break_signal(int) { dos_note_break(); }

void host_catch_breaks() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_break_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no restart: a console read comes back to check the flag
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // A closed terminal or a reader of the output that went away ends the run
    // like a break, through the clean-up, rather than killing it mid-file.
    sigaction(SIGHUP, &sa, nullptr);
    sigaction(SIGPIPE, &sa, nullptr);
}

void host_default_breaks() {
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    // Output to a closed pipe still must not end the process before the
    // clean-up has run; the write just fails.
    signal(SIGPIPE, SIG_IGN);
}

// ---- programs -------------------------------------------------------------------------

// Starts argv[0] (path search when it has no '/') and waits for it. A failed
// exec is reported back through a close-on-exec pipe, so it gives -1 rather
// than a made-up status.
static int spawn_and_wait(const char* file, char* const* argv) {
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0) return -1;
    pid_t pid = fork();
    if (pid < 0) {
        close(pipefd[0]);
        close(pipefd[1]);
        return -1;
    }
    if (pid == 0) {
        close(pipefd[0]);
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        execvp(file, argv);
        int e = errno;
        ssize_t ignored = write(pipefd[1], &e, sizeof e);
        (void)ignored;
        _exit(127);
    }
    close(pipefd[1]);
    int exec_errno = 0;
    ssize_t got;
    do got = read(pipefd[0], &exec_errno, sizeof exec_errno);
    while (got < 0 && errno == EINTR);
    close(pipefd[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (got == sizeof exec_errno) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return -1;
}

int host_run_command(const char* command) {
    const char* argv[] = {"sh", "-c", command, nullptr};
    return spawn_and_wait("/bin/sh", const_cast<char* const*>(argv));
}

int host_run_program(const char* const* argv) { return spawn_and_wait(argv[0], const_cast<char* const*>(argv)); }

// ---- console input and time -------------------------------------------------------------

int host_console_read() {
    errno = 0;
    int c = getc(stdin);
    if (c == EOF && ferror(stdin) && errno == EINTR) {
        clearerr(stdin);
        return HOST_INTERRUPTED;
    }
    return c;
}

bool host_local_time(int64_t unix_time, struct tm* out) {
    static bool zone_read = false;
    if (!zone_read) {
        tzset();
        zone_read = true;
    }
    time_t t = time_t(unix_time);
    if (int64_t(t) != unix_time) return false;
    return localtime_r(&t, out) != nullptr;
}

bool host_utc_time(int64_t unix_time, struct tm* out) {
    time_t t = time_t(unix_time);
    if (int64_t(t) != unix_time) return false;
    return gmtime_r(&t, out) != nullptr;
}

// mktime reads the zone file's status at every call. The entries of an
// archive often share a minute: the conversion of a minute's first second is
// kept, and a second of it is that plus the seconds where the local time
// shows no change of offset in between (localtime_r reads the zone once);
// anything else goes to mktime.
namespace {
struct MinuteMemo {
    int year = 0, mon = 0, mday = 0, hour = 0, min = 0;
    int64_t start = 0;
    long offset = 0;
    bool kept = false;
};
constexpr unsigned MINUTE_MEMOS = 8;
MinuteMemo minutes[MINUTE_MEMOS];
unsigned next_minute = 0;
std::string minutes_zone;

bool same_minute(const MinuteMemo& m, const struct tm& tm) {
    return m.kept && m.min == tm.tm_min && m.hour == tm.tm_hour && m.mday == tm.tm_mday && m.mon == tm.tm_mon &&
           m.year == tm.tm_year;
}

bool shows(time_t t, const struct tm& in, long offset, struct tm& out) {
    return localtime_r(&t, &out) && out.tm_gmtoff == offset && out.tm_sec == in.tm_sec && out.tm_min == in.tm_min &&
           out.tm_hour == in.tm_hour && out.tm_mday == in.tm_mday && out.tm_mon == in.tm_mon &&
           out.tm_year == in.tm_year;
}
}  // namespace

int64_t host_make_local_time(struct tm* tm) {
    const char* tz = getenv("TZ");
    std::string zone = tz ? std::string(1, '=') + tz : std::string();
    if (zone != minutes_zone) {
        for (MinuteMemo& m : minutes) m.kept = false;
        minutes_zone = zone;
    }
    struct tm in = *tm, out;
    bool plain = in.tm_isdst < 0 && in.tm_sec >= 0 && in.tm_sec < 60;
    if (plain)
        for (const MinuteMemo& m : minutes)
            if (same_minute(m, in)) {
                time_t t = time_t(m.start + in.tm_sec);
                if (!shows(t, in, m.offset, out)) break;
                *tm = out;
                return int64_t(t);
            }
    time_t t = mktime(tm);
    if (t == time_t(-1) || !plain) return int64_t(t);
    struct tm first = in;
    first.tm_sec = 0;
    if (shows(t - in.tm_sec, first, tm->tm_gmtoff, out)) {
        MinuteMemo& m = minutes[next_minute++ % MINUTE_MEMOS];
        m.year = in.tm_year;
        m.mon = in.tm_mon;
        m.mday = in.tm_mday;
        m.hour = in.tm_hour;
        m.min = in.tm_min;
        m.start = int64_t(t) - in.tm_sec;
        m.offset = tm->tm_gmtoff;
        m.kept = true;
    }
    return int64_t(t);
}
