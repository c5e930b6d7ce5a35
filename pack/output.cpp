/*
 * Checks where the program is to go, opens a temporary file for it and delivers that file at the
 * end. output_problem looks at the destination alone, while check_output_against compares it with
 * the files found. open_output and finish_output must be given the same path, because it decides
 * between a file beside the destination, put in place at the end, and a scratch file copied to
 * standard output.
 */
#include "pack/output.h"

#include <algorithm>
#include <cstdint>

#include "pack/messages.h"
#include "pack/system_io.h"

namespace vaveza::pack {

namespace {

// The folder an entry is in, as a path, and its name there.
void split_entry(const std::string& path, std::string& folder, std::string& name) {
    // The separator stays with the folder, so /a.txt splits into / and a.txt, and dir/a.txt into
    // dir/ and a.txt. A bare a.txt is in the folder "." instead.
    size_t end = path.size();
    while (end > 0 && !sys_is_separator(path[end - 1])) --end;
    if (end == 0 && path.size() > 2 && sys_path_is_rooted(path.substr(0, 2))) end = 2;  // C:x on Windows
    folder = end == 0 ? "." : path.substr(0, end);
    name = path.substr(end);
}

// Follows links, so two spellings of one folder get the same id. False means that the folder could
// not be looked at, and id is then unchanged.
bool folder_id(const std::string& folder, FileId& id) {
    FileInfo st;
    bool missing;
    std::string why;
    if (!sys_path_info(folder, true, st, missing, why)) return false;
    id = id_of(st);
    return true;
}

std::string stdout_problem() {
    // Closed, its number would go to the temporary file, and the program
    // would be "written" into that.
    FileInfo st;
    std::string why;
    if (!sys_file_info(1, st, why)) return std::string("cannot write the program to ") + stdout_shown + ": " + why;
    if (sys_is_terminal(stdout))
        return "will not write the program to a terminal: redirect standard output (-o - > FILE) or give -o FILE";
    return "";
}

}  // namespace

std::string output_problem(const std::string& out) {
    if (is_stdout(out)) return stdout_problem();
    FileInfo entry, target;
    bool missing;
    std::string why;
    // Anything else that stops a look (a missing folder) stops the creation
    // beside it, which says so.
    if (!sys_path_info(out, false, entry, missing, why)) return "";
    const std::string hint = "; the output must be a regular file (-o - writes to standard output)";
    if (entry.kind == FileKind::folder) return "-o " + out + " is a folder";
    // A regular file may be replaced, so it passes; the checks further down concern links only.
    if (entry.kind != FileKind::link) return entry.kind != FileKind::regular ? "-o " + out + " is " + kind_of(entry.kind) + hint : "";
    if (!sys_path_info(out, true, target, missing, why)) return "";  // a dangling link is replaced
    if (target.kind == FileKind::folder) return "-o " + out + " is a link to a folder";
    if (target.kind != FileKind::regular) return "-o " + out + " is a link to " + kind_of(target.kind) + hint;
    const char* streams[] = {"standard input", "standard output", "standard error"};
    for (int fd = 0; fd < 3; ++fd) {
        FileInfo st;
        // A link can lead to the regular file a stream is redirected to. Replacing the link would
        // not write to that stream, hence the advice to use -o -.
        if (sys_file_info(fd, st, why) && id_of(st) == id_of(target))
            return "-o " + out + " is a link to " + streams[fd] + "; give -o - to write the program to standard output";
    }
    return "";
}

bool check_output_against(const std::string& out, std::vector<Source>& found, std::string& error) {
    std::string why;
    if (is_stdout(out)) {
        FileInfo st;
        if (!sys_file_info(1, st, why) || st.kind != FileKind::regular) return true;
        // Standard output redirected to a file among the inputs, as with "> dir/kit.exe" while
        // packing dir: the file is dropped from the list with a warning, where a named output is
        // an error.
        std::erase_if(found, [&](const Source& s) {
            if (s.directory || FileId{s.device, s.inode} != id_of(st)) return false;
            warn("leaving out " + s.disk_path + ": it is the output file (standard output)");
            return true;
        });
        return true;
    }
    FileInfo entry;
    bool missing;
    std::string out_folder, out_name;
    FileId out_in;
    split_entry(out, out_folder, out_name);
    // If the output does not exist yet, it cannot be one of the inputs.
    if (!sys_path_info(out, false, entry, missing, why) || !folder_id(out_folder, out_in)) return true;
    for (const Source& s : found) {
        if (s.directory) continue;
        std::string folder, name;
        FileId in;
        split_entry(s.disk_path, folder, name);
        // Names are compared first, so the folder is looked up only for files that share the
        // output's name.
        const bool same_entry = sys_same_name(name, out_name) && folder_id(folder, in) && in == out_in;
        // Catches the same file reached by another path, such as through a link. With more than
        // one hard link, replacing the output's name leaves the input's own name intact, so that
        // is allowed.
        const bool only_name = entry.kind == FileKind::regular && entry.links <= 1 && FileId{s.device, s.inode} == id_of(entry);
        if (same_entry || only_name) {
            error = "-o " + out + " names one of the inputs (" + s.disk_path + "), which the program would replace; write it outside the inputs";
            return false;
        }
    }
    return true;
}

bool open_output(const std::string& out, StreamOutput& stream, std::string& error) {
    int fd;
    std::string why;
    if (is_stdout(out)) {
        if (!sys_create_scratch(fd, why)) {
            error = why;
            return false;
        }
        stream = StreamOutput{fd, "the temporary file for standard output", 0};
        return true;
    }
    // Tested before anything is created, so a path that is too long leaves no file behind.
    if (out.size() + 7 >= TEMP_PATH_MAX) {
        error = "the output path is too long: " + out;
        return false;
    }
    if (!sys_create_temp_beside(out, fd, why)) {
        error = "cannot create a file beside " + out + ": " + why;
        return false;
    }
    stream = StreamOutput{fd, out, 0, true};
    return true;
}

bool finish_output(StreamOutput& out, const std::string& path, std::string& error) {
    std::string why;
    if (!is_stdout(path)) {
        // Covers a named output in full; the rest of the function copies the scratch file to
        // standard output.
        if (sys_finish_temp(out.fd, out.position, path, why)) return true;
        error = "cannot write " + path + ": " + why;
        return false;
    }
    std::vector<uint8_t> buf(1 << 20);
    for (uint64_t at = 0; at < out.position;) {
        size_t got = 0;
        // Asks for at most 1 MiB and never beyond position: 2.5 MiB go out as 1, 1 and 0.5 if each
        // read is full. A read of nothing counts as failure, as the loop would otherwise not end.
        const bool read = sys_read_at(out.fd, buf.data(), size_t(std::min<uint64_t>(buf.size(), out.position - at)), at, got, why);
        if (!read || got == 0) {
            error = "cannot read back " + out.shown + ": " + (read ? std::string("it became shorter") : why);
            return false;
        }
        if (!sys_write_stdout(buf.data(), got, why)) {
            error = std::string("cannot write to ") + stdout_shown + ": " + why;
            return false;
        }
        at += got;
    }
    sys_close(out.fd, why);
    return true;
}

}  // namespace vaveza::pack
