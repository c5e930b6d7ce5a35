// The POSIX host's folders, held by descriptor.
//
// Every name is reached from descriptors of its folders, each opened from
// the one above it without following a link, and every file operation is
// made relative to the folder's descriptor. Below the target folder of a run
// (the one asked about in host_path_leaves_through_link) a link is followed
// only when it leads to a place inside it, and then by walking that place
// from the target's own descriptor: a link swapped in during the run cannot
// redirect a write, since what was checked is what is written to. During a
// run the folders in use stay open, so an entry costs the same at any depth.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <unordered_map>

#include "platform/host_posix.h"

namespace posix_host {

FolderHandle::~FolderHandle() {
    if (fd >= 0) close(fd);
}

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
std::string path_in(const Folder& f, const std::string& leaf, const std::string& host) {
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

// The last folder a walk found missing, while the run has changed nothing
// since: the checks before the first file of a new folder ask for it (and
// for the folders below it) several times, and the system was asked once.
static std::string missing_folder;
static unsigned missing_folder_changes = 0;

static bool known_missing(const std::string& dir) {
    const std::string& m = missing_folder;
    return memo.on && !m.empty() && missing_folder_changes == memo.changes && dir.compare(0, m.size(), m) == 0 &&
           (dir.size() == m.size() || dir[m.size()] == '/');
}

static void keep_folder(const std::string& dir, const Folder& f) {
    if (!memo.on) return;
    if (open_folders.size() >= open_folders_kept()) open_folders.clear();
    open_folders[dir] = f;
}

// The open folder of host path dir (absolute); null with errno set when it
// cannot be reached, and refused set when a link on the way leads out of the
// target or was swapped in.
Folder open_folder(const std::string& dir, bool* refused_out) {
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
        if (known_missing(dir)) {
            errno = ENOENT;
            return nullptr;
        }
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
            if (!f) {
                if (memo.on && errno == ENOENT && !refused) {
                    missing_folder = here;
                    missing_folder_changes = memo.changes;
                }
                return nullptr;
            }
            keep_folder(here, f);
        }
        p = end + 1;
    }
    return f;
}

// The place of host; with follow, a link there is followed (inside the
// target only, see above; elsewhere as the system would; a link that leads
// nowhere stays as it is). False with errno set when its folder cannot be
// reached.
// The place a link at pl (host path host) leads to, below the target: only a
// place inside it, walked from the target's own descriptor; a link to the
// target folder itself is taken as it stands (a folder).
static bool follow_inside_target(const std::string& host, Place& pl) {
    std::string target = link_target(pl.folder, pl.leaf, host);
    if (!target.empty() && target == confinement.real) {
        pl.folder = confinement.folder;
        pl.leaf.assign(1, '.');
        return true;
    }
    if (target.empty() || !inside_real_base(target)) {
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

// Asked several times for every entry: the folder part of a place goes to a
// buffer that keeps its room (nothing below calls back here), the name
// straight to the place.
static std::string place_dir;

bool place_of(const std::string& host, Place& pl, bool follow) {
    std::string& dir = place_dir;
    pl = Place();
    split_host_path(host, dir, pl.leaf);
    pl.folder = open_folder(dir, &pl.refused);
    if (!pl.folder) return false;
    if (pl.leaf.empty()) pl.leaf.assign(1, '.');
    struct stat st;
    if (!follow || fstatat(pl.folder->fd, pl.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode))
        return true;
    if (below_base(host)) return follow_inside_target(host, pl);
    // Elsewhere as the system would; a link that leads nowhere stays as it is.
    std::string target = link_target(pl.folder, pl.leaf, host);
    if (target.empty()) return true;
    std::string real_dir, real_name;
    split_host_path(target, real_dir, real_name);
    pl.folder = open_folder(real_dir, &pl.refused);
    pl.leaf = real_name.empty() ? "." : real_name;
    return pl.folder != nullptr;
}

int stat_at(const Place& pl, struct stat& st) {
    return fstatat(pl.folder->fd, pl.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW);
}

void forget_missing_folder() { missing_folder.clear(); }

void forget_open_folders() {
    open_folders.clear();
    missing_folder.clear();
    confinement = Confinement();
}

// The target folder of the run: names below it are walked under its rules
// from now on. Taken anew when the folder changes or was not there yet.
void confine_to(const std::string& base_host) {
    size_t n = base_host.size();
    while (n > 1 && base_host[n - 1] == '/') --n;
    // Asked for every entry: the same target costs no copy.
    if (!confinement.base.empty() && confinement.base.compare(0, std::string::npos, base_host, 0, n) == 0) return;
    std::string base = base_host.substr(0, n);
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

bool leaves_confinement(const std::string& base_host, const std::string& host, bool follow) {
    if (!confinement.folder) return false;
    // Outside a run nothing is kept confined; the walk is judged all the same.
    bool kept = !confinement.base.empty();
    if (!kept) confinement.base = base_host;
    Place pl;
    bool reached = place_of(host, pl, follow);
    if (!kept) confinement.base.clear();
    // A folder missing on the way is made fresh.
    return !reached && pl.refused;
}

}  // namespace posix_host
