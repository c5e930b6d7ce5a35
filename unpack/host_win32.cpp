// The host under vaveza-unpack on Windows: the console in UTF-16, Ctrl-C
// through the console control handler, the archive read with positioned
// reads, and the target's folders held open (no sharing for deletion, so
// none can be renamed or replaced meanwhile) and checked to be no junction
// or link after they are opened.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "unpack/host.h"
#include "unpack/names.h"
#include "win32/wide.h"
#include "vaveza/vaveza.h"

namespace unpack {

using vaveza::win32::narrow;
using vaveza::win32::wide;

// The commonest codes get a fixed wording of their own; the rest use the system's message. The
// text is meant to stand after a name, so it starts in lower case.
static std::string system_error(DWORD e) {
    switch (e) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return "no space left on the device";
    case ERROR_ACCESS_DENIED: return "access is denied";
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return "no such file or directory";
    case ERROR_SHARING_VIOLATION: return "the file is in use";
    default: {
        std::string s = vaveza::win32::system_message(e);
        // Adding 32 turns an ASCII capital into its small letter, so "The parameter" becomes "the
        // parameter". A message that starts with any other character is left as it is.
        if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = char(s[0] + 32);
        return s;
    }
    }
}

// A path past MAX_PATH needs the \\?\ form, which takes only full paths.
static std::wstring long_form(const std::wstring& path) { return vaveza::win32::long_path(path); }

// ---- breaks --------------------------------------------------------------------------------

static volatile LONG break_pending = 0;
// 1 from just before output_begin makes a temporary file until finished() has run. It tells the
// console handler whether ending the process at once would leave a file behind.
static volatile LONG writing_entry = 0;
// The console input's mode while a password is typed without echo, so that
// a break gives the console its echo back.
static volatile LONG echo_hidden = 0;
// Holds a valid mode only while echo_hidden is 1: host_read_line stores it before raising the
// flag.
static DWORD saved_input_mode = 0;

// Runs on a thread of its own: the run stops at its next block and removes
// what it was writing; with nothing being written it ends at once.
static BOOL WINAPI on_console_event(DWORD) {
    // Set before writing_entry is read. finished() does the reverse, clearing writing_entry and
    // then reading this flag, so a break that arrives just as an entry ends is noticed by at least
    // one of the two threads.
    InterlockedExchange(&break_pending, 1);
    if (echo_hidden) SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), saved_input_mode);
    if (!writing_entry) ExitProcess(130);
    // TRUE marks the event as handled, so that for Ctrl-C the default handler does not end the
    // process before the run has removed its temporary file.
    return TRUE;
}

// Nothing sets the flag back to 0: once a break has come, the answer stays true for the rest of
// the run.
bool host_break_pending() { return break_pending != 0; }

void host_start() {
    // In text mode the C runtime would write "\n" as "\r\n" and take a Ctrl-Z byte as the end of
    // input, which would damage binary data.
    _setmode(0, _O_BINARY);
    _setmode(1, _O_BINARY);
    _setmode(2, _O_BINARY);
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

// ---- console ---------------------------------------------------------------------------------

static HANDLE std_handle(int fd) {
    return GetStdHandle(fd == 0 ? STD_INPUT_HANDLE : fd == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

bool host_is_terminal(int fd) {
    DWORD mode;
    // The call succeeds for a console handle and fails for a file, a pipe or NUL, so its success
    // is the answer and the mode itself is not used.
    return GetConsoleMode(std_handle(fd), &mode) != 0;
}

bool host_write(int fd, const std::string& text) {
    HANDLE h = std_handle(fd);
    if (host_is_terminal(fd)) {
        // A console takes UTF-16 here, whatever its code page. Empty text counts as written
        // without a call.
        std::wstring w = wide(text);
        DWORD written = 0;
        return w.empty() || WriteConsoleW(h, w.data(), DWORD(w.size()), &written, nullptr);
    }
    size_t done = 0;
    while (done < text.size()) {
        DWORD n = 0;
        // WriteFile counts in a DWORD, which a size_t may exceed, so at most 16 MiB go out per
        // call. The loop advances by what was really written.
        DWORD chunk = DWORD(std::min<size_t>(text.size() - done, 1 << 24));
        if (!WriteFile(h, text.data() + done, chunk, &n, nullptr)) return false;
        done += n;
    }
    return true;
}

bool host_read_line(const std::string& prompt, bool secret, std::string& line) {
    host_write(2, prompt);
    line.clear();
    HANDLE in = std_handle(0);
    DWORD mode = 0;
    if (GetConsoleMode(in, &mode)) {
        if (secret) {
            // The order matters: mode saved, flag raised, then echo switched off. A break at any
            // point between these steps finds a mode it can restore.
            saved_input_mode = mode;
            InterlockedExchange(&echo_hidden, 1);
            SetConsoleMode(in, mode & ~DWORD(ENABLE_ECHO_INPUT));
        }
        std::wstring w;
        bool ended = false;
        for (;;) {
            wchar_t c;
            DWORD n = 0;
            // A break also ends the wait: Ctrl-C makes the read return without a character, or the
            // pending flag is seen after it.
            if (!ReadConsoleW(in, &c, 1, &n, nullptr) || n == 0 || host_break_pending()) break;
            if (c == L'\n') {
                ended = true;
                break;
            }
            // Enter arrives as CR LF; the CR is dropped here and the LF ends the line.
            if (c != L'\r') w += c;
        }
        if (secret) {
            SetConsoleMode(in, mode);
            InterlockedExchange(&echo_hidden, 0);
            host_write(2, "\n");
        }
        line = narrow(w);
        // Without a line end the result is false, even when some characters were typed before the
        // input ended or a break came.
        return ended;
    }
    // Standard input is a file or pipe here. It is read byte by byte, so that nothing after the
    // line end is consumed and lost to a later read.
    for (;;) {
        char c;
        DWORD n = 0;
        if (!ReadFile(in, &c, 1, &n, nullptr) || n == 0) break;
        if (c == '\n') return true;
        line += c;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A last line without a line end still counts if it holds anything; false means the input was
    // already used up.
    return !line.empty();
}

bool host_read_first_line(const std::string& path, std::string& line, std::string& error) {
    HANDLE h = CreateFileW(long_form(wide(path)).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error = system_error(GetLastError());
        return false;
    }
    line.clear();
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) {
        const char* nl = static_cast<const char*>(memchr(buf, '\n', n));
        line.append(buf, nl ? size_t(nl - buf) : size_t(n));
        // The size is tested after each block of 4096, so a file without a line end yields at most
        // 65536 + 4096 = 69632 bytes instead of being read whole.
        if (nl || line.size() > 65536) break;
    }
    CloseHandle(h);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

// ---- the archive file --------------------------------------------------------------------------

static bool slurp(HANDLE h, ArchiveFile& f, std::string& error) {
    char buf[65536];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
            DWORD e = GetLastError();
            // When the writer of a pipe closes its end, ReadFile reports this error rather than a
            // count of 0. It is the normal end of piped input.
            if (e == ERROR_BROKEN_PIPE) break;
            error = system_error(e);
            return false;
        }
        if (n == 0) break;
        f.memory.insert(f.memory.end(), buf, buf + n);
    }
    f.size = f.memory.size();
    return true;
}

bool archive_open(const std::string& path, ArchiveFile& f, std::string& error) {
    HANDLE h;
    if (path == "-") {
        HANDLE in = std_handle(0);
        // Input that is no disk file cannot be read at an offset, so it goes into f.memory and
        // f.handle stays as it was. Callers must then take the bytes from memory, not through
        // archive_read.
        if (GetFileType(in) != FILE_TYPE_DISK) return slurp(in, f, error);
        // A duplicate is taken so that archive_close closes a handle of its own and standard input
        // stays open.
        if (!DuplicateHandle(GetCurrentProcess(), in, GetCurrentProcess(), &h, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
            error = system_error(GetLastError());
            return false;
        }
    } else {
        std::wstring name = long_form(wide(path));
        // Asked first because opening a folder without backup semantics fails with "access is
        // denied", which would hide the real reason.
        DWORD a = GetFileAttributesW(name.c_str());
        if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) {
            error = "is a directory";
            return false;
        }
        h = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            error = system_error(GetLastError());
            return false;
        }
    }
    // An opened name may still be a device or a pipe, which has no size and no positions to read
    // at.
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        error = "is not a regular file";
        return false;
    }
    LARGE_INTEGER size;
    if (!GetFileSizeEx(h, &size)) {
        error = system_error(GetLastError());
        CloseHandle(h);
        return false;
    }
    f.handle = reinterpret_cast<intptr_t>(h);
    f.size = uint64_t(size.QuadPart);
    return true;
}

long long archive_read(ArchiveFile& f, uint64_t offset, void* buffer, size_t size) {
    HANDLE h = reinterpret_cast<HANDLE>(f.handle);
    size_t done = 0;
    while (done < size) {
        OVERLAPPED at;
        memset(&at, 0, sizeof at);
        uint64_t position = offset + done;
        // The 64-bit position is split into two halves: 0x100000005 gives Offset 5 and OffsetHigh
        // 1. Since each read carries its own position, the handle's file pointer need not be set
        // first.
        at.Offset = DWORD(position);
        at.OffsetHigh = DWORD(position >> 32);
        DWORD n = 0;
        DWORD chunk = DWORD(std::min<size_t>(size - done, 1 << 24));
        if (!ReadFile(h, static_cast<char*>(buffer) + done, chunk, &n, &at)) {
            // A read that starts at or past the end may fail with this code instead of returning 0
            // bytes. What was read so far is returned, so a short count means the end of the file.
            if (GetLastError() == ERROR_HANDLE_EOF) break;
            return -1;
        }
        if (n == 0) break;
        done += n;
    }
    return (long long)done;
}

void archive_close(ArchiveFile& f) {
    if (f.handle != -1) CloseHandle(reinterpret_cast<HANDLE>(f.handle));
    // Resetting the handle makes a second call harmless.
    f.handle = -1;
}

// ---- the target folder -----------------------------------------------------------------------

struct TargetFolder {
    std::wstring root;
    // names, paths and handles grow and shrink together: index i describes the folder i + 1 levels
    // below root. names holds the UTF-8 form that target_enter compares with the next entry's
    // folders.
    std::vector<std::string> names;
    std::vector<std::wstring> paths;
    std::vector<HANDLE> handles;  // held: the folder can be neither renamed nor removed
};

// With nothing entered, the current folder is the target itself.
static const std::wstring& current_path(const TargetFolder* t) { return t->paths.empty() ? t->root : t->paths.back(); }

static void leave_to(TargetFolder* t, size_t depth) {
    // Closes from the innermost folder outwards until depth folders remain; depth 0 leaves just
    // the root.
    while (t->handles.size() > depth) {
        CloseHandle(t->handles.back());
        t->handles.pop_back();
        t->paths.pop_back();
        t->names.pop_back();
    }
}

// A folder opened as itself (a junction or link is not followed), shared
// for everything but deletion.
static HANDLE open_folder(const std::wstring& path) {
    // Backup semantics are what lets CreateFileW open a folder at all. Leaving out
    // FILE_SHARE_DELETE is what pins it for as long as the handle is open.
    return CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

TargetFolder* target_open(const std::string& directory, std::string& error) {
    std::wstring root = long_form(wide(directory.empty() ? "." : directory));
    while (root.size() > 7 && (root.back() == L'\\' || root.back() == L'/')) root.pop_back();
    DWORD a = GetFileAttributesW(root.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) {
        // Made with its parents: the target is the user's choice.
        for (size_t i = 7; i <= root.size(); ++i) {
            if (i < root.size() && root[i] != L'\\') continue;
            std::wstring part = root.substr(0, i);
            // Failures on the parents are passed over, since a part may be a share or a folder the
            // user cannot write to. Just the last part reports one, and "already exists" or
            // "access is denied" there is left to the attribute check below.
            if (!CreateDirectoryW(part.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS &&
                GetLastError() != ERROR_ACCESS_DENIED && i == root.size()) {
                error = system_error(GetLastError());
                return nullptr;
            }
        }
        a = GetFileAttributesW(root.c_str());
    }
    if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_DIRECTORY)) {
        error = a == INVALID_FILE_ATTRIBUTES ? system_error(GetLastError()) : "is not a directory";
        return nullptr;
    }
    TargetFolder* t = new TargetFolder;
    t->root = root;
    return t;
}

void target_close(TargetFolder* t) {
    if (!t) return;
    leave_to(t, 0);
    delete t;
}

bool target_enter(TargetFolder* t, const std::vector<std::string>& folders, std::string& error) {
    // Entries of one folder usually follow each other, so the shared start of the chain stays
    // open. Going from a/b/c to a/b/d closes c and opens d.
    size_t same = common_folders(folders, t->names);
    leave_to(t, same);
    for (size_t i = same; i < folders.size(); ++i) {
        std::wstring path = current_path(t) + L"\\" + wide(folders[i]);
        // "Already exists" is also what a file or a link of that name gives; the checks on the
        // opened handle below tell them apart.
        if (!CreateDirectoryW(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
            error = "cannot make folder " + folders[i] + ": " + system_error(GetLastError());
            return false;
        }
        // Opened before it is checked: the handle already keeps the folder from being swapped, so
        // what is checked is what later paths run through.
        HANDLE h = open_folder(path);
        BY_HANDLE_FILE_INFORMATION info;
        if (h == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(h, &info)) {
            error = "cannot open folder " + folders[i] + ": " + system_error(GetLastError());
            if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
            return false;
        }
        // Tested before the directory bit, because a junction or a link to a folder carries that
        // bit too.
        if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            CloseHandle(h);
            error = "runs through a symbolic link or junction (" + folders[i] + ")";
            return false;
        }
        if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
            CloseHandle(h);
            error = "a file is in the way of folder " + folders[i];
            return false;
        }
        // Recorded one level at a time, so after a failure further down the chain still matches
        // the open handles and the next call can build on it.
        t->names.push_back(folders[i]);
        t->paths.push_back(path);
        t->handles.push_back(h);
    }
    return true;
}

Existing target_lookup(TargetFolder* t, const std::string& name) {
    DWORD a = GetFileAttributesW((current_path(t) + L"\\" + wide(name)).c_str());
    // A lookup that fails for whatever reason counts as none. output_commit without replace still
    // refuses a name that turns out to be taken.
    if (a == INVALID_FILE_ATTRIBUTES) return Existing::none;
    if (a & FILE_ATTRIBUTE_REPARSE_POINT) return Existing::link;
    if (a & FILE_ATTRIBUTE_DIRECTORY) return Existing::folder;
    if (a & FILE_ATTRIBUTE_DEVICE) return Existing::other;
    return (a & FILE_ATTRIBUTE_READONLY) ? Existing::read_only_file : Existing::file;
}

static DWORD native_attributes(uint16_t attributes) {
    DWORD a = attributes & (vaveza::attr_read_only | vaveza::attr_hidden | vaveza::attr_system | vaveza::attr_archive);
    // Windows has a separate value for "no attributes". For example 0x21 (read-only, archive)
    // passes unchanged, while 0x10 is masked to 0 and becomes FILE_ATTRIBUTE_NORMAL.
    return a ? a : FILE_ATTRIBUTE_NORMAL;
}

void target_folder_attributes(TargetFolder* t, uint16_t attributes) {
    // The target folder itself belongs to the user, so its attributes are left alone.
    if (t->paths.empty()) return;
    SetFileAttributesW(t->paths.back().c_str(), native_attributes(attributes) & ~DWORD(FILE_ATTRIBUTE_NORMAL));
}

struct OutputFile {
    std::wstring folder, name, temporary;
    // Open from output_begin until output_commit or output_discard closes it; the invalid value
    // keeps it from being closed twice.
    HANDLE h = INVALID_HANDLE_VALUE;
};

OutputFile* output_begin(TargetFolder* t, const std::string& name, std::string& error) {
    static unsigned counter = 0;
    OutputFile* f = new OutputFile;
    f->folder = current_path(t);
    f->name = f->folder + L"\\" + wide(name);
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The counter changes with each attempt, so a retry within the same clock tick still gets
        // another name.
        unsigned long mix = GetTickCount() * 2654435761u ^ GetCurrentProcessId() << 16 ^ counter++;
        wchar_t temp[32];
        swprintf(temp, 32, L".vz%08lx.tmp", mix & 0xFFFFFFFFul);
        f->temporary = f->folder + L"\\" + temp;
        // Raised before the file exists. Were it raised afterwards, a break in between would end
        // the process and leave the file behind.
        InterlockedExchange(&writing_entry, 1);
        // CREATE_NEW refuses a name that is taken, and share mode 0 keeps others from opening the
        // file while it is written.
        f->h = CreateFileW(f->temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (f->h != INVALID_HANDLE_VALUE) return f;
        InterlockedExchange(&writing_entry, 0);
        // Another name helps only if this one was taken; a full disk or a denied folder would fail
        // each time.
        if (GetLastError() != ERROR_FILE_EXISTS) break;
    }
    error = system_error(GetLastError());
    delete f;
    return nullptr;
}

bool output_write(OutputFile* f, const uint8_t* data, size_t size, std::string& error) {
    while (size > 0) {
        DWORD n = 0;
        DWORD chunk = DWORD(std::min<size_t>(size, 1 << 24));
        if (!WriteFile(f->h, data, chunk, &n, nullptr)) {
            error = system_error(GetLastError());
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

// Call this once the temporary file has been renamed or deleted. With a break pending it ends the
// process with status 130, so output_commit and output_discard may not return.
static void finished(OutputFile* f) {
    delete f;
    InterlockedExchange(&writing_entry, 0);
    if (host_break_pending()) ExitProcess(130);
}

bool output_commit(OutputFile* f, int64_t mtime, bool apply_attributes, uint16_t attributes, bool replace,
                   std::string& error) {
    // -1 means no known time, which is also what host_local_stamp_time returns when it fails. The
    // time is set after the last write, as a later write would change it again.
    if (mtime != -1) {
        // 100-ns steps since 1601.
        uint64_t ticks = uint64_t(mtime + 11644473600LL) * 10000000ull;
        // The low half comes first. An mtime of 0 gives 116444736000000000 ticks, the start of
        // 1970 counted from 1601.
        FILETIME ft{DWORD(ticks), DWORD(ticks >> 32)};
        SetFileTime(f->h, nullptr, nullptr, &ft);
    }
    // The file was opened without sharing, so it has to be closed before it can be renamed. If the
    // close fails, the rename is skipped and the temporary file removed.
    bool ok = CloseHandle(f->h) != 0;
    f->h = INVALID_HANDLE_VALUE;
    if (!ok) error = system_error(GetLastError());
    // Both names lie in the same folder, so this is a rename and not a copy. With flags 0 it fails
    // when the name is taken, which keeps a file that appeared meanwhile.
    if (ok && !MoveFileExW(f->temporary.c_str(), f->name.c_str(), replace ? MOVEFILE_REPLACE_EXISTING : 0)) {
        DWORD e = GetLastError();
        error = e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS ? "appeared meanwhile; not replaced" : system_error(e);
        ok = false;
    }
    if (!ok) {
        DeleteFileW(f->temporary.c_str());
    } else if (apply_attributes) {
        // Attributes come last, under the final name: a temporary file made read-only earlier
        // could not be deleted if the rename failed. A failure here does not fail the entry.
        SetFileAttributesW(f->name.c_str(), native_attributes(attributes));
    }
    finished(f);
    return ok;
}

void output_discard(OutputFile* f) {
    if (!f) return;
    // Closed first, since the unshared open file could not be deleted.
    if (f->h != INVALID_HANDLE_VALUE) CloseHandle(f->h);
    DeleteFileW(f->temporary.c_str());
    finished(f);
}

int64_t host_local_stamp_time(uint32_t dos_stamp) {
    // As the module sets a file's time: the stamp's fields read as UTC, then
    // moved by the zone's offset, looked up twice so that a change of offset
    // in between is met.
    int year = 1980 + int(dos_stamp >> 25), month = int((dos_stamp >> 21) & 15), day = int((dos_stamp >> 16) & 31);
    // Seconds are stored in steps of two. The stamp 0x526F73CA reads as year 1980 + 41 = 2021,
    // month 3, day 15, 14:30 and 10 * 2 = 20 seconds.
    int hour = int((dos_stamp >> 11) & 31), minute = int((dos_stamp >> 5) & 63), second = int(dos_stamp & 31) * 2;
    int64_t as_utc = vaveza::local_fields_to_unix(year, month, day, hour, minute, second, vaveza::utc_time_zone());
    int64_t guess = as_utc;
    const vaveza::TimeZone& zone = vaveza::system_time_zone();
    for (int i = 0; i < 2; ++i) {
        std::tm local;
        // The failure value -1 makes output_commit leave the time unset.
        if (!zone.local(guess, local)) return -1;
        // The local fields are read as if they were UTC, so shown minus guess is the zone's offset
        // at that moment.
        int64_t shown = vaveza::local_fields_to_unix(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                                     local.tm_hour, local.tm_min, local.tm_sec,
                                                     vaveza::utc_time_zone());
        // In a zone two hours ahead, a stamp of 12:00 starts as 12:00 UTC, which shows as 14:00,
        // so the guess moves back to 10:00 UTC. The second pass then shows 12:00 and adds 0,
        // unless the offset differs at the new guess.
        guess += as_utc - shown;
    }
    return guess;
}

}  // namespace unpack
