// vaveza-pack: makes a self-extracting program from files and folders.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "archive/headers.h"
#include "archive/selfcheck.h"
#include "pack/host_io.h"
#include "pack/module_path.h"
#include "pack/writer.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace {

// The module's own limits: the archive is looked for below SEARCH_LIMIT, sizes
// with bit 31 set are refused, names and comments are cut to their fields.
constexpr uint32_t archive_search_limit = SEARCH_LIMIT;
constexpr uint64_t max_entry_size = 0x7FFFFFFF;
constexpr size_t max_basic_header = MAX_BASIC_HEADER;
constexpr size_t max_name = NAME_SIZE - 1;
constexpr size_t max_comment = COMMENT_SIZE - 1;
constexpr uint16_t attr_read_only = 0x01;
constexpr uint16_t attr_directory = 0x10;
constexpr uint16_t attr_archive = 0x20;

struct PackOptions {
    std::string output;
    std::string module;
    std::vector<std::string> paths;
    bool compress = true;
    bool garble = false;
    std::string password;
    uint8_t modifier = 0;
    std::string comment;
};

// One thing to pack, found on disk.
struct Source {
    std::string host_path;
    std::string name;  // as stored, with '\' separators
    bool directory = false;
};

const char usage_text[] =
    "Usage: vaveza-pack -o OUT [options] PATH...\n"
    "Makes a self-extracting program from files and folders (folders recursively).\n"
    "\n"
    "  -o FILE               the self-extracting program to write\n"
    "  -m0                   store entries as they are\n"
    "  -m1                   compress entries (default; stored when that is no smaller)\n"
    "  -p PASSWORD           scramble the entries' data with a password\n"
    "  --garble-modifier N   scrambling modifier, 0 to 255 (default 0)\n"
    "  -c TEXT               archive comment (a first line beginning with )) is an options line)\n"
    "  --comment-file FILE   archive comment from a file\n"
    "  --module FILE         the module to put in front (default: the one installed with this program)\n"
    "  --help                this text\n";

[[noreturn]] void fail(const std::string& message) {
    fprintf(stderr, "vaveza-pack: %s\n", message.c_str());
    exit(1);
}

bool read_whole_file(const std::string& path, Bytes& out, std::string& why) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) {
        why = strerror(errno);
        return false;
    }
    out.clear();
    uint8_t buf[65536];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, f)) > 0) {
        out.insert(out.end(), buf, buf + got);
        if (out.size() > max_entry_size) {
            fclose(f);
            why = "larger than 2 GiB - 1 bytes, which the archive format cannot hold";
            return false;
        }
    }
    bool ok = !ferror(f);
    if (!ok) why = strerror(errno);
    fclose(f);
    return ok;
}

PackOptions parse_arguments(int argc, char** argv) {
    PackOptions o;
    bool comment_given = false;
    bool options_done = false;
    auto value = [&](int& i, const char* what) -> std::string {
        if (i + 1 >= argc) fail(std::string(what) + " needs a value (see --help)");
        return argv[++i];
    };
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (options_done || a.empty() || a[0] != '-' || a == "-") {
            o.paths.push_back(a);
            continue;
        }
        if (a == "--") {
            options_done = true;
        } else if (a == "--help" || a == "-h") {
            fputs(usage_text, stdout);
            exit(0);
        } else if (a == "-o") {
            o.output = value(i, "-o");
        } else if (a == "-m0") {
            o.compress = false;
        } else if (a == "-m1") {
            o.compress = true;
        } else if (a == "-p") {
            o.password = value(i, "-p");
            if (o.password.empty()) fail("-p needs a password of at least one character");
            o.garble = true;
        } else if (a == "--garble-modifier") {
            std::string v = value(i, "--garble-modifier");
            char* end = nullptr;
            errno = 0;
            long n = strtol(v.c_str(), &end, 10);
            if (v.empty() || *end || errno || n < 0 || n > 255) fail("--garble-modifier takes a number from 0 to 255, not '" + v + "'");
            o.modifier = uint8_t(n);
        } else if (a == "-c" || a == "--comment-file") {
            if (comment_given) fail("give the comment only once (-c or --comment-file)");
            comment_given = true;
            std::string v = value(i, a.c_str());
            if (a == "-c") {
                o.comment = v;
            } else {
                Bytes b;
                std::string why;
                if (!read_whole_file(v, b, why)) fail("cannot read comment file " + v + ": " + why);
                o.comment.assign(b.begin(), b.end());
            }
        } else if (a == "--module") {
            o.module = value(i, "--module");
        } else {
            fail("unknown option '" + a + "' (see --help)");
        }
    }
    if (o.output.empty()) fail("no output file given (-o FILE; see --help)");
    if (o.paths.empty()) fail("nothing to pack: give at least one file or folder (see --help)");
    if (o.module.empty()) o.module = default_module_path();
    if (o.comment.find('\0') != std::string::npos) fail("the comment must not contain NUL bytes");
    // The module shows the comment as stored, and what follows it would
    // otherwise run on in the same line.
    if (!o.comment.empty() && o.comment.back() != '\n') o.comment += '\n';
    if (o.comment.size() > max_comment)
        fail("the comment is longer than " + std::to_string(max_comment) + " bytes (line feed included)");
    return o;
}

// The stored form of a path given on the command line: '/' becomes '\', and
// a root or any "." and ".." component is left out, so that no entry can
// name a place outside the folder it is extracted into.
std::string stored_name(const fs::path& p) {
    std::string out;
    for (const fs::path& part : p) {
        std::string s = part.string();
        if (s.empty() || s == "/" || s == "." || s == "..") continue;
        if (!out.empty()) out += '\\';
        out += s;
    }
    return out;
}

void add_folder(const fs::path& dir, const std::string& name, std::vector<Source>& out) {
    std::error_code ec;
    std::vector<fs::directory_entry> children;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) children.push_back(*it);
    if (ec) fail("cannot read folder " + dir.string() + ": " + ec.message());
    std::sort(children.begin(), children.end(),
              [](const fs::directory_entry& a, const fs::directory_entry& b) { return a.path().filename().string() < b.path().filename().string(); });
    // An empty folder gets an entry of its own, or it would not come back.
    if (children.empty() && !name.empty()) out.push_back({dir.string(), name, true});
    for (const fs::directory_entry& c : children) {
        std::string child = name.empty() ? c.path().filename().string() : name + "\\" + c.path().filename().string();
        fs::file_status st = c.status(ec);
        if (ec) fail("cannot read " + c.path().string() + ": " + ec.message());
        if (fs::is_directory(st)) {
            if (c.is_symlink(ec)) {
                // Following links to folders could loop; they are left out.
                fprintf(stderr, "vaveza-pack: leaving out %s: a link to a folder\n", c.path().string().c_str());
                continue;
            }
            add_folder(c.path(), child, out);
        } else if (fs::is_regular_file(st)) {
            out.push_back({c.path().string(), child, false});
        } else {
            fprintf(stderr, "vaveza-pack: leaving out %s: not a regular file or folder\n", c.path().string().c_str());
        }
    }
}

std::vector<Source> collect(const std::vector<std::string>& paths) {
    std::vector<Source> out;
    for (const std::string& given : paths) {
        fs::path p = fs::path(given).lexically_normal();
        std::error_code ec;
        fs::file_status st = fs::status(p, ec);
        if (ec || !fs::exists(st)) fail("cannot find " + given);
        if (fs::is_directory(st)) {
            // Names keep the folder itself: kit/ gives KIT\..., and "." or
            // ".." the name of the folder they stand for.
            fs::path base = p;
            if (!base.has_filename() && base.has_parent_path() && base != base.root_path()) base = base.parent_path();
            std::string top = base.filename().string();
            if (top == "." || top == ".." || top.empty()) {
                fs::path real = fs::canonical(p, ec);
                top = ec ? std::string() : real.filename().string();
            }
            add_folder(p, top, out);
        } else if (fs::is_regular_file(st)) {
            std::string name = stored_name(p);
            if (name.empty()) fail("cannot pack " + given + ": no name left to store");
            out.push_back({p.string(), name, false});
        } else {
            fail(given + " is not a regular file or folder");
        }
    }
    return out;
}

int64_t modification_time(const std::string& path) {
    int64_t t = 0;
    std::string why;
    if (!pack_modification_time(path, t, why)) fail("cannot read " + path + ": " + why);
    return t;
}

bool writable(const std::string& path) {
    std::error_code ec;
    fs::perms p = fs::status(path, ec).permissions();
    return ec || (p & fs::perms::owner_write) != fs::perms::none;
}

// A DOS stamp holds 1980 to 2107; times outside are pinned to the nearest
// end instead of wrapping into a wrong year (a 1970 file would read as 2098).
uint32_t dos_stamp_of(int64_t unix_time) {
    struct tm tm {};
    if (!host_local_time(unix_time, &tm) || tm.tm_year + 1900 < 1980) return 0x00210000;  // 1980-01-01 00:00:00
    if (tm.tm_year + 1900 > 2107) return 0xFF9FBF7D;                            // 2107-12-31 23:59:58
    return pack_dos_stamp(unix_time);
}

PackEntry make_entry(const Source& s, const PackOptions& o) {
    if (s.name.size() > max_name) fail("name too long for the archive (at most 499 bytes): " + s.name);
    PackEntry e;
    if (s.directory) {
        e = make_stored_entry(s.name, Bytes());
        e.header.file_type = 3;
        e.header.attributes = attr_directory;
    } else {
        Bytes content;
        std::string why;
        if (!read_whole_file(s.host_path, content, why)) fail("cannot read " + s.host_path + ": " + why);
        e = o.compress ? make_best_entry(s.name, content) : make_stored_entry(s.name, content);
        e.header.file_type = 0;
        e.header.attributes = attr_archive;
        if (o.garble) {
            garble_bytes(e.data, o.password, o.modifier);
            e.header.flags |= 0x01;
            e.header.garble_modifier = o.modifier;
        }
    }
    if (!writable(s.host_path)) e.header.attributes |= attr_read_only;
    e.header.host_os = 0;
    e.header.stamp = dos_stamp_of(modification_time(s.host_path));
    if (e.header.compressed_size > max_entry_size || e.header.original_size > max_entry_size)
        fail("too large for the archive format: " + s.host_path);
    return e;
}

int64_t archive_time() {
    // SOURCE_DATE_EPOCH makes a build of the same files give the same bytes.
    if (const char* e = getenv("SOURCE_DATE_EPOCH")) {
        char* end = nullptr;
        long long v = strtoll(e, &end, 10);
        if (*e && !*end && v >= 0) return v;
    }
    return int64_t(time(nullptr));
}

void write_atomically(const std::string& out, const Bytes& bytes) {
    std::string why;
    if (!pack_replace_file(out, bytes, why)) fail("cannot write " + out + ": " + why);
}

}  // namespace

int main(int argc, char** argv) {
    // Past a file-size limit a write must fail with EFBIG and take the error
    // path that removes the temporary file; by default the process would die.
#ifdef SIGXFSZ
    signal(SIGXFSZ, SIG_IGN);
#endif
    PackOptions o = parse_arguments(argc, argv);

    Bytes module;
    std::string why;
    if (!read_whole_file(o.module, module, why)) fail("cannot read the module " + o.module + ": " + why);
    if (module.size() < 6) fail("the module " + o.module + " is too short to be one");
    uint64_t image_end = pack_image_end(module);
    uint64_t start = std::max<uint64_t>(module.size(), image_end) + 8;
    if (image_end >= archive_search_limit || start >= archive_search_limit)
        fail("the module " + o.module + " is too large: its archive would start at " + std::to_string(start) +
             ", at or beyond 262144 (0x40000), where it would not be found");

    std::vector<Source> sources = collect(o.paths);
    std::vector<PackEntry> entries;
    for (const Source& s : sources) entries.push_back(make_entry(s, o));

    PackHeader main;
    main.file_type = 2;
    main.host_os = 0;
    main.name = fs::path(o.output).filename().string();
    if (main.name.size() > max_name) main.name.resize(max_name);
    main.comment = o.comment;
    main.stamp = dos_stamp_of(archive_time());
    if (main.first_header_size + main.name.size() + 1 + main.comment.size() + 1 > max_basic_header)
        fail("the comment is too long for the archive header");

    write_atomically(o.output, write_sfx(module, write_archive(main, entries)));
    return 0;
}
