// What vaveza-unpack needs from the system, once per host (host_posix.cpp,
// host_win32.cpp): the terminal, breaks, reading the archive file, and a
// target folder written without following links.
//
// Names are UTF-8. Every failure gives false with a text for the user in
// `error` (without the name it concerns).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace unpack {

// ---- terminal and messages ----------------------------------------------------

void host_start();  // once, first: standard streams in binary, breaks caught
bool host_is_terminal(int fd);  // 0, 1 or 2
// Writes all of text to standard output (1) or standard error (2); UTF-8
// reaches a Windows console as such. False when it could not be written.
bool host_write(int fd, const std::string& text);
// A line typed on the terminal, after prompt on standard error; with
// secret, nothing typed is shown. False at the end of input.
bool host_read_line(const std::string& prompt, bool secret, std::string& line);
// The first line of a file (for --password-file), without its line end.
bool host_read_first_line(const std::string& path, std::string& line, std::string& error);

// A break (Ctrl-C, SIGTERM, SIGHUP; a console event on Windows) ends the
// run without leaving part of a file: where the host can end the process
// in its handler (POSIX), the handler removes the named temporary file of
// the entry being written, if any, and ends it by the signal; otherwise
// this turns true, the run stops at the next block, removes what it was
// writing and ends with status 130.
bool host_break_pending();

// ---- the archive file ---------------------------------------------------------

// The archive, only read: opened for reading, never mapped or run. "-" is
// the standard input, read whole into memory when it is a pipe.
struct ArchiveFile {
    intptr_t handle = -1;  // a descriptor, or a Windows handle
    uint64_t size = 0;
    std::vector<uint8_t> memory;  // the standard input's bytes, when not a file
};
bool archive_open(const std::string& path, ArchiveFile& f, std::string& error);
// Reads up to size bytes at offset of the file (not of memory); the count
// read, 0 at the end, -1 on error.
long long archive_read(ArchiveFile& f, uint64_t offset, void* buffer, size_t size);
void archive_close(ArchiveFile& f);

// ---- the target folder --------------------------------------------------------

// The target folder and the chain of folders below it the last entry went
// to, each held open, so a folder renamed or replaced by a link meanwhile
// cannot redirect a write.
struct TargetFolder;
TargetFolder* target_open(const std::string& directory, std::string& error);
void target_close(TargetFolder* t);

// What stands at a name in a folder (links are not followed).
enum class Existing { none, file, read_only_file, link, folder, other };

// Makes folders[0..n) the current folder, each made when missing (mode
// 0777 less the umask). Refused: a link or a non-folder on the way.
bool target_enter(TargetFolder* t, const std::vector<std::string>& folders, std::string& error);
Existing target_lookup(TargetFolder* t, const std::string& name);

// DOS attributes (0x01 read-only, 0x02 hidden, 0x04 system, 0x20 archive)
// of the current folder, where the host keeps them.
void target_folder_attributes(TargetFolder* t, uint16_t attributes);

// One file being written: a new temporary file beside its name, put in
// place by output_commit only.
struct OutputFile;
OutputFile* output_begin(TargetFolder* t, const std::string& name, std::string& error);
bool output_write(OutputFile* f, const uint8_t* data, size_t size, std::string& error);
// The file gets its time (seconds since 1970) and, with apply_attributes,
// the DOS attributes; then it takes the name. With replace unset an entry
// that appeared meanwhile is never replaced. Frees f either way; on failure
// nothing is left of it.
bool output_commit(OutputFile* f, int64_t mtime, bool apply_attributes, uint16_t attributes, bool replace,
                   std::string& error);
// Removes the temporary file and frees f.
void output_discard(OutputFile* f);

// The seconds since 1970 of a DOS date-time stamp read as local time, as
// the module sets a file's time.
int64_t host_local_stamp_time(uint32_t dos_stamp);

}  // namespace unpack
