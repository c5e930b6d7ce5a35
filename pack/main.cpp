// vaveza-pack: makes a self-extracting program from files and folders, or
// puts the module in front of an existing archive. The command line, the
// two jobs and their messages; the parts are the packer's library.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "pack/collect.h"
#include "pack/messages.h"
#include "pack/options.h"
#include "pack/output.h"
#include "pack/pe_resources.h"
#include "pack/progress.h"
#include "pack/read_whole.h"
#include "pack/rewrap.h"
#include "pack/settle.h"
#include "pack/stamps.h"
#include "pack/stream.h"
#include "pack/system_io.h"
#include "pack/writer.h"
#include "vaveza/vaveza.h"

using namespace vaveza::pack;

#ifndef VAVEZA_VERSION
// Used only when the build does not define a version.
#define VAVEZA_VERSION "0.0.0"
#endif

namespace {

// The module's own limits: the archive is looked for below search_limit,
// names and comments are cut to their fields.
constexpr uint32_t archive_search_limit = vaveza::search_limit;
constexpr size_t max_basic_header = vaveza::max_basic_header;
constexpr size_t max_name = vaveza::module_name_limit;

// Leaves by exit, which does not unwind the stack: destructors of the callers' locals do not run,
// so the temporary output has to be dealt with here, before the message.
[[noreturn]] void fail(const std::string& message) {
    sys_remove_temp();
    say(stderr, "vaveza-pack: " + message + "\n");
    exit(1);
}

// A fatal problem ends the run at once. Other errors are all printed first, so one run shows the
// whole list, and the closing failure message follows them.
std::vector<Source> collect_or_fail(const PackOptions& o) {
    Collected c = collect_inputs(o);
    if (!c.fatal.empty()) fail(c.fatal);
    if (!c.errors.empty()) {
        for (const std::string& e : c.errors) say(stderr, "vaveza-pack: " + e + "\n");
        fail(c.failure);
    }
    return std::move(c.found);
}

// Takes the list and hands it back unchanged, so that the check can sit between collecting and
// settling in one expression.
std::vector<Source> check_against_or_fail(const std::string& out, std::vector<Source> found) {
    std::string why;
    if (!check_output_against(out, found, why)) fail(why);
    return found;
}

// Prints what settle_names has to say even when it also reports an error, so those lines come
// before the failure. They are printed as they are, with no prefix or newline added.
std::vector<Source> settle_or_fail(const PackOptions& o, const std::vector<Source>& found) {
    Settled s = settle_names(found, o.rename, o.names);
    for (const std::string& line : s.said) say(stderr, line);
    if (!s.error.empty()) fail(s.error);
    return std::move(s.kept);
}

// The module, checked to be one and small enough that the archive behind it
// is found.
Bytes load_module(const std::string& path) {
    Bytes module;
    std::string why;
    if (!read_small_file(path, module, archive_search_limit, why)) {
        // Recognised by the opening words of read_small_file's message; if that wording changes,
        // the plainer reason is shown instead.
        if (why.rfind("larger than", 0) == 0) why = "too large: its archive would start beyond 262144 (0x40000), where it would not be found";
        fail("cannot use the module " + path + ": " + why);
    }
    why = module_problem(module);
    if (!why.empty()) fail("cannot use the module " + path + ": " + why);
    uint64_t image_end = pack_image_end(module);
    // The archive begins 8 bytes after the file's end or the image's end, whichever is later: a
    // 100,000-byte module with its image end at 120,000 puts it at 120,008. The image end is also
    // tested alone below, since adding 8 to a huge one could wrap round to a small start.
    uint64_t start = std::max<uint64_t>(module.size(), image_end) + 8;
    if (image_end >= archive_search_limit || start >= archive_search_limit)
        fail("the module " + path + " is too large: its archive would start at " + std::to_string(start) +
             ", at or beyond 262144 (0x40000), where it would not be found");
    return module;
}

// --icon and --version-info: the module's resources rewritten, and the size
// checked again, since an icon takes room below the archive's start.
void dress_module(const PackOptions& o, Bytes& module) {
    Bytes icon;
    std::string why;
    // With only version text given, icon stays empty and is passed on like that.
    if (!o.icon.empty() && !read_small_file(o.icon, icon, archive_search_limit, why))
        fail("cannot read the icon " + o.icon + ": " + why);
    if (!pe_set_face(module, o.module, icon, o.icon, o.version_info, why)) fail("cannot set the icon or version text: " + why);
    // Here the image end is taken from the module as lay_out_module returns it, not from the bytes
    // as read.
    uint64_t start = std::max<uint64_t>(module.size(), pack_image_end(lay_out_module(module))) + 8;
    if (start >= archive_search_limit)
        fail("with its icon and version text the module " + o.module + " is too large: its archive would start at " +
             std::to_string(start) + ", at or beyond 262144 (0x40000), where it would not be found");
}

StreamOutput open_or_fail(const std::string& path) {
    StreamOutput out;
    std::string why;
    if (!open_output(path, out, why)) fail(why);
    return out;
}

void finish_or_fail(StreamOutput& out, const std::string& path) {
    std::string why;
    if (!finish_output(out, path, why)) fail(why);
}

void write_or_fail(StreamOutput& out, const Bytes& b) {
    std::string why;
    if (!stream_write(out, b.data(), b.size(), why)) fail("cannot write " + out.shown + ": " + why);
}

// Module, padding to its image end, and the trailer that checks them.
void write_front(StreamOutput& out, const Bytes& module) {
    // An empty archive is passed, so only the front comes back; the archive itself follows through
    // the same stream.
    Bytes front = write_sfx(module, Bytes());
    write_or_fail(out, front);
}

// Zero takes the plural form: "0 bytes", "1 byte", "2 bytes".
std::string plural(uint64_t n, const char* one, const char* many) { return std::to_string(n) + " " + (n == 1 ? one : many); }

// The ratio compares stored with input data only, while the last figure is the stream's position
// and so includes the module: 1000 bytes in and 250 out give 25.0%, however large the module is.
void summary(const PackOptions& o, const StreamOutput& out, const std::string& what, uint64_t in, uint64_t stored) {
    if (o.quiet) return;
    // Standard output holds the program itself.
    const bool piped = is_stdout(o.output);
    // Empty input counts as 100%, which avoids dividing by zero.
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
    // Compares the files themselves and not the path text, so another spelling of the same path is
    // caught too. It comes before the output is opened, while the archive is still untouched; if
    // either lookup fails, the check is passed over.
    if (!is_stdout(o.output) && sys_file_info(fd, in_st, why) && sys_path_info(o.output, true, out_st, missing, why) &&
        id_of(in_st) == id_of(out_st))
        fail("-o " + o.output + " names the archive being copied");
    StreamOutput out = open_or_fail(o.output);
    write_front(out, module);
    std::vector<uint8_t> buf(1 << 20);
    // Copies only the range find_archive reported, from start up to but not including end, so
    // bytes around the archive are left behind. A short read is fine, since the position advances
    // by what was really read.
    for (uint64_t at = found.start; at < found.end;) {
        size_t n = size_t(std::min<uint64_t>(buf.size(), found.end - at));
        size_t got;
        if (!sys_read_at(fd, buf.data(), n, at, got, why)) fail("cannot read " + o.archive + ": " + why);
        // No bytes before the end means the file shrank after it was searched; without this test
        // the loop would not finish.
        if (got == 0) fail("cannot read " + o.archive + ": it became shorter");
        if (!stream_write(out, buf.data(), got, why)) fail("cannot write " + o.output + ": " + why);
        at += got;
    }
    sys_close(fd, why);
    finish_or_fail(out, o.output);
    // A copy stores what it reads, so both sizes are the same and the ratio is 100.0%, or the same
    // by rule for none.
    summary(o, out, plural(found.entries, "entry", "entries") + " copied", found.end - found.start, found.end - found.start);
}

// Sources, names, stamps and the main header are settled before the output is opened, so a failure
// in them comes before anything is written. After that the order is the file's layout: module
// front, main header, entries, end mark.
void pack_files(const PackOptions& o, const Bytes& module) {
    std::vector<Source> sources = settle_or_fail(o, check_against_or_fail(o.output, collect_or_fail(o)));
    std::vector<uint32_t> stamps;
    uint64_t total = 0;
    std::set<std::string> said;
    for (const Source& s : sources) {
        // stamps[i] belongs to sources[i], so the list must not be reordered or filtered after
        // this loop. The set is shared by all the calls, which lets one call see what earlier ones
        // recorded.
        stamps.push_back(stamp_of_source(s, said));
        total += s.size;
    }

    PackHeader main;
    main.file_type = 2;
    main.host_os = 0;
    // The archive's own name; standard output has none.
    main.name = is_stdout(o.output) ? std::string() : sys_fs_string(sys_fs_path(o.output).filename());
    // The name is cut before the size test below, so it is the comment's length that decides
    // there.
    if (main.name.size() > max_name) main.name.resize(max_name);
    main.comment = o.comment;
    int64_t now;
    std::string why;
    if (!archive_time(now, why)) fail(why);
    main.stamp = dos_stamp_of(now);
    // Each string takes one byte more than its length, even when empty.
    if (main.first_header_size + main.name.size() + 1 + main.comment.size() + 1 > max_basic_header)
        fail("the comment is too long for the archive header");

    StreamOutput out = open_or_fail(o.output);
    write_front(out, module);
    write_or_fail(out, write_basic_header(main));

    Progress p;
    // Drawn only on a terminal, so a redirected error stream gets no progress line.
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
    bool ok = stream_entries(out, sources, stamps, settings, [&](uint64_t done) { draw(p, done, false); }, totals, why);
    // Cleared on success and failure alike, before a message or the summary is printed.
    clear(p);
    if (!ok) fail(why);
    // Four fixed bytes close the archive after the last entry, and must go out before the output
    // is finished.
    write_or_fail(out, Bytes{0x60, 0xEA, 0x00, 0x00});
    finish_or_fail(out, o.output);
    // Counted as the kit's listing counts: every entry, folders too.
    std::string what = plural(totals.files, "file", "files");
    if (totals.folders)
        what = plural(totals.files + totals.folders, "entry", "entries") + " (" + what + ", " +
               plural(totals.folders, "empty folder", "empty folders") + ")";
    summary(o, out, what, totals.bytes_in, totals.bytes_out);
}

// Help and version return before the options are looked at or a module is loaded. Later failures
// leave through fail with exit code 1, so a return means success.
int pack_main(int argc, char** argv) {
    ParsedArguments args = parse_arguments(argc, argv);
    if (args.action == ParsedArguments::help) {
        fputs(usage_text().c_str(), stdout);
        return 0;
    }
    if (args.action == ParsedArguments::version) {
        printf("vaveza-pack %s\n", VAVEZA_VERSION);
        return 0;
    }
    if (args.action == ParsedArguments::error) fail(args.message);
    PackOptions& o = args.options;
    if (std::string why = output_problem(o.output); !why.empty()) fail(why);
    // Set before either job opens its output, so that an interrupted run is covered from the
    // start.
    sys_set_break_cleanup();
    Bytes module = load_module(o.module);
    // The kind of module decides which names are allowed, so it must be loaded before pack_files
    // settles them.
    o.names = module_is_pe(module) ? NameRules::windows : NameRules::dos;
    // Without either option the module goes out with the bytes it was loaded with.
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
    // The pointers lead into the strings of args, which must stay alive and unchanged until
    // pack_main returns.
    for (std::string& a : args) argv.push_back(a.data());
    // Ends the array with a null, as argv does by convention; the count passed on leaves it out.
    argv.push_back(nullptr);
    return pack_main(int(args.size()), argv.data());
}
#else
int main(int argc, char** argv) { return pack_main(argc, argv); }
#endif
