/*
 * Turns the command line into a ParsedArguments, and prints the help from the same table that
 * drives the parse. parse_arguments walks the arguments once, looks each option up in option_table
 * and lets that row's handler write into the shared ArgState; paths and -T lists are only queued,
 * each with the -C in force at that point. After the walk read_path_lists expands the lists in
 * place, and check_combination then refuses what does not go together and fills in defaults. Both
 * need the whole command line, so their order matters. Helpers report failure as a non-empty
 * message, and the first one ends the parse.
 */
#include "pack/options.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "pack/module_path.h"
#include "pack/read_whole.h"
#include "pack/system_io.h"
#include "vaveza/vaveza.h"

namespace vaveza::pack {

namespace {

// Compared with the comment only after check_combination has added its final line feed, so that
// byte counts too.
constexpr size_t max_comment = vaveza::module_comment_limit;

// What an option's handler works on: the options so far, the -C in force,
// and whether standard input is taken by a list.
struct ArgState {
    // References to parse_arguments' own variables: what one handler changes, the next one sees.
    // base is copied into each path as it is queued, so a later -C leaves earlier paths alone.
    PackOptions& o;
    std::string& base;
    bool& input_taken;
};

// Handles option `name` (as typed) with its value (empty for an option
// without one); returns the error message, or empty.
using Handler = std::string (*)(ArgState& s, const std::string& name, const std::string& value);

// One row serves both the parse and --help. A row without a section continues the one above it, so
// moving a row can move it to another heading. handle may be null only where `ends` is not pack,
// because the parse returns there before calling it.
struct OptionEntry {
    const char* section;  // the help section this option opens, or nullptr
    const char* names;    // every spelling, space-separated
    const char* shown;    // as --help shows it, the value's name included
    bool takes_value;
    const char* help;     // lines after the first go under it
    Handler handle;
    // Checked before the value is taken, so that a repeated option is
    // refused as such even where its value is missing.
    Handler before = nullptr;
    // --help and --version end the parse with their action.
    ParsedArguments::Action ends = ParsedArguments::pack;
};

std::string ok() { return std::string(); }

// A whole number from lo to hi.
bool parse_number(const std::string& v, long lo, long hi, long& n) {
    // strtol sets errno on overflow but does not clear it on success, so it is zeroed first. `end`
    // must have reached the closing NUL, which refuses 12x; an empty string would pass that test
    // with 0 and has its own. n is written even when the result is false.
    char* end = nullptr;
    errno = 0;
    n = strtol(v.c_str(), &end, 10);
    return !v.empty() && !*end && !errno && n >= lo && n <= hi;
}

// Patterns as tar takes them: "./x" is x, and "dir/" is dir.
std::string plain_pattern(std::string p) {
    while (p.size() > 2 && p.compare(0, 2, "./") == 0) p.erase(0, 2);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    // The size tests above leave at least one character: "././x/" becomes x, "./" becomes . and
    // "/" stays. Only an empty pattern comes out empty, which is what --exclude tests for.
    return p;
}

// Takes the level from the spelling typed: -7 gives '7' - '0' = 7. The table sends only -1 to -9
// here, so there is no range check. The last level given wins.
std::string set_level(ArgState& s, const std::string& name, const std::string&) {
    s.o.level = name[1] - '0';
    s.o.level_given = true;
    return ok();
}

// Serves both -c and --comment-file, told apart by the spelling typed. The flag is set even for an
// empty comment, so a second one is still refused by the rows' `before`.
std::string read_comment(ArgState& s, const std::string& name, const std::string& v) {
    s.o.comment_given = true;
    if (name == "-c") {
        s.o.comment = v;
        return ok();
    }
    Bytes b;
    std::string why;
    if (!read_small_file(v, b, 1 << 20, why)) return "cannot read the comment file " + v + ": " + why;
    // Copied byte for byte, NULs included, so that check_combination can find and refuse them.
    s.o.comment.assign(b.begin(), b.end());
    return ok();
}

// Reads its file during the walk over the arguments, not after it as -T does. The list is split
// with `false`, so --null has no bearing on it. input_taken is the same flag the -T lists use
// later.
std::string exclude_from(ArgState& s, const std::string& name, const std::string& v) {
    std::string text, error;
    if (!read_list(v, name, s.input_taken, text, error)) return error;
    for (const std::string& p : split_list(text, false)) s.o.exclude.patterns.push_back(plain_pattern(p));
    s.o.exclude_given = true;
    return ok();
}

// Help prints the rows in this order. Handlers run in command-line order, so an option that
// assigns its value keeps the last one given, while one that appends keeps them all.
const OptionEntry option_table[] = {
    {"Input selection", "-C", "-C DIR", true, "the paths after it are taken in DIR and stored as given",
     [](ArgState& s, const std::string&, const std::string& dir) {
         // An empty base stands for no -C at all, so an empty folder cannot be let through. For
         // the line below: -C a -C b leaves a/b, and -C a -C /b leaves /b.
         if (dir.empty()) return std::string("-C needs a folder");
         // As with tar, a relative folder after another -C lies inside it.
         s.base = s.base.empty() || sys_path_is_rooted(dir) ? dir : s.base + "/" + dir;
         s.o.base_given = true;
         return ok();
     }},
    {nullptr, "-T --files-from", "-T, --files-from FILE", true, "the paths listed in FILE, one a line (- for standard input)",
     [](ArgState& s, const std::string&, const std::string& v) {
         // Only queued here, with list set and the present -C. Reading waits until all options are
         // known, so --null works after -T as well as before it.
         s.o.paths.push_back({v, s.base, true});
         return ok();
     }},
    {nullptr, "--null", "--null", false, "the lists of -T are NUL-separated (find -print0)",
     [](ArgState& s, const std::string&, const std::string&) {
         s.o.null_lists = true;
         return ok();
     }},
    {nullptr, "--exclude", "--exclude PATTERN", true, "leave out names matching PATTERN (*.o, build, a/**.tmp)",
     [](ArgState& s, const std::string&, const std::string& v) {
         std::string p = plain_pattern(v);
         if (p.empty()) return std::string("--exclude needs a pattern");
         s.o.exclude.patterns.push_back(p);
         s.o.exclude_given = true;
         return ok();
     }},
    {nullptr, "-X --exclude-from", "-X, --exclude-from FILE", true, "the patterns listed in FILE, one a line", exclude_from},
    {nullptr, "--exclude-vcs", "--exclude-vcs", false, "leave out version control's files (.git, .svn, CVS...)",
     [](ArgState& s, const std::string&, const std::string&) {
         s.o.exclude.vcs = true;
         s.o.exclude_given = true;
         return ok();
     }},
    {nullptr, "--skip-unreadable", "--skip-unreadable", false, "leave out unreadable files and dangling links, warning",
     [](ArgState& s, const std::string&, const std::string&) {
         s.o.skip_unreadable = true;
         return ok();
     }},
    {nullptr, "--archive", "--archive FILE", true,
     "put the module in front of the archive in FILE (a bare\narchive or a self-extractor), copied unchanged",
     [](ArgState& s, const std::string&, const std::string& v) {
         s.o.archive = v;
         return ok();
     },
     [](ArgState& s, const std::string&, const std::string&) {
         return s.o.archive.empty() ? ok() : std::string("give --archive only once");
     }},
    {"Names", "--rename", "--rename", false,
     "store names that would clash under a ~N suffix, and names\nthe module's host cannot hold under mapped names",
     [](ArgState& s, const std::string&, const std::string&) {
         s.o.rename = true;
         return ok();
     }},
    {"Compression", "-1 -2 -3 -4 -5 -6 -7 -8 -9", "-1 .. -9", false,
     "compression level: -1 fastest, -9 smallest (default -6)", set_level},
    {nullptr, "-m0", "-m0", false, "store entries as they are",
     [](ArgState& s, const std::string&, const std::string&) {
         // -m0 and -m1 undo each other, the last one winning. As -m1 also clears store_given, -m0
         // -m1 -9 is accepted, while -m1 -m0 -9 is refused by check_combination.
         s.o.compress = false;
         s.o.store_given = true;
         return ok();
     }},
    {nullptr, "-m1", "-m1", false, "compress entries (default; stored when that is no smaller)",
     [](ArgState& s, const std::string&, const std::string&) {
         s.o.compress = true;
         s.o.store_given = false;
         return ok();
     }},
    {nullptr, "--threads", "--threads N", true,
     "compress on N threads (default: every core); the output\nis the same for any N",
     [](ArgState& s, const std::string&, const std::string& v) {
         long n;
         // Zero is refused because in PackOptions it stands for a thread per core, which
         // check_combination fills in.
         if (!parse_number(v, 1, max_threads, n))
             return "--threads takes a number from 1 to " + std::to_string(max_threads) + ", not '" + v + "'";
         s.o.threads = int(n);
         s.o.threads_given = true;
         return ok();
     }},
    {nullptr, "-p", "-p PASSWORD", true, "scramble the entries' data with a password",
     [](ArgState& s, const std::string&, const std::string& v) {
         // An empty password means no scrambling to the rest of the options, so taking one would
         // silently turn it off.
         if (v.empty()) return std::string("-p needs a password of at least one character");
         s.o.password = v;
         return ok();
     }},
    {nullptr, "--garble-modifier", "--garble-modifier N", true, "scrambling modifier, 0 to 255 (default 0; needs -p)",
     [](ArgState& s, const std::string&, const std::string& v) {
         long n;
         // The range check has to precede the narrowing to uint8_t below, where 256 would turn
         // into 0.
         if (!parse_number(v, 0, 255, n)) return "--garble-modifier takes a number from 0 to 255, not '" + v + "'";
         s.o.modifier = uint8_t(n);
         s.o.modifier_given = true;
         return ok();
     }},
    {"Output", "-o", "-o FILE", true, "the self-extracting program to write (- for standard output)",
     [](ArgState& s, const std::string&, const std::string& v) {
         // check_combination takes an empty output for a missing -o, so an empty name is refused
         // here with its own message.
         if (v.empty()) return std::string("-o needs a file name");
         s.o.output = v;
         return ok();
     }},
    {nullptr, "-c", "-c TEXT", true, "archive comment (a first line beginning with )) is an options line)", read_comment,
     [](ArgState& s, const std::string&, const std::string&) {
         // The flag is common to both rows, so -c followed by --comment-file is refused just as -c
         // twice is.
         return s.o.comment_given ? std::string("give the comment only once (-c or --comment-file)") : ok();
     }},
    {nullptr, "--comment-file", "--comment-file FILE", true, "archive comment from a file", read_comment,
     [](ArgState& s, const std::string&, const std::string&) {
         return s.o.comment_given ? std::string("give the comment only once (-c or --comment-file)") : ok();
     }},
    {nullptr, "--module", "--module FILE", true, "the module to put in front (default: the one installed with this program)",
     [](ArgState& s, const std::string&, const std::string& v) {
         // An empty value acts as if the option had not been given: check_combination then fills
         // in the default module.
         s.o.module = v;
         return ok();
     }},
    {nullptr, "--icon", "--icon FILE.ico", true, "a Windows module's icon in the self-extractor",
     [](ArgState& s, const std::string&, const std::string& v) {
         s.o.icon = v;
         return ok();
     }},
    {nullptr, "--version-info", "--version-info KEY=VALUE", true,
     "a text of a Windows module's version resource (ProductName,\nProductVersion, FileDescription, CompanyName, LegalCopyright, ...)",
     [](ArgState& s, const std::string&, const std::string& v) {
         // Kept whole and in order; KEY and VALUE are not separated in the parse.
         s.o.version_info.push_back(v);
         return ok();
     }},
    {nullptr, "-q", "-q", false, "no progress line and no closing summary (warnings stay)",
     [](ArgState& s, const std::string&, const std::string&) {
         s.o.quiet = true;
         return ok();
     }},
    {nullptr, "--version", "--version", false, "the version of this program", nullptr, nullptr, ParsedArguments::version},
    {nullptr, "--help -h", "--help", false, "this text", nullptr, nullptr, ParsedArguments::help},
};

// Returns a pointer into option_table, or nullptr for an unknown spelling.
const OptionEntry* find_option(const std::string& name) {
    for (const OptionEntry& known : option_table) {
        // Blanks around both sides make the search match whole spellings: --exclude is not found
        // in the row of --exclude-from, nor -m in that of -m0.
        const std::string names = std::string(" ") + known.names + " ";
        if (names.find(" " + name + " ") != std::string::npos) return &known;
    }
    return nullptr;
}

// Where the help column of --help starts.
constexpr size_t help_column = 24;

const char usage_head[] =
    "Usage: vaveza-pack -o OUT [options] [-C DIR] PATH...\n"
    "       vaveza-pack -o OUT [--module FILE] --archive FILE\n"
    "Makes a self-extracting program from files and folders (folders recursively),\n"
    "or puts the module in front of an existing archive.\n";

// Goes out as it stands after the option rows. Nothing wraps or indents it, so line breaks and the
// columns of the examples are kept by hand.
const char usage_tail[] =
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

// Builds a fresh result, so on an error the caller gets the message with default options, not
// those parsed so far.
ParsedArguments failed(std::string message) {
    ParsedArguments r;
    r.action = ParsedArguments::error;
    r.message = std::move(message);
    return r;
}

// The lists, read in place: their paths stand where -T stood, relative to
// the -C in force there.
std::string read_path_lists(PackOptions& o, bool& input_taken, bool& any_list) {
    // Collected in a second vector so that the order of the command line holds: a -T list b, with
    // x and y in the list, gives a, x, y, b. If a list cannot be read, o.paths is left as it was.
    std::vector<PathArg> paths;
    for (const PathArg& p : o.paths) {
        if (!p.list) {
            paths.push_back(p);
            continue;
        }
        // Set even if the list turns out empty, which lets check_combination say that the lists
        // name no paths rather than that none were given.
        any_list = true;
        const std::string option = "-T " + p.path;
        std::string text, error;
        if (!read_list(p.path, option, input_taken, text, error)) return error;
        // The new entries have list false and listed true: a line of a list is a path whatever it
        // looks like, and is not expanded again. Each takes the -C that stood before its -T.
        for (const std::string& path : split_list(text, o.null_lists)) paths.push_back({path, p.base, false, true});
    }
    o.paths = std::move(paths);
    return ok();
}

// What does not go together, and the defaults; `given_paths`: whether the
// command line named paths or lists before they were read.
std::string check_combination(PackOptions& o, bool given_paths, bool any_list) {
    // any_list comes from read_path_lists, because by now no entry in o.paths is marked as a list
    // any more.
    if (o.null_lists && !any_list) return "--null has no effect without -T or --files-from";
    if (o.output.empty()) return "no output file given (-o FILE; see --help)";
    if (!o.archive.empty()) {
        // The archive is copied as it is: nothing that shapes entries applies.
        const std::pair<bool, const char*> unused[] = {
            {given_paths, "file or folder paths"},     {o.store_given || o.level_given, "-m0 or a level"},
            {!o.password.empty(), "-p"},               {o.modifier_given, "--garble-modifier"},
            {o.comment_given, "-c or --comment-file"}, {o.base_given, "-C"},
            {o.rename, "--rename"},                    {o.skip_unreadable, "--skip-unreadable"},
            {o.threads_given, "--threads"},            {o.exclude_given, "--exclude, --exclude-from or --exclude-vcs"},
            {o.null_lists, "--null"},
        };
        // The first entry that applies is the one reported, so -9 --rename with --archive names
        // the level. --module, --icon, --version-info and -q are not in the table and may
        // accompany an archive.
        for (const auto& [given, what] : unused)
            if (given) return std::string(what) + " cannot go with --archive, which copies the archive unchanged";
    } else if (o.paths.empty()) {
        return any_list ? "nothing to pack: the lists (-T) name no paths" : "nothing to pack: give at least one file or folder (see --help)";
    }
    if (o.modifier_given && o.password.empty()) return "--garble-modifier has no effect without -p PASSWORD";
    if (o.store_given && o.level_given) return "-m0 stores entries, so a compression level has no effect";
    if (o.module.empty()) o.module = default_module_path();
    // Only the default needs the cap, since --threads has checked its own range: 384 cores give
    // 256 threads, 8 give 8.
    if (o.threads == 0) o.threads = std::min(sys_core_count(), max_threads);
    if (o.comment.find('\0') != std::string::npos) return "the comment must not contain NUL bytes";
    // The module shows the comment as stored, and what follows it would
    // otherwise run on in the same line.
    if (!o.comment.empty() && o.comment.back() != '\n') o.comment += '\n';
    // A comment of exactly max_comment bytes fits if it already ends in a line feed; without one
    // it has just grown by a byte and is refused.
    if (o.comment.size() > max_comment)
        return "the comment is longer than " + std::to_string(max_comment) + " bytes (line feed included)";
    return ok();
}

}  // namespace

// Joins the head, one block per table row and the tail. Every line feed in a row's help is
// followed by 24 blanks, which keeps continuation lines in the help column.
std::string usage_text() {
    std::string text = usage_head;
    for (const OptionEntry& known : option_table) {
        if (known.section) text += std::string("\n") + known.section + ":\n";
        // The two leading blanks count towards the column. "  -o FILE" is 9 characters and gets 15
        // blanks; "  -X, --exclude-from FILE" is 25, so its help starts on the next line. At least
        // two blanks always separate the name from help on the same line.
        std::string line = std::string("  ") + known.shown;
        // A name too long for the column puts its help on the next line.
        if (line.size() + 2 > help_column) line += "\n" + std::string(help_column, ' ');
        else line.append(help_column - line.size(), ' ');
        for (const char* h = known.help; *h; ++h) line += *h == '\n' ? "\n" + std::string(help_column, ' ') : std::string(1, *h);
        text += line + "\n";
    }
    return text + usage_tail;
}

// Options and paths may be mixed freely. The first error ends the walk, and --help or --version
// ends it just as early, so a mistake before them is still reported while one after them is not.
ParsedArguments parse_arguments(int argc, char** argv) {
    ParsedArguments r;
    PackOptions& o = r.options;
    std::string base;
    bool input_taken = false;
    ArgState state{o, base, input_taken};
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // A lone - and an empty argument count as paths, as does everything after --. The path is
        // stored with the -C in force now.
        if (options_done || a.empty() || a[0] != '-' || a == "-") {
            o.paths.push_back({a, base});
            continue;
        }
        // --option=VALUE
        bool has_inline = false;
        std::string inline_value;
        // Only long options are split, and at the first equals sign:
        // --version-info=ProductName=Kit has the value ProductName=Kit. A short -c=x stays whole
        // and ends as an unknown option.
        if (a.rfind("--", 0) == 0 && a.find('=') != std::string::npos) {
            inline_value = a.substr(a.find('=') + 1);
            a.resize(a.find('='));
            has_inline = true;
        }
        if (a == "--") {
            // Reached by an argument such as --=x, whose name is -- once the value is cut off.
            if (has_inline) return failed("-- takes no value");
            options_done = true;
            continue;
        }
        const OptionEntry* known = find_option(a);
        if (!known) return failed("unknown option '" + a + "' (see --help)");
        // Returns before the lists are read and the combinations checked, so --help needs neither
        // an output file nor paths.
        if (known->ends != ParsedArguments::pack) {
            r.action = known->ends;
            return r;
        }
        if (known->before)
            if (std::string e = known->before(state, a, ""); !e.empty()) return failed(e);
        std::string value;
        if (known->takes_value) {
            if (has_inline) {
                value = inline_value;
                // Marks the inline value as used. If has_inline is still set after the handler has
                // run, the option takes no value and the argument is refused.
                has_inline = false;
            } else if (i + 1 >= argc) {
                return failed(a + " needs a value (see --help)");
            } else {
                // The next argument is taken whatever it begins with, which is what lets -o - and
                // -T - work. The increment keeps the loop from seeing it again.
                value = argv[++i];
            }
        }
        if (std::string e = known->handle(state, a, value); !e.empty()) return failed(e);
        if (has_inline) return failed(a + " takes no value");
    }
    // Must be taken before the lists are read: an empty list leaves o.paths empty, and --archive
    // would then not notice that -T was given.
    const bool given_paths = !o.paths.empty();
    bool any_list = false;
    if (std::string e = read_path_lists(o, input_taken, any_list); !e.empty()) return failed(e);
    if (std::string e = check_combination(o, given_paths, any_list); !e.empty()) return failed(e);
    return r;
}

}  // namespace vaveza::pack
