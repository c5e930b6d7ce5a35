// The POSIX host's files: DOS errors of failed calls, the DOS attributes
// (permission bits and the kept extended attribute) and the name services
// (make, delete, rename, attributes, current directory, full names).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/host.h"
#include "platform/host_posix.h"

namespace posix_host {

// ---- errors ------------------------------------------------------------------

static bool parent_is_directory(const std::string& host) {
    std::string dir, name;
    split_host_path(host, dir, name);
    return open_folder(dir) != nullptr;
}

// The DOS error for a failed host call on host: a missing file is 2 when its
// directory exists and 3 when the path to it does not.
int dos_error_of(int e, const std::string& host) {
    switch (e) {
    case ENOENT: return parent_is_directory(host) ? DOS_FILE_NOT_FOUND : DOS_PATH_NOT_FOUND;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP: return DOS_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE: return DOS_TOO_MANY_OPEN_FILES;
    case EBADF: return DOS_INVALID_HANDLE;
    case EEXIST: return DOS_FILE_EXISTS;
    default: return DOS_ACCESS_DENIED;
    }
}

// ---- attributes and stamps ------------------------------------------------------

int place_error(const Place& pl, const std::string& host) {
    return pl.refused ? DOS_ACCESS_DENIED : dos_error_of(errno, host);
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
    return S_ISLNK(st.st_mode) ? DOS_FILE_NOT_FOUND : 0;
}

// The bits kept in the extended attribute: a file's read-only bit is its
// permission bits, a folder's is kept.
static uint16_t kept_bits(bool dir) { return dir ? DOS_SETTABLE : DOS_SETTABLE & ~DOS_READ_ONLY; }

// known: what lstat said of host, when it was asked already (nullptr or a
// link: ask stat now).
static int get_attributes(const std::string& host, uint16_t& attributes, const struct stat* known = nullptr) {
    struct stat st;
    Place pl;
    if (int error = stat_of(host, known, pl, st)) return error;
    bool dir = S_ISDIR(st.st_mode);
    uint8_t kept = 0;
    bool have = lgetxattr(path_in(pl.folder, pl.leaf, host).c_str(), ATTRIBUTE_XATTR, &kept, 1) == 1;
    attributes = dir ? DOS_DIRECTORY : 0;
    if (have)
        attributes = uint16_t(attributes | (kept & kept_bits(dir)));
    else if (!dir)
        attributes |= DOS_ARCHIVE;
    if (read_only_file(st)) attributes |= DOS_READ_ONLY;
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

// True when attributes are those a file of the run's own has as it was made
// (lstat's answer known, nothing kept beside it): setting them changes
// nothing, so the file need not be reached at all.
static bool as_made(const std::string& host, uint16_t attributes, const struct stat* known) {
    if (!memo.on || !known || !S_ISREG(known->st_mode) || known->st_nlink != 1 || host != memo.plain_file)
        return false;
    if ((attributes & kept_bits(false)) != DOS_ARCHIVE) return false;
    return bool(attributes & DOS_READ_ONLY) == read_only_file(*known);
}

int set_attributes(const std::string& host, uint16_t attributes, const struct stat* known) {
    if (as_made(host, attributes, known)) return 0;
    struct stat st;
    Place pl;
    if (int error = stat_of(host, known, pl, st)) return error;
    bool dir = S_ISDIR(st.st_mode);
    if (!dir) {
        mode_t mode = st.st_mode & 07777;
        if (attributes & DOS_READ_ONLY) {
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
    uint8_t kept = uint8_t(attributes & kept_bits(dir));
    uint8_t old = 0;
    // A file of the run's own, still the one lstat found just now, has
    // nothing kept yet.
    bool fresh = memo.on && known && S_ISREG(st.st_mode) && st.st_nlink == 1 && host == memo.plain_file;
    std::string at = path_in(pl.folder, pl.leaf, host);
    bool have = !fresh && lgetxattr(at.c_str(), ATTRIBUTE_XATTR, &old, 1) == 1;
    uint8_t plain = dir ? 0 : DOS_ARCHIVE;
    // A host that cannot keep the bits reports the plain ones; that is no error.
    if (have ? old != kept : kept != plain) {
        memo.changes++;
        if (host == memo.plain_file) memo.plain_file.clear();
        lsetxattr(at.c_str(), ATTRIBUTE_XATTR, &kept, 1, 0);
    }
    return 0;
}

}  // namespace posix_host

using namespace posix_host;

// ---- names ------------------------------------------------------------------------

int host_name_error(const char* name) {
    std::string host;
    return map_path(name, host);
}

int host_make_directory(const char* name) {
    std::string host;
    if (int e = map_path(name, host)) return e;
    if (host_name_refused(name)) return DOS_ACCESS_DENIED;
    Place pl;
    if (!place_of(host, pl)) return place_error(pl, host);
    if (mkdirat(pl.folder->fd, pl.leaf.c_str(), 0777) != 0) {
        int e = errno;
        return e == EEXIST ? DOS_ACCESS_DENIED : dos_error_of(e, host);
    }
    note_created(host);
    remember_whole_folder(name, host);
    return 0;
}

// What a delete or a rename over it leaves as it is: DOS deletes neither
// directories nor read-only files, and a device (a FIFO, a socket, a device
// node) is no file of ours. A link itself may go.
static bool left_alone(const struct stat& st) {
    return S_ISDIR(st.st_mode) || (!S_ISLNK(st.st_mode) && (!S_ISREG(st.st_mode) || read_only_file(st)));
}

int host_delete_file(const char* name) {
    std::string host;
    if (int e = map_path(name, host)) return e;
    struct stat st;
    Place pl;
    if (!place_of(host, pl)) return place_error(pl, host);
    if (stat_at(pl, st) != 0) return dos_error_of(errno, host);
    if (left_alone(st)) return DOS_ACCESS_DENIED;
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
    if (!S_ISREG(st.st_mode)) return DOS_ACCESS_DENIED;
    bool passed_on = false;
    if (stat_at(new_place, st) == 0) {
        // Only a plain, writable file (or a link) is replaced.
        if (left_alone(st)) return DOS_ACCESS_DENIED;
        if (S_ISREG(st.st_mode)) passed_on = pass_on_file_state(new_place, to, st, old_place, from);
    } else if (host_name_refused(new_name)) {
        return DOS_ACCESS_DENIED;
    }
    if (renameat(old_place.folder->fd, old_place.leaf.c_str(), new_place.folder->fd, new_place.leaf.c_str()) != 0)
        return errno == EXDEV ? DOS_NOT_SAME_DEVICE : dos_error_of(errno, to);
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

// Host paths of the attribute services, asked several times an entry: buffers
// that keep their room.
static std::string get_attributes_host, set_attributes_host;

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
        auto it = memo.folder_attributes.find(std::string_view(name));
        if (it != memo.folder_attributes.end()) {
            attributes = it->second;
            note_walk(name, attributes);
            return 0;
        }
    }
    std::string& host = get_attributes_host;
    PathFacts facts;
    if (int e = map_path(name, host, &facts)) return e;
    if (facts.missing_in_folder) return DOS_FILE_NOT_FOUND;
    int e = get_attributes(host, attributes, facts.mode ? &facts.st : nullptr);
    if (e == 0 && memo.on && S_ISDIR(facts.mode)) {
        if (memo.folder_attributes.size() >= 4096) memo.folder_attributes.clear();
        memo.folder_attributes[name] = attributes;
        note_walk(name, attributes);
    }
    return e;
}

int host_set_attributes(const char* name, uint16_t attributes) {
    std::string& host = set_attributes_host;
    PathFacts facts;
    if (int e = map_path(name, host, &facts)) return e;
    return set_attributes(host, attributes, facts.mode ? &facts.st : nullptr);
}

int host_change_directory(const char* name) {
    std::string host;
    if (int e = map_path(name, host)) return e;
    if (chdir(host.c_str()) != 0) return errno == EACCES ? DOS_ACCESS_DENIED : DOS_PATH_NOT_FOUND;
    forget_current_directory();
    return 0;
}

int host_current_drive() { return 2; }  // C:

int host_current_directory(std::string& path) {
    std::string cwd = host_cwd();
    if (cwd.empty()) return DOS_PATH_NOT_FOUND;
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
    return name && name[0] && name[1] == ':' ? DOS_INVALID_DRIVE : DOS_PATH_NOT_FOUND;
}
