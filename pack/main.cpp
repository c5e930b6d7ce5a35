// vaveza-pack: makes a self-extracting program from files and folders, or
// puts the module in front of an existing archive.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "pack/compressor.h"
#include "pack/system_io.h"
#include "pack/module_path.h"
#include "pack/pe_resources.h"
#include "pack/names.h"
#include "pack/rewrap.h"
#include "pack/select.h"
#include "pack/stream.h"
#include "pack/writer.h"
#include "vaveza/vaveza.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#ifndef VAVEZA_VERSION
#define VAVEZA_VERSION "0.0.0"
#endif

namespace fs = std::filesystem;

namespace {

// The module's own limits: the archive is looked for below search_limit, sizes
// with bit 31 set are refused, names and comments are cut to their fields.
constexpr uint32_t archive_search_limit = vaveza::search_limit;
constexpr uint64_t max_entry_size = 0x7FFFFFFF;
constexpr size_t max_basic_header = vaveza::max_basic_header;
constexpr size_t max_name = vaveza::module_name_limit;
constexpr size_t max_comment = vaveza::module_comment_limit;
constexpr int max_threads = 256;

// A path from the command line and the folder (-C) it is taken relative to.
struct PathArg {
    std::string path;
    std::string base;  // empty: the current directory, names keep the last component
    bool list = false;  // -T: path names a list of paths (- for standard input)
    bool listed = false;  // from a list: stored as given, as tar stores it
};

struct PackOptions {
    std::string output;
    std::string module;
    std::string archive;  // --archive: wrap this instead of packing files
    std::vector<PathArg> paths;
    bool compress = true;
    int level = DEFAULT_LEVEL;
    bool level_given = false;
    bool store_given = false;
    std::string password;
    uint8_t modifier = 0;
    bool modifier_given = false;
    std::string comment;
    bool comment_given = false;
    bool rename = false;
    bool skip_unreadable = false;
    bool base_given = false;
    int threads = 0;  // 0: every core
    bool threads_given = false;
    bool quiet = false;
    std::string icon;                       // --icon: a Windows module's icon
    std::vector<std::string> version_info;  // --version-info KEY=VALUE, in order
    ExcludeSet exclude;
    bool exclude_given = false;
    bool null_lists = false;  // --null: lists of paths are NUL-separated
    NameRules names = NameRules::dos;  // the rules of the host the module runs on
};

const char usage_text[] =
    "Usage: vaveza-pack -o OUT [options] [-C DIR] PATH...\n"
    "       vaveza-pack -o OUT [--module FILE] --archive FILE\n"
    "Makes a self-extracting program from files and folders (folders recursively),\n"
    "or puts the module in front of an existing archive.\n"
    "\n"
    "Input selection:\n"
    "  -C DIR                the paths after it are taken in DIR and stored as given\n"
    "  -T, --files-from FILE\n"
    "                        the paths listed in FILE, one a line (- for standard input)\n"
    "  --null                the lists of -T are NUL-separated (find -print0)\n"
    "  --exclude PATTERN     leave out names matching PATTERN (*.o, build, a/**.tmp)\n"
    "  -X, --exclude-from FILE\n"
    "                        the patterns listed in FILE, one a line\n"
    "  --exclude-vcs         leave out version control's files (.git, .svn, CVS...)\n"
    "  --skip-unreadable     leave out unreadable files and dangling links, warning\n"
    "  --archive FILE        put the module in front of the archive in FILE (a bare\n"
    "                        archive or a self-extractor), copied unchanged\n"
    "\n"
    "Names:\n"
    "  --rename              store names that would clash under a ~N suffix, and names\n"
    "                        the module's host cannot hold under mapped names\n"
    "\n"
    "Compression:\n"
    "  -1 .. -9              compression level: -1 fastest, -9 smallest (default -6)\n"
    "  -m0                   store entries as they are\n"
    "  -m1                   compress entries (default; stored when that is no smaller)\n"
    "  --threads N           compress on N threads (default: every core); the output\n"
    "                        is the same for any N\n"
    "  -p PASSWORD           scramble the entries' data with a password\n"
    "  --garble-modifier N   scrambling modifier, 0 to 255 (default 0; needs -p)\n"
    "\n"
    "Output:\n"
    "  -o FILE               the self-extracting program to write (- for standard output)\n"
    "  -c TEXT               archive comment (a first line beginning with )) is an options line)\n"
    "  --comment-file FILE   archive comment from a file\n"
    "  --module FILE         the module to put in front (default: the one installed with this program)\n"
    "  --icon FILE.ico       a Windows module's icon in the self-extractor\n"
    "  --version-info KEY=VALUE\n"
    "                        a text of a Windows module's version resource (ProductName,\n"
    "                        ProductVersion, FileDescription, CompanyName, LegalCopyright, ...)\n"
    "  -q                    no progress line and no closing summary (warnings stay)\n"
    "  --version             the version of this program\n"
    "  --help                this text\n"
    "\n"
    "Long options take their value also as --option=VALUE.\n"
    "\n"
    "Selection: patterns are shell patterns as tar's (* and ? stop at /, ** does\n"
    "not), matched against each stored path and each run of its components (/x\n"
    "from the top only); what they leave out is never read. A list file (-T) is\n"
    "read in the current folder; its paths are stored as given (as tar stores them),\n"
    "relative to the -C given before it, an absolute one without its root.\n"
    "\n"
    "Names: a path keeps its last component and what lies below it (docs/a.txt is\n"
    "stored as a.txt, the folder doc/bash as bash\\...); after -C DIR a path is stored\n"
    "as given, relative to DIR (-C project docs/a.txt gives docs\\a.txt). The rules\n"
    "are those of the host the module runs on (an ELF module: DOS's; a PE module:\n"
    "Windows's). Names that would become one file on extraction (the module folds\n"
    "case; Windows folds letters beyond a to z too) are refused, every pair named;\n"
    "names the host cannot hold (device names such as CON or LPT1, control\n"
    "characters, \"*:<>?|, a backslash; on Windows also COM0, CONIN$ and names\n"
    "ending in a dot or a space) are refused. With --rename both are stored under\n"
    "new names, each said: ~N for clashes; refused characters as _, CON as CON_,\n"
    "dots and spaces at the end dropped. Names over 499 bytes are always refused.\n"
    "\n"
    "Inputs: links to files and to folders are followed (a link back into a folder\n"
    "being packed is left out with a warning); FIFOs, sockets and devices are left\n"
    "out with a warning; an unreadable file or a dangling link is an error unless\n"
    "--skip-unreadable is given.\n"
    "Stamps: a file from before 1980 or after 2107 is stored as 1980-01-01 or\n"
    "2107-12-31, with a warning.\n"
    "\n"
    "Output: written whole beside FILE, then renamed over it. FILE must not be\n"
    "anything being packed, nor a FIFO, device or socket; a link there is replaced,\n"
    "not written through. With -o - the program goes to standard output (not a\n"
    "terminal) and the summary to standard error. On a terminal a progress line\n"
    "on standard error, removed at the end; a closing summary on standard output.\n"
    "Exit status 0 on success, 1 with a message on standard error; nothing is\n"
    "written on failure.\n"
    "\n"
    "Environment: SOURCE_DATE_EPOCH (seconds since 1970) is the archive's own stamp\n"
    "instead of the clock's, so the same inputs give the same bytes (the output's\n"
    "file name is stored too); TZ decides the local time of every stamp.\n"
    "\n"
    "Examples:\n"
    "  vaveza-pack -o kit.exe -c \"Welcome\" kit/             folder kit, as kit\\...\n"
    "  vaveza-pack -o kit.exe -C project docs/a.txt README  docs\\a.txt and README\n"
    "  vaveza-pack -o inc.exe --exclude '*.o' --exclude-vcs -C src .\n"
    "                                                       src without objects and .git\n"
    "  find dist -name '*.txt' -print0 | vaveza-pack --null -T - -o txt.exe\n"
    "  vaveza-pack --rename -o man.exe /usr/share/man       A::B.3pm.gz as A__B.3pm.gz\n"
    "  vaveza-pack --rename -o doc.exe /usr/share/doc       Index.html, index~1.html\n"
    "  vaveza-pack --skip-unreadable -o home.exe notes      warns about what is left out\n"
    "  vaveza-pack -9 --threads 4 -o small.exe dist         smallest, on four threads\n"
    "  vaveza-pack -m0 -p secret -o plain.exe dist          stored, scrambled\n"
    "  SOURCE_DATE_EPOCH=1700000000 vaveza-pack -o kit.exe kit\n"
    "                                                       the same bytes each time\n"
    "  vaveza-pack -o new.exe --archive old.exe             the same archive, this module\n"
    "  vaveza-pack -o - dist | ssh host 'cat > kit.exe'     to standard output\n";

// Names in messages come from the file system and the command line and may
// hold anything: control characters (below 32, 127, and the C1 range
// U+0080 to U+009F of UTF-8) are shown as '?', as the module shows them, so
// that a name cannot steer the terminal or break a message in two.
std::string printable(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 32 || c == 127) {
            out += '?';
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            out += '?';
            ++i;
        } else {
            out += char(c);
        }
    }
    return out;
}

// Messages: one line each, on standard error (the summary on standard
// output); the closing line feed is the message's own.
void say(FILE* stream, const std::string& text) {
    const bool line = !text.empty() && text.back() == '\n';
    sys_print(stream, printable(line ? text.substr(0, text.size() - 1) : text) + (line ? "\n" : ""));
}

[[noreturn]] void fail(const std::string& message) {
    sys_remove_temp();
    say(stderr, "vaveza-pack: " + message + "\n");
    exit(1);
}

void warn(const std::string& message) { say(stderr, "vaveza-pack: warning: " + message + "\n"); }

bool read_small_file(const std::string& path, Bytes& out, size_t limit, std::string& why) {
    int fd;
    if (!sys_open_read(path, fd, why)) return false;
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
        if (out.size() > limit) {
            why = "larger than " + std::to_string(limit) + " bytes";
            sys_close(fd, ignored);
            return false;
        }
        if (got < sizeof buf) break;
    }
    sys_close(fd, ignored);
    return true;
}

// A list of paths or patterns: a file, or standard input for "-" (which
// only one list can take).
std::string read_list(const std::string& path, const std::string& option, bool& input_taken) {
    constexpr size_t limit = size_t(256) << 20;
    if (path != "-") {
        // A pipe too, as -T <(find ...) gives.
        int fd;
        std::string why, ignored;
        if (!sys_open_read(path, fd, why)) fail("cannot read the list " + path + " (" + option + "): " + why);
        FileInfo info;
        if (sys_file_info(fd, info, ignored) && info.kind == FileKind::folder)
            fail("cannot read the list " + path + " (" + option + "): it is a folder");
        std::string text;
        uint8_t buf[65536];
        for (size_t got = sizeof buf; got == sizeof buf;) {
            if (!sys_read_full(fd, buf, sizeof buf, got, why)) fail("cannot read the list " + path + " (" + option + "): " + why);
            text.append(reinterpret_cast<const char*>(buf), got);
            if (text.size() > limit) fail("the list " + path + " (" + option + ") is larger than " + std::to_string(limit) + " bytes");
        }
        sys_close(fd, ignored);
        return text;
    }
    if (input_taken) fail(option + " -: standard input is already taken by another list");
    input_taken = true;
#ifdef _WIN32
    _setmode(_fileno(stdin), _O_BINARY);  // NUL-separated lists hold no text
#endif
    std::string text;
    char buf[65536];
    for (size_t n; (n = fread(buf, 1, sizeof buf, stdin)) > 0;) {
        text.append(buf, n);
        if (text.size() > limit) fail("the list on standard input (" + option + ") is larger than " + std::to_string(limit) + " bytes");
    }
    if (ferror(stdin)) fail("cannot read the list on standard input (" + option + ")");
    return text;
}

// Patterns as tar takes them: "./x" is x, and "dir/" is dir.
std::string plain_pattern(std::string p) {
    while (p.size() > 2 && p.compare(0, 2, "./") == 0) p.erase(0, 2);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

PackOptions parse_arguments(int argc, char** argv) {
    PackOptions o;
    bool options_done = false;
    bool input_taken = false;
    std::string base;
    std::string inline_value;  // --option=VALUE
    bool has_inline = false;
    auto value = [&](int& i, const char* what) -> std::string {
        if (has_inline) {
            has_inline = false;
            return inline_value;
        }
        if (i + 1 >= argc) fail(std::string(what) + " needs a value (see --help)");
        return argv[++i];
    };
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (options_done || a.empty() || a[0] != '-' || a == "-") {
            o.paths.push_back({a, base});
            continue;
        }
        has_inline = false;
        if (a.rfind("--", 0) == 0 && a.find('=') != std::string::npos) {
            inline_value = a.substr(a.find('=') + 1);
            a.resize(a.find('='));
            has_inline = true;
        }
        if (a == "--") {
            options_done = true;
        } else if (a == "--help" || a == "-h") {
            fputs(usage_text, stdout);
            exit(0);
        } else if (a == "--version") {
            printf("vaveza-pack %s\n", VAVEZA_VERSION);
            exit(0);
        } else if (a == "-o") {
            o.output = value(i, "-o");
            if (o.output.empty()) fail("-o needs a file name");
        } else if (a == "-m0") {
            o.compress = false;
            o.store_given = true;
        } else if (a == "-m1") {
            o.compress = true;
            o.store_given = false;
        } else if (a.size() == 2 && a[1] >= '1' && a[1] <= '9') {
            o.level = a[1] - '0';
            o.level_given = true;
        } else if (a == "-p") {
            o.password = value(i, "-p");
            if (o.password.empty()) fail("-p needs a password of at least one character");
        } else if (a == "--garble-modifier") {
            std::string v = value(i, "--garble-modifier");
            char* end = nullptr;
            errno = 0;
            long n = strtol(v.c_str(), &end, 10);
            if (v.empty() || *end || errno || n < 0 || n > 255) fail("--garble-modifier takes a number from 0 to 255, not '" + v + "'");
            o.modifier = uint8_t(n);
            o.modifier_given = true;
        } else if (a == "-c" || a == "--comment-file") {
            if (o.comment_given) fail("give the comment only once (-c or --comment-file)");
            o.comment_given = true;
            std::string v = value(i, a.c_str());
            if (a == "-c") {
                o.comment = v;
            } else {
                Bytes b;
                std::string why;
                if (!read_small_file(v, b, 1 << 20, why)) fail("cannot read the comment file " + v + ": " + why);
                o.comment.assign(b.begin(), b.end());
            }
        } else if (a == "-C") {
            std::string dir = value(i, "-C");
            if (dir.empty()) fail("-C needs a folder");
            // As with tar, a relative folder after another -C lies inside it.
            base = base.empty() || sys_path_is_rooted(dir) ? dir : base + "/" + dir;
            o.base_given = true;
        } else if (a == "--rename") {
            o.rename = true;
        } else if (a == "--skip-unreadable") {
            o.skip_unreadable = true;
        } else if (a == "--archive") {
            if (!o.archive.empty()) fail("give --archive only once");
            o.archive = value(i, "--archive");
        } else if (a == "--module") {
            o.module = value(i, "--module");
        } else if (a == "--threads") {
            std::string v = value(i, "--threads");
            char* end = nullptr;
            errno = 0;
            long n = strtol(v.c_str(), &end, 10);
            if (v.empty() || *end || errno || n < 1 || n > max_threads)
                fail("--threads takes a number from 1 to " + std::to_string(max_threads) + ", not '" + v + "'");
            o.threads = int(n);
            o.threads_given = true;
        } else if (a == "-q") {
            o.quiet = true;
        } else if (a == "--icon") {
            o.icon = value(i, "--icon");
        } else if (a == "--version-info") {
            o.version_info.push_back(value(i, "--version-info"));
        } else if (a == "--exclude") {
            std::string p = plain_pattern(value(i, "--exclude"));
            if (p.empty()) fail("--exclude needs a pattern");
            o.exclude.patterns.push_back(p);
            o.exclude_given = true;
        } else if (a == "--exclude-from" || a == "-X") {
            for (const std::string& p : split_list(read_list(value(i, a.c_str()), a, input_taken), false))
                o.exclude.patterns.push_back(plain_pattern(p));
            o.exclude_given = true;
        } else if (a == "--exclude-vcs") {
            o.exclude.vcs = true;
            o.exclude_given = true;
        } else if (a == "-T" || a == "--files-from") {
            o.paths.push_back({value(i, a.c_str()), base, true});
        } else if (a == "--null") {
            o.null_lists = true;
        } else {
            fail("unknown option '" + a + "' (see --help)");
        }
        if (has_inline) fail(a + " takes no value");
    }
    // The lists, read in place: their paths stand where -T stood, relative
    // to the -C in force there.
    bool any_list = false;
    std::vector<PathArg> paths;
    for (const PathArg& p : o.paths) {
        if (!p.list) {
            paths.push_back(p);
            continue;
        }
        any_list = true;
        const std::string option = "-T " + p.path;
        for (const std::string& path : split_list(read_list(p.path, option, input_taken), o.null_lists))
            paths.push_back({path, p.base, false, true});
    }
    if (o.null_lists && !any_list) fail("--null has no effect without -T or --files-from");
    if (o.output.empty()) fail("no output file given (-o FILE; see --help)");
    if (!o.archive.empty()) {
        // The archive is copied as it is: nothing that shapes entries applies.
        const std::pair<bool, const char*> unused[] = {
            {!o.paths.empty(), "file or folder paths"}, {o.store_given || o.level_given, "-m0 or a level"},
            {!o.password.empty(), "-p"},               {o.modifier_given, "--garble-modifier"},
            {o.comment_given, "-c or --comment-file"}, {o.base_given, "-C"},
            {o.rename, "--rename"},                    {o.skip_unreadable, "--skip-unreadable"},
            {o.threads_given, "--threads"},            {o.exclude_given, "--exclude, --exclude-from or --exclude-vcs"},
            {o.null_lists, "--null"},
        };
        for (const auto& [given, what] : unused)
            if (given) fail(std::string(what) + " cannot go with --archive, which copies the archive unchanged");
    } else if (paths.empty()) {
        fail(any_list ? "nothing to pack: the lists (-T) name no paths" : "nothing to pack: give at least one file or folder (see --help)");
    }
    o.paths = paths;
    if (o.modifier_given && o.password.empty()) fail("--garble-modifier has no effect without -p PASSWORD");
    if (o.store_given && o.level_given) fail("-m0 stores entries, so a compression level has no effect");
    if (o.module.empty()) o.module = default_module_path();
    if (o.threads == 0) o.threads = std::min(sys_core_count(), max_threads);
    if (o.comment.find('\0') != std::string::npos) fail("the comment must not contain NUL bytes");
    // The module shows the comment as stored, and what follows it would
    // otherwise run on in the same line.
    if (!o.comment.empty() && o.comment.back() != '\n') o.comment += '\n';
    if (o.comment.size() > max_comment)
        fail("the comment is longer than " + std::to_string(max_comment) + " bytes (line feed included)");
    return o;
}

// ---- Finding the inputs ----

struct FileId {
    uint64_t device = 0, inode = 0;
    bool operator==(const FileId&) const = default;
};

FileId id_of(const FileInfo& st) { return {st.device, st.inode}; }

struct Walk {
    const PackOptions& o;
    std::vector<Source> found;
    std::vector<std::string> errors;
    size_t name_errors = 0;            // of errors, names --rename would map
    std::vector<FileId> open_folders;  // the folders being walked, outermost first
};

// A name the module's host cannot hold: with --rename stored under the
// mapped name (said once, for the file or the folder whose name changes),
// without it refused when the walk is done.
// `name` is a whole stored name, or with `component` one name from a folder
// (where a backslash is a character like any other) that goes below `folder`.
std::string mapped_name(Walk& w, const std::string& host, const std::string& folder, const std::string& name, bool component) {
    if (!w.o.rename || name.empty()) return name;
    std::string out = component ? map_component(name, w.o.names) : map_stored_name(name, w.o.names);
    if (out == name) return out;
    std::string why = component ? component_problem(name, w.o.names) : stored_name_problem(name, w.o.names);
    say(stderr, "vaveza-pack: " + host + " stored as " + (folder.empty() ? out : folder + "\\" + out) + " (" + why + ")\n");
    return out;
}

void unreadable(Walk& w, const std::string& path, const std::string& why) {
    if (w.o.skip_unreadable)
        warn("leaving out " + path + ": " + why);
    else
        w.errors.push_back(path + ": " + why);
}

const char* kind_of(FileKind k) {
    if (k == FileKind::fifo) return "a FIFO";
    if (k == FileKind::socket) return "a socket";
    if (k == FileKind::device) return "a device";
    return "not a regular file or folder";
}

void add_path(Walk& w, const std::string& host, const std::string& name, const std::string& match, bool given);

void add_folder(Walk& w, const std::string& host, const std::string& name, const std::string& match) {
    std::vector<std::string> children;
    std::string why;
    if (!sys_list_folder(host, children, why)) return unreadable(w, host, "cannot read the folder: " + why);
    std::sort(children.begin(), children.end());
    // An empty folder gets an entry of its own, or it would not come back.
    if (children.empty() && !name.empty()) {
        Source s;
        s.disk_path = host;
        s.name = name;
        s.directory = true;
        FileInfo st;
        bool missing;
        if (sys_path_info(host, true, st, missing, why)) {
            s.mtime = st.mtime;
            s.read_only = st.read_only;
            s.dos_attributes = st.dos_attributes;
        }
        w.found.push_back(s);
    }
    std::string prefix = sys_is_separator(host.back()) ? host : host + "/";
    for (const std::string& c : children) {
        // Left out by name: never looked at, so it may be unreadable.
        std::string m = match.empty() ? c : match + "/" + c;
        if (is_excluded(w.o.exclude, m)) continue;
        if (c.find('\\') != std::string::npos && !w.o.rename) {
            w.errors.push_back(prefix + c + ": the name holds a backslash, which the archive takes for a folder separator");
            ++w.name_errors;
            continue;
        }
        std::string stored = mapped_name(w, prefix + c, name, c, true);
        size_t before = w.found.size();
        add_path(w, prefix + c, name.empty() ? stored : name + "\\" + stored, m, false);
        if (stored != c)
            for (size_t k = before; k < w.found.size(); ++k) w.found[k].mapped = true;
    }
}

void add_path(Walk& w, const std::string& host, const std::string& name, const std::string& match, bool given) {
    FileInfo link_st, st;
    bool missing;
    std::string why;
    if (!sys_path_info(host, false, link_st, missing, why)) {
        if (given && missing) {
            w.errors.push_back("cannot find " + host);
            return;
        }
        return unreadable(w, host, why);
    }
    if (!sys_path_info(host, true, st, missing, why)) {
        if (link_st.kind == FileKind::link && missing) return unreadable(w, host, "a link that leads nowhere");
        return unreadable(w, host, why);
    }
    if (st.kind == FileKind::folder) {
        FileId id = id_of(st);
        if (std::find(w.open_folders.begin(), w.open_folders.end(), id) != w.open_folders.end()) {
            warn("leaving out " + host + ": it leads back into a folder being packed");
            return;
        }
        w.open_folders.push_back(id);
        add_folder(w, host, name, match);
        w.open_folders.pop_back();
        return;
    }
    if (st.kind != FileKind::regular) {
        warn("leaving out " + host + ": " + kind_of(st.kind));
        return;
    }
    if (st.size > max_entry_size) {
        w.errors.push_back(host + ": " + std::to_string(st.size) +
                           " bytes, more than the 2 GiB - 1 bytes an archive entry holds");
        return;
    }
    if (!sys_can_open(host, why)) return unreadable(w, host, "cannot open: " + why);
    Source s;
    s.disk_path = host;
    s.name = name;
    FileId id = id_of(st);
    s.device = id.device;
    s.inode = id.inode;
    s.size = st.size;
    s.mtime = st.mtime;
    s.read_only = st.read_only;
    s.dos_attributes = st.dos_attributes;
    w.found.push_back(s);
}

std::string with_backslashes(const fs::path& p) {
    std::string out;
    for (const fs::path& part : p) {
        std::string s = sys_fs_string(part);
        if (s.empty() || s == ".") continue;
        if (!out.empty()) out += '\\';
        out += s;
    }
    return out;
}

std::string strip_trailing_slashes(std::string s) { return sys_strip_trailing_separators(s); }

// The stored name of a path as given: its last component, or with -C the
// whole path relative to DIR. A path from a list is stored as given, as
// tar stores it: relative to -C's DIR or the current folder, and an
// absolute one (without -C) without its root.
bool top_name(const PathArg& a, std::string& host, std::string& name, std::string& why) {
    if (a.listed && a.base.empty()) {
        fs::path rel = sys_fs_path(a.path).lexically_normal();
        if (rel.has_root_path()) rel = rel.relative_path();
        if (!rel.empty() && *rel.begin() == "..") {
            why = "a path in a list (-T) must not leave the current folder: " + a.path;
            return false;
        }
        host = strip_trailing_slashes(a.path);
        name = with_backslashes(rel);
        return true;
    }
    if (!a.base.empty()) {
        fs::path rel = sys_fs_path(a.path).lexically_normal();
        // On Windows also \x and D:x, tied to a drive's root or folder.
        if (rel.has_root_path() || (!rel.empty() && *rel.begin() == "..")) {
            why = "after -C, give paths inside " + a.base + ", not " + a.path;
            return false;
        }
        host = strip_trailing_slashes(a.base + "/" + a.path);
        name = with_backslashes(rel);
        return true;
    }
    host = strip_trailing_slashes(a.path);
    fs::path p = sys_fs_path(host);
    std::string last = sys_fs_string(p.filename());
    if (host == "/") {
        last.clear();
    } else if (last == "." || last == ".." || last.empty()) {
        std::error_code ec;
        fs::path real = fs::canonical(p, ec);
        last = ec ? std::string() : sys_fs_string(real.filename());
    }
    name = last;
    return true;
}

std::vector<Source> collect(const PackOptions& o) {
    Walk w{o, {}, {}, 0, {}};
    for (const PathArg& a : o.paths) {
        std::string host, name, why;
        if (!top_name(a, host, name, why)) fail(why);
        // Patterns see the names as they are, '/' between components.
        std::string match = name;
        std::replace(match.begin(), match.end(), '\\', '/');
        if (is_excluded(o.exclude, match)) continue;
        // Without -C or a list the name is one host name, whose backslash is
        // a character.
        const bool one_name = a.base.empty() && !a.listed;
        if (name.find('\\') != std::string::npos && one_name && !o.rename) {
            w.errors.push_back(host + ": the name holds a backslash, which the archive takes for a folder separator");
            ++w.name_errors;
            continue;
        }
        std::string stored = mapped_name(w, host, "", name, one_name);
        size_t before = w.found.size();
        add_path(w, host, stored, match, true);
        if (stored != name)
            for (size_t k = before; k < w.found.size(); ++k) w.found[k].mapped = true;
        for (size_t i = before; i < w.found.size(); ++i)
            if (w.found[i].name.empty()) w.errors.push_back(w.found[i].disk_path + ": no name is left to store");
    }
    for (const Source& s : w.found) {
        std::string why = stored_name_problem(s.name, o.names);
        if (why.empty()) continue;
        w.errors.push_back(s.disk_path + ": cannot be stored as " + s.name + ": " + why);
        if (stored_name_problem(map_stored_name(s.name, o.names), o.names).empty()) ++w.name_errors;
    }
    if (!w.errors.empty()) {
        for (const std::string& e : w.errors) say(stderr, "vaveza-pack: " + e + "\n");
        std::string hint = w.name_errors && !o.rename ? " (--rename stores names the module cannot write under mapped names)" : "";
        fail(std::to_string(w.errors.size()) + " input" + (w.errors.size() == 1 ? "" : "s") + " cannot be packed; nothing was written" + hint);
    }
    return w.found;
}

std::vector<Source> settle_names(const PackOptions& o, const std::vector<Source>& found) {
    NamePlan plan = plan_names(found, o.rename, o.names);
    if (!plan.clashes.empty()) {
        for (const NameClash& c : plan.clashes) {
            if (c.folder)
                say(stderr, "vaveza-pack: " + c.file + " would be extracted as " + c.as + ", where " + c.other +
                                " needs a folder of that name\n");
            else
                say(stderr, "vaveza-pack: " + c.other + " and " + c.file + " would both be extracted as " + c.as + "\n");
        }
        fail(std::to_string(plan.clashes.size()) + " name" + (plan.clashes.size() == 1 ? "" : "s") +
             " would clash on extraction, where case does not count; nothing was written (--rename stores them under new names)");
    }
    for (const NameRename& r : plan.renames) {
        const Source& s = plan.kept[r.index];
        std::string why = stored_name_problem(s.name, o.names);
        if (!why.empty()) fail(s.disk_path + ": cannot be stored as " + s.name + ": " + why);
        say(stderr, "vaveza-pack: " + s.disk_path + " stored as " + s.name + " (" + r.taken_by + " has " + r.taken_as + ")\n");
    }
    if (plan.kept.empty()) fail("nothing to pack: every input was left out");
    return plan.kept;
}

// ---- Writing ----

// A DOS stamp holds 1980 to 2107; times outside are pinned to the nearest
// end instead of wrapping into a wrong year (a 1970 file would read as 2098).
uint32_t dos_stamp_of(int64_t unix_time) {
    struct tm tm {};
    if (!vaveza::system_time_zone().local(unix_time, tm) || tm.tm_year + 1900 < 1980) return 0x00210000;  // 1980-01-01 00:00:00
    if (tm.tm_year + 1900 > 2107) return 0xFF9FBF7D;                            // 2107-12-31 23:59:58
    return pack_dos_stamp(unix_time);
}

// The stamp of an input; a time the stamp cannot hold is said, once per
// file (`said` holds the files already named, one packed twice included).
uint32_t stamp_of_source(const Source& s, std::set<std::string>& said) {
    struct tm tm {};
    int year = vaveza::system_time_zone().local(s.mtime, tm) ? tm.tm_year + 1900 : 0;  // no reading: as the earliest
    std::string id = s.directory ? s.disk_path : std::to_string(s.device) + ":" + std::to_string(s.inode);
    if ((year < 1980 || year > 2107) && said.insert(id).second)
        warn(s.disk_path + ": modified " + (year < 1980 ? "before 1980" : "after 2107") +
             ", which a DOS stamp cannot hold; stored as " + (year < 1980 ? "1980-01-01 00:00:00" : "2107-12-31 23:59:58"));
    return dos_stamp_of(s.mtime);
}

int64_t archive_time() {
    // SOURCE_DATE_EPOCH makes a build of the same files give the same bytes;
    // a value that is no time is an error, not the clock's time instead.
    if (const char* e = getenv("SOURCE_DATE_EPOCH"); e && *e) {
        char* end = nullptr;
        errno = 0;
        long long v = strtoll(e, &end, 10);
        if (*end || errno || v < 0) fail(std::string("SOURCE_DATE_EPOCH must be a number of seconds since 1970, not '") + e + "'");
        return v;
    }
    return int64_t(time(nullptr));
}

// The module, checked to be one and small enough that the archive behind it
// is found.
Bytes load_module(const std::string& path) {
    Bytes module;
    std::string why;
    if (!read_small_file(path, module, archive_search_limit, why)) {
        if (why.rfind("larger than", 0) == 0) why = "too large: its archive would start beyond 262144 (0x40000), where it would not be found";
        fail("cannot use the module " + path + ": " + why);
    }
    why = module_problem(module);
    if (!why.empty()) fail("cannot use the module " + path + ": " + why);
    uint64_t image_end = pack_image_end(module);
    uint64_t start = std::max<uint64_t>(module.size(), image_end) + 8;
    if (image_end >= archive_search_limit || start >= archive_search_limit)
        fail("the module " + path + " is too large: its archive would start at " + std::to_string(start) +
             ", at or beyond 262144 (0x40000), where it would not be found");
    return module;
}

// ---- The output ----

// -o - writes the program to standard output.
bool is_stdout(const std::string& out) { return out == "-"; }

const char stdout_shown[] = "standard output";

// The output is renamed over what -o names, so that may only be a regular
// file or a link (replaced as a link, never written through). A FIFO, a
// device or a socket is refused, and so is a link to one, to a folder or
// to a standard stream: whoever names /dev/null or /dev/stdout means to
// write into it, not to replace the system's node. Checked before anything
// is read or written.
void check_output(const std::string& out) {
    if (is_stdout(out)) {
        // Closed, its number would go to the temporary file, and the program
        // would be "written" into that.
        FileInfo st;
        std::string why;
        if (!sys_file_info(1, st, why)) fail(std::string("cannot write the program to ") + stdout_shown + ": " + why);
        if (sys_is_terminal(stdout))
            fail("will not write the program to a terminal: redirect standard output (-o - > FILE) or give -o FILE");
        return;
    }
    FileInfo entry, target;
    bool missing;
    std::string why;
    // Anything else that stops a look (a missing folder) stops the creation
    // beside it, which says so.
    if (!sys_path_info(out, false, entry, missing, why)) return;
    const char hint[] = "; the output must be a regular file (-o - writes to standard output)";
    if (entry.kind == FileKind::folder) fail("-o " + out + " is a folder");
    if (entry.kind != FileKind::link) {
        if (entry.kind != FileKind::regular) fail("-o " + out + " is " + kind_of(entry.kind) + hint);
        return;
    }
    if (!sys_path_info(out, true, target, missing, why)) return;  // a dangling link is replaced
    if (target.kind == FileKind::folder) fail("-o " + out + " is a link to a folder");
    if (target.kind != FileKind::regular) fail("-o " + out + " is a link to " + kind_of(target.kind) + hint);
    const char* streams[] = {"standard input", "standard output", "standard error"};
    for (int fd = 0; fd < 3; ++fd) {
        FileInfo st;
        if (sys_file_info(fd, st, why) && id_of(st) == id_of(target))
            fail("-o " + out + " is a link to " + streams[fd] + "; give -o - to write the program to standard output");
    }
}

// The folder an entry is in, as a path, and its name there.
void split_entry(const std::string& path, std::string& folder, std::string& name) {
    size_t end = path.size();
    while (end > 0 && !sys_is_separator(path[end - 1])) --end;
    if (end == 0 && path.size() > 2 && sys_path_is_rooted(path.substr(0, 2))) end = 2;  // C:x on Windows
    folder = end == 0 ? "." : path.substr(0, end);
    name = path.substr(end);
}

bool folder_id(const std::string& folder, FileId& id) {
    FileInfo st;
    bool missing;
    std::string why;
    if (!sys_path_info(folder, true, st, missing, why)) return false;
    id = id_of(st);
    return true;
}

// The program replaces what -o names, so that must not be anything to be
// packed: neither an entry the walk reached (a file given, one inside a
// folder given, a link among them) nor the file whose data an input leads
// to when no other name keeps it. Another name of an input (a hard link
// elsewhere, or a link at -o) is no danger and does not change what is
// packed. Standard output, when it is a file among the inputs, is left out.
std::vector<Source> check_output_against(const std::string& out, std::vector<Source> found) {
    std::string why;
    if (is_stdout(out)) {
        FileInfo st;
        if (!sys_file_info(1, st, why) || st.kind != FileKind::regular) return found;
        std::erase_if(found, [&](const Source& s) {
            if (s.directory || FileId{s.device, s.inode} != id_of(st)) return false;
            warn("leaving out " + s.disk_path + ": it is the output file (standard output)");
            return true;
        });
        return found;
    }
    FileInfo entry;
    bool missing;
    std::string out_folder, out_name;
    FileId out_in;
    split_entry(out, out_folder, out_name);
    if (!sys_path_info(out, false, entry, missing, why) || !folder_id(out_folder, out_in)) return found;
    for (const Source& s : found) {
        if (s.directory) continue;
        std::string folder, name;
        FileId in;
        split_entry(s.disk_path, folder, name);
        const bool same_entry = sys_same_name(name, out_name) && folder_id(folder, in) && in == out_in;
        const bool only_name = entry.kind == FileKind::regular && entry.links <= 1 && FileId{s.device, s.inode} == id_of(entry);
        if (same_entry || only_name)
            fail("-o " + out + " names one of the inputs (" + s.disk_path +
                 "), which the program would replace; write it outside the inputs");
    }
    return found;
}

// --icon and --version-info: the module's resources rewritten, and the size
// checked again, since an icon takes room below the archive's start.
void dress_module(const PackOptions& o, Bytes& module) {
    Bytes icon;
    std::string why;
    if (!o.icon.empty() && !read_small_file(o.icon, icon, archive_search_limit, why))
        fail("cannot read the icon " + o.icon + ": " + why);
    if (!pe_set_face(module, o.module, icon, o.icon, o.version_info, why)) fail("cannot set the icon or version text: " + why);
    uint64_t start = std::max<uint64_t>(module.size(), pack_image_end(lay_out_module(module))) + 8;
    if (start >= archive_search_limit)
        fail("with its icon and version text the module " + o.module + " is too large: its archive would start at " +
             std::to_string(start) + ", at or beyond 262144 (0x40000), where it would not be found");
}

StreamOutput open_output(const std::string& out) {
    int fd;
    std::string why;
    // Packing seeks back to fill in each entry's header, so standard output
    // gets the program from a nameless temporary file once it is whole.
    if (is_stdout(out)) {
        if (!sys_create_scratch(fd, why)) fail(why);
        return StreamOutput{fd, "the temporary file for standard output", 0};
    }
    if (out.size() + 7 >= TEMP_PATH_MAX) fail("the output path is too long: " + out);
    if (!sys_create_temp_beside(out, fd, why)) fail("cannot create a file beside " + out + ": " + why);
    return StreamOutput{fd, out, 0};
}

void write_or_fail(StreamOutput& out, const Bytes& b) {
    std::string why;
    if (!stream_write(out, b.data(), b.size(), why)) fail("cannot write " + out.shown + ": " + why);
}

// Module, padding to its image end, and the trailer that checks them.
void write_front(StreamOutput& out, const Bytes& module) {
    Bytes front = write_sfx(module, Bytes());
    write_or_fail(out, front);
}

void finish_output(StreamOutput& out, const std::string& path) {
    std::string why;
    if (!is_stdout(path)) {
        if (!sys_finish_temp(out.fd, out.position, path, why)) fail("cannot write " + path + ": " + why);
        return;
    }
    std::vector<uint8_t> buf(1 << 20);
    for (uint64_t at = 0; at < out.position;) {
        size_t got;
        if (!sys_read_at(out.fd, buf.data(), size_t(std::min<uint64_t>(buf.size(), out.position - at)), at, got, why) || got == 0)
            fail("cannot read back " + out.shown + ": " + (got == 0 ? std::string("it became shorter") : why));
        if (!sys_write_stdout(buf.data(), got, why)) fail(std::string("cannot write to ") + stdout_shown + ": " + why);
        at += got;
    }
    sys_close(out.fd, why);
}

// ---- Progress ----

struct Progress {
    bool shown = false;
    uint64_t total = 0;
    std::chrono::steady_clock::time_point start, last;
    size_t width = 0;
};

std::string size_text(double b) {
    const char* units[] = {"B", "KB", "MB", "GB", "TB"};
    int u = 0;
    while (b >= 1000 && u < 4) {
        b /= 1000;
        ++u;
    }
    char buf[32];
    snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", b, units[u]);
    return buf;
}

// The columns a progress line may take on standard error's terminal.
size_t line_room() {
    const int columns = sys_terminal_width(stderr);
    return columns > 0 ? size_t(columns - 1) : 79;
}

void draw(Progress& p, uint64_t done, bool force) {
    if (!p.shown) return;
    auto now = std::chrono::steady_clock::now();
    if (!force && now - p.last < std::chrono::milliseconds(200)) return;
    p.last = now;
    double seconds = std::chrono::duration<double>(now - p.start).count();
    double rate = seconds > 0 ? double(done) / seconds : 0;
    char left[32] = "";
    if (rate > 0 && done > 0) {
        long s = long(double(p.total - done) / rate + 0.5);
        snprintf(left, sizeof left, ", %ld:%02ld left", s / 60, s % 60);
    }
    // Asked at every draw, so that a resized terminal gets a line that fits.
    // The last column stays free: a line that fills it wraps on some terminals.
    const size_t room = line_room();
    const std::string amount = size_text(double(done)) + " of " + size_text(double(p.total));
    std::string line;
    for (const std::string& choice : {amount + ", " + size_text(rate) + "/s" + left, amount + left, amount, size_text(double(done))}) {
        line = choice;
        if (line.size() <= room) break;
    }
    if (line.size() > room) line.resize(room);
    size_t w = line.size();
    if (w < p.width) line.append(std::min(p.width, room) - w, ' ');
    p.width = w;
    sys_print(stderr, "\r" + line);
    fflush(stderr);
}

void clear(Progress& p) {
    if (!p.shown || p.width == 0) return;
    sys_print(stderr, "\r" + std::string(std::min(p.width, line_room()), ' ') + "\r");
    fflush(stderr);
}

std::string plural(uint64_t n, const char* one, const char* many) { return std::to_string(n) + " " + (n == 1 ? one : many); }

void summary(const PackOptions& o, const StreamOutput& out, const std::string& what, uint64_t in, uint64_t stored) {
    if (o.quiet) return;
    // Standard output holds the program itself.
    const bool piped = is_stdout(o.output);
    double ratio = in ? 100.0 * double(stored) / double(in) : 100.0;
    char percent[32];
    snprintf(percent, sizeof percent, "%.1f%%", ratio);
    say(piped ? stderr : stdout, (piped ? stdout_shown : o.output) + ": " + what + ", " + plural(in, "byte", "bytes") +
                                     " in, " + plural(stored, "byte", "bytes") + " out (" + percent + "), " +
                                     plural(out.position, "byte", "bytes") + " written\n");
}

// ---- The two jobs ----

void wrap_archive(const PackOptions& o, const Bytes& module) {
    int fd;
    std::string why;
    if (!sys_open_read(o.archive, fd, why)) fail("cannot open " + o.archive + ": " + why);
    FoundArchive found;
    if (!find_archive(fd, found, why)) fail(o.archive + ": " + why);
    FileInfo in_st, out_st;
    bool missing;
    if (!is_stdout(o.output) && sys_file_info(fd, in_st, why) && sys_path_info(o.output, true, out_st, missing, why) &&
        id_of(in_st) == id_of(out_st))
        fail("-o " + o.output + " names the archive being copied");
    StreamOutput out = open_output(o.output);
    write_front(out, module);
    std::vector<uint8_t> buf(1 << 20);
    for (uint64_t at = found.start; at < found.end;) {
        size_t n = size_t(std::min<uint64_t>(buf.size(), found.end - at));
        size_t got;
        if (!sys_read_at(fd, buf.data(), n, at, got, why)) fail("cannot read " + o.archive + ": " + why);
        if (got == 0) fail("cannot read " + o.archive + ": it became shorter");
        if (!stream_write(out, buf.data(), got, why)) fail("cannot write " + o.output + ": " + why);
        at += got;
    }
    sys_close(fd, why);
    finish_output(out, o.output);
    summary(o, out, plural(found.entries, "entry", "entries") + " copied", found.end - found.start, found.end - found.start);
}

void pack_files(const PackOptions& o, const Bytes& module) {
    std::vector<Source> sources = settle_names(o, check_output_against(o.output, collect(o)));
    std::vector<uint32_t> stamps;
    uint64_t total = 0;
    std::set<std::string> said;
    for (const Source& s : sources) {
        stamps.push_back(stamp_of_source(s, said));
        total += s.size;
    }

    PackHeader main;
    main.file_type = 2;
    main.host_os = 0;
    // The archive's own name; standard output has none.
    main.name = is_stdout(o.output) ? std::string() : sys_fs_string(sys_fs_path(o.output).filename());
    if (main.name.size() > max_name) main.name.resize(max_name);
    main.comment = o.comment;
    main.stamp = dos_stamp_of(archive_time());
    if (main.first_header_size + main.name.size() + 1 + main.comment.size() + 1 > max_basic_header)
        fail("the comment is too long for the archive header");

    StreamOutput out = open_output(o.output);
    write_front(out, module);
    write_or_fail(out, write_basic_header(main));

    Progress p;
    p.shown = !o.quiet && sys_is_terminal(stderr);
    p.total = total;
    p.start = std::chrono::steady_clock::now();
    p.last = p.start - std::chrono::seconds(1);  // the first piece written shows the line
    StreamSettings settings;
    settings.compress = o.compress;
    settings.level = o.level;
    settings.threads = o.threads;
    settings.password = o.password;
    settings.modifier = o.modifier;
    StreamTotals totals;
    std::string why;
    bool ok = stream_entries(out, sources, stamps, settings, [&](uint64_t done) { draw(p, done, false); }, totals, why);
    clear(p);
    if (!ok) fail(why);
    write_or_fail(out, Bytes{0x60, 0xEA, 0x00, 0x00});
    finish_output(out, o.output);
    // Counted as the kit's listing counts: every entry, folders too.
    std::string what = plural(totals.files, "file", "files");
    if (totals.folders)
        what = plural(totals.files + totals.folders, "entry", "entries") + " (" + what + ", " +
               plural(totals.folders, "empty folder", "empty folders") + ")";
    summary(o, out, what, totals.bytes_in, totals.bytes_out);
}

}  // namespace

namespace {

int pack_main(int argc, char** argv) {
    PackOptions o = parse_arguments(argc, argv);
    check_output(o.output);
    sys_set_break_cleanup();
    Bytes module = load_module(o.module);
    o.names = module_is_pe(module) ? NameRules::windows : NameRules::dos;
    if (!o.icon.empty() || !o.version_info.empty()) dress_module(o, module);
    if (!o.archive.empty())
        wrap_archive(o, module);
    else
        pack_files(o, module);
    return 0;
}

}  // namespace

#ifdef _WIN32
// The wide command line, so that names in any script reach the packer whole.
int wmain(int argc, wchar_t** wargv) {
    std::vector<std::string> args = sys_arguments(argc, wargv);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return pack_main(int(args.size()), argv.data());
}
#else
int main(int argc, char** argv) { return pack_main(argc, argv); }
#endif
