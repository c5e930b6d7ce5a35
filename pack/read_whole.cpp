/*
 * Loads whole inputs into memory in pieces of 65536 bytes, each held to a size limit so that no
 * input can grow the buffer without end. read_small_file takes regular files alone, so it can
 * refuse by size before reading. read_list picks standard input for "-" and an opened path
 * otherwise; there the size may be unknown, so bytes are counted as they arrive. Failure is false
 * plus a message, and an opened descriptor is closed first.
 */
#include "pack/read_whole.h"

#include <cstdint>
#include <cstdio>

#include "pack/system_io.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace vaveza::pack {

bool read_small_file(const std::string& path, Bytes& out, size_t limit, std::string& why) {
    int fd;
    if (!sys_open_read(path, fd, why)) return false;
    // Takes the messages of the closing calls, so that they cannot overwrite the reason in why.
    std::string ignored;
    FileInfo info;
    if (!sys_file_info(fd, info, ignored) || info.kind != FileKind::regular) {
        why = info.kind == FileKind::folder ? "it is a folder" : "not a regular file";
        sys_close(fd, ignored);
        return false;
    }
    if (info.size > limit) {
        why = "larger than " + std::to_string(limit) + " bytes";
        sys_close(fd, ignored);
        return false;
    }
    out.clear();
    uint8_t buf[65536];
    for (;;) {
        size_t got;
        if (!sys_read_full(fd, buf, sizeof buf, got, why)) {
            sys_close(fd, ignored);
            return false;
        }
        out.insert(out.end(), buf, buf + got);
        // Counted again here because the file may grow after its size was taken. Exactly limit
        // bytes pass; on failure out keeps the part already read.
        if (out.size() > limit) {
            why = "larger than " + std::to_string(limit) + " bytes";
            sys_close(fd, ignored);
            return false;
        }
        // A short read means the end. A file of exactly 65536 bytes takes a second round, which
        // gets 0.
        if (got < sizeof buf) break;
    }
    sys_close(fd, ignored);
    return true;
}

namespace {

bool read_list_file(const std::string& path, const std::string& option, std::string& text, std::string& error) {
    // A pipe too, as -T <(find ...) gives.
    int fd;
    std::string why, ignored;
    if (!sys_open_read(path, fd, why)) {
        error = "cannot read the list " + path + " (" + option + "): " + why;
        return false;
    }
    FileInfo info;
    // A failed query is passed over: the reads below then decide.
    if (sys_file_info(fd, info, ignored) && info.kind == FileKind::folder) {
        error = "cannot read the list " + path + " (" + option + "): it is a folder";
        sys_close(fd, ignored);
        return false;
    }
    text.clear();
    uint8_t buf[65536];
    for (size_t got = sizeof buf; got == sizeof buf;) {
        if (!sys_read_full(fd, buf, sizeof buf, got, why)) {
            error = "cannot read the list " + path + " (" + option + "): " + why;
            sys_close(fd, ignored);
            return false;
        }
        text.append(reinterpret_cast<const char*>(buf), got);
        if (text.size() > list_limit) {
            error = "the list " + path + " (" + option + ") is larger than " + std::to_string(list_limit) + " bytes";
            sys_close(fd, ignored);
            return false;
        }
    }
    sys_close(fd, ignored);
    return true;
}

bool read_list_input(const std::string& option, std::string& text, std::string& error) {
#ifdef _WIN32
    _setmode(_fileno(stdin), _O_BINARY);  // NUL-separated lists hold no text
#endif
    text.clear();
    char buf[65536];
    for (size_t n; (n = fread(buf, 1, sizeof buf, stdin)) > 0;) {
        text.append(buf, n);
        if (text.size() > list_limit) {
            error = "the list on standard input (" + option + ") is larger than " + std::to_string(list_limit) + " bytes";
            return false;
        }
    }
    // fread gives 0 both at the end and on an error; only ferror tells them apart.
    if (ferror(stdin)) {
        error = "cannot read the list on standard input (" + option + ")";
        return false;
    }
    return true;
}

}  // namespace

bool read_list(const std::string& path, const std::string& option, bool& input_taken, std::string& text, std::string& error) {
    if (path != "-") return read_list_file(path, option, text, error);
    if (input_taken) {
        error = option + " -: standard input is already taken by another list";
        return false;
    }
    // Set before reading, so standard input counts as taken even if the read fails.
    input_taken = true;
    return read_list_input(option, text, error);
}

}  // namespace vaveza::pack
