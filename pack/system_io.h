// The packer's system layer: what vaveza-pack needs from the operating
// system beyond standard C++: files by descriptor with positioned reads and
// writes, what a path is, folder listings, its own path, the temporary
// output that is renamed over the real one (and removed on a break), the
// terminal and the cores. system_io_posix.cpp and system_io_win32.cpp
// implement it; paths are UTF-8 on every system. A file is an int descriptor: POSIX's own, or on Windows the C
// runtime's over a native handle (so a descriptor from open() works too).
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace vaveza::pack {

enum class FileKind { regular, folder, link, fifo, socket, device, other };

struct FileInfo {
    FileKind kind = FileKind::other;
    uint64_t device = 0, inode = 0;  // the same pair means the same file
    uint64_t size = 0;
    int64_t mtime = 0;  // seconds since 1970
    bool read_only = false;
    uint64_t links = 1;  // names the file has (hard links)
    // Hidden, system and archive (DOS bits 0x26) as the host keeps them for
    // a file or folder found by following links; -1 where it keeps none.
    int dos_attributes = -1;
};

// The same pair means the same file.
struct FileId {
    uint64_t device = 0, inode = 0;
    bool operator==(const FileId&) const = default;
};

inline FileId id_of(const FileInfo& st) { return {st.device, st.inode}; }

// ---- files ----

// Starts writing [at, at + n) of a file out to its disk and returns at
// once, so that the sync that ends an output finds little left to do;
// nothing where the system has no such call.
void sys_start_writeback(int fd, uint64_t at, uint64_t n);

// Opens for reading (not inherited by children); why says why not.
bool sys_open_read(const std::string& path, int& fd, std::string& why);
// Whether the file can be opened for reading, without reading it or
// waiting on it.
bool sys_can_open(const std::string& path, std::string& why);
bool sys_close(int fd, std::string& why);
bool sys_file_info(int fd, FileInfo& info, std::string& why);
// What `path` is; with `follow` what a link leads to. On failure `missing`
// says whether there is nothing there (or, followed, a link leads nowhere).
bool sys_path_info(const std::string& path, bool follow, FileInfo& info, bool& missing, std::string& why);
// Whether two names in one folder name the same entry (on Windows, case
// does not count).
bool sys_same_name(const std::string& a, const std::string& b);
// The names in a folder, . and .. left out, in no particular order.
bool sys_list_folder(const std::string& path, std::vector<std::string>& names, std::string& why);

// Reads up to n bytes from the current position; fewer only at the end.
bool sys_read_full(int fd, uint8_t* p, size_t n, size_t& got, std::string& why);
// One read of up to n bytes at `at` (got is 0 at the end of the file).
bool sys_read_at(int fd, uint8_t* p, size_t n, uint64_t at, size_t& got, std::string& why);
// All n bytes at `at`.
bool sys_write_all_at(int fd, const uint8_t* p, size_t n, uint64_t at, std::string& why);

// ---- the output ----

// The longest temporary name the break clean-up holds.
constexpr size_t TEMP_PATH_MAX = 4096;
// Creates a new file beside `path` to write the output into; until it is
// finished or removed, a break (Ctrl-C, SIGINT, SIGTERM...) removes it.
bool sys_create_temp_beside(const std::string& path, int& fd, std::string& why);
// Cuts the temporary file at `size`, gives it the mode a new program gets
// (POSIX: 0777 less the umask; Windows has no mode bits), syncs and closes
// it, and renames it over `path` (replacing any file there).
bool sys_finish_temp(int fd, uint64_t size, const std::string& path, std::string& why);
// Creates a file in the temporary folder (TMPDIR, or the user's temporary
// folder on Windows) that has no name left behind: it goes when closed,
// however the process ends.
bool sys_create_scratch(int& fd, std::string& why);
// All n bytes to standard output, as they are.
bool sys_write_stdout(const uint8_t* p, size_t n, std::string& why);
// Removes the temporary file, if any (its descriptor may still be open).
void sys_remove_temp();
// From now on a break removes the temporary file before the process ends
// as the break would end it; a write past a file-size limit fails instead
// of ending the process.
void sys_set_break_cleanup();

// ---- the process ----

// The running program's own path ("" when the host cannot tell).
std::string sys_own_path();
int sys_core_count();
// Zeroed memory of n bytes in whole pages for the compressor's large
// buffers, in large pages where the system gives them on request: every
// thread touches its own buffers once, and a large page is one fault where
// small ones are hundreds. nullptr when there is none.
void* sys_alloc_pages(size_t n);
void sys_free_pages(void* p, size_t n);
bool sys_is_terminal(FILE* stream);
// The width of the terminal a stream goes to, in columns; 0 when it cannot
// tell.
int sys_terminal_width(FILE* stream);
// Text to a stream: on a Windows console as UTF-16, so that names show as
// they are; elsewhere the bytes as they are.
void sys_print(FILE* stream, const std::string& text);

// ---- paths ----

bool sys_is_separator(char c);
// Without separators at the end, unless the path is a root (/, C:\).
std::string sys_strip_trailing_separators(std::string path);
// Absolute, or (on Windows) tied to a drive or to the root of the current one.
bool sys_path_is_rooted(const std::string& path);
// std::filesystem paths to and from UTF-8 (on Windows the narrow forms are
// the ANSI code page, which cannot hold every name).
std::filesystem::path sys_fs_path(const std::string& path);
std::string sys_fs_string(const std::filesystem::path& path);

#ifdef _WIN32
// The wide command line as UTF-8.
std::vector<std::string> sys_arguments(int argc, wchar_t** argv);
#endif

}  // namespace vaveza::pack
