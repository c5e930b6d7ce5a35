// What the files of the POSIX host share: the run's memory of the tree it
// works in, the folders held open by descriptor, the mapping of DOS names
// and the attribute helpers. Only the host_*_posix.cpp files include it.
//
//   host_names_posix.cpp    the run's memory, case-insensitive lookups, name mapping
//   host_folders_posix.cpp  folders by descriptor, links and the run's target folder
//   host_files_posix.cpp    errors, attributes and the name services
//   host_handles_posix.cpp  the handle services
//   host_streams_posix.cpp  file, device and text streams
//   host_process_posix.cpp  start-up, clock, breaks, programs, console input
//   host_time_posix.cpp     local time to seconds
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/host.h"

namespace posix_host {

// Hidden, system and archive have no host bits; they are kept in this
// extended attribute (one byte, DOS bit values) where the host allows it.
// Directories keep their read-only bit there too: under DOS it does not stop
// files being made in them, write permission on the host would.
inline constexpr char ATTRIBUTE_XATTR[] = "user.dos_attributes";

inline bool is_separator(char c) { return c == '\\' || c == '/'; }

// ---- the run's memory (host_names_posix.cpp) ----------------------------------

// Hashes a name as a std::string's hash does, so that a map by name is asked
// with the DOS name as it stands, without a copy into a string.
struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};

// What a run has learnt about the tree it works in (host_start_run switches
// it on, a change of directory clears what depends on the current one):
// the current directory, the folder parts of the last few names mapped (a
// run names the files of one folder one after another, and the folders on
// their way), the last name found missing, and the attributes of folders.
struct FolderMemo {
    std::string dos, host;  // host empty: nothing kept
};
constexpr unsigned FOLDER_MEMOS = 4;
struct RunMemo {
    bool on = false;
    std::string cwd;
    FolderMemo folders[FOLDER_MEMOS];
    unsigned next_folder = 0;
    std::string key_folder, key;  // the folder whose listing key was asked for last
    bool key_listed = false;      // and its names are kept
    // The last name found missing, while the run has made or removed nothing
    // since: the checks before a new file ask for it several times.
    std::string missing;
    bool missing_in_folder = false;
    // The folders whose attributes were asked for, by the DOS name asked:
    // each entry asks for every folder on its way, so this keeps the cost of
    // an entry from growing with its depth (setting a folder's attributes or
    // a change of directory forgets them; the run removes no folder).
    std::unordered_map<std::string, uint16_t, NameHash, std::equal_to<>> folder_attributes;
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
extern RunMemo memo;

// Everything the host has learnt of the tree forgotten; with run set, the
// memory of a run switched on (host_start_run), else off as before one.
void reset_tree_memory(bool run);
void forget_folder_attributes();
void forget_current_directory();
std::string host_cwd();

// What mapping learnt of the last component on the way, so that callers
// need not ask the system again: it is not there (and whether its folder is
// known to be one), or the type lstat gave it (0 when not looked at).
struct PathFacts {
    bool missing = false;
    bool missing_in_folder = false;
    mode_t mode = 0;
    struct stat st;  // lstat's answer, when mode is not 0
};

// A DOS name to its host path; 0 or the DOS error.
int map_path(const char* dos_path, std::string& out, PathFacts* facts = nullptr);
// The last name mapped is this one and lstat said st of it.
void remember_name(const char* dos_path, const std::string& host, const struct stat& st);
// A folder the run found or made, kept as the folder part of names below it.
void remember_whole_folder(const char* dos_path, const std::string& host);
// The run made or removed host: kept listings and memories follow.
void note_created(const std::string& host);
void note_removed(const std::string& host);
void split_host_path(const std::string& host, std::string& dir, std::string& name);
// Host path to DOS form (C:\home\user\x).
std::string dos_form_of(const std::string& host_path);

// The descriptor of the file the run made last, kept open past its stream's
// close while the run has changed nothing since (its rename aside): the
// entry's file is opened again by name to set its stamp, and that open needs
// no lookup and no new descriptor.
struct HostStream;
struct KeptFile {
    std::string host;
    int fd = -1;
    unsigned changes = 0;
    bool read_only = false;  // as made (the umask may leave no write bit)
    HostStream* open_stream = nullptr;  // the stream still open on fd
};
extern KeptFile kept_file;
// Forgets the kept file: its descriptor is closed, now or by the close of
// the stream still open on it.
void drop_kept_file();

// ---- streams (host_streams_posix.cpp) -----------------------------------------

// The host path host_executable_path gave last: the stream a run opens on it
// for reading alone reads ahead (host_streams_posix.cpp).
extern std::string own_executable;

// The console kept by host_keep_console given up: the next call keeps the
// standard output of then.
void forget_console();
// True when fd is the descriptor of an open stream on a file this run made
// (a plain file: no need to ask the system what it is).
bool made_file_stream(int fd);

// ---- folders by descriptor (host_folders_posix.cpp) ---------------------------

struct FolderHandle {
    int fd = -1;  // O_PATH: usable for the *at calls and fstat, not for reading
    dev_t dev = 0;
    ino_t ino = 0;
    FolderHandle() = default;
    FolderHandle(const FolderHandle&) = delete;
    FolderHandle& operator=(const FolderHandle&) = delete;
    ~FolderHandle();
};
using Folder = std::shared_ptr<FolderHandle>;

// The open folder of host path dir (absolute); null with errno set when it
// cannot be reached, and refused set when a link on the way leads out of the
// target or was swapped in.
Folder open_folder(const std::string& dir, bool* refused_out = nullptr);
// The folders kept open forgotten (the descriptors close as they go unused).
void forget_open_folders();
// The folder last found missing is asked for again: before the module waits
// for an answer or for another program, which may make it meanwhile.
void forget_missing_folder();

// Where a host name lives: its open folder and its own name there ("." for
// a folder's own path such as the root).
struct Place {
    Folder folder;
    std::string leaf;
    bool refused = false;  // a link on the way leads out of the target
};

// The place of host; with follow, a link there is followed (inside the
// target only; elsewhere as the system would; a link that leads nowhere
// stays as it is). False with errno set when its folder cannot be reached.
bool place_of(const std::string& host, Place& pl, bool follow = false);
int stat_at(const Place& pl, struct stat& st);
// A name in an open folder as a path the kernel resolves from the folder's
// descriptor (for the calls that have no *at form).
std::string path_in(const Folder& f, const std::string& leaf, const std::string& host);

// The target folder of the run: names below it are walked under its rules
// from now on (see host_folders_posix.cpp).
void confine_to(const std::string& base_host);
// True when host, below base_host, is reached only through a link that leads
// out of the target (or was swapped in); follow: a link at host itself is
// followed too (a name known to be missing is no link).
bool leaves_confinement(const std::string& base_host, const std::string& host, bool follow);

// ---- errors and attributes (host_files_posix.cpp) -----------------------------

// The DOS error for a failed host call on host (errno e).
int dos_error_of(int e, const std::string& host);
// The DOS error for a place that could not be reached.
int place_error(const Place& pl, const std::string& host);
inline bool read_only_file(const struct stat& st) { return !S_ISDIR(st.st_mode) && (st.st_mode & 0222) == 0; }
// known: what lstat said of host, when it was asked already (nullptr or a
// link: ask stat now).
int set_attributes(const std::string& host, uint16_t attributes, const struct stat* known = nullptr);

}  // namespace posix_host
