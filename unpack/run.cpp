/*
 * Carries out one command: lists, tests, extracts or pipes the entries of an archive. unpack_main
 * parses the arguments, run settles the password, the terminal and the archive, and walk takes the
 * entries in order, filters them through the Selection and hands each to the code for the mode.
 * Run holds the state of the run, while standard output and the progress line are globals. Archive
 * bytes come in through cached_read; entry data goes out through sinks that return false to stop.
 * message clears the progress line and flushes out before it writes to standard error.
 */
#include "unpack/run.h"

#include <chrono>
#include <cstdarg>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>

#include "unpack/host.h"
#include "unpack/json.h"
#include "unpack/names.h"
#include "unpack/pattern.h"
#include "unpack/text.h"
#include "vaveza/vaveza.h"

namespace unpack {

namespace {

const char PROGRAM[] = "vaveza-unpack";

// Standard output, collected in large pieces: a listing of many entries is
// not written line by line.
struct Output {
    std::string buffer;
    // Once set it stays set: a later write that works does not bring back the bytes lost. walk
    // stops on it.
    bool failed = false;
};
Output out;

void out_flush() {
    if (!out.buffer.empty() && !host_write(1, out.buffer)) out.failed = true;
    // Emptied even when the write failed, so the buffer cannot keep growing or send the same bytes
    // twice.
    out.buffer.clear();
}

void out_text(const std::string& s) {
    out.buffer += s;
    if (out.buffer.size() >= 65536) out_flush();
}

void out_bytes(const uint8_t* data, size_t size) {
    if (size >= 65536) {
        // What is already waiting must go out before this piece, or the output would change its
        // order.
        out_flush();
        if (!host_write(1, std::string(reinterpret_cast<const char*>(data), size))) out.failed = true;
        return;
    }
    out.buffer.append(reinterpret_cast<const char*>(data), size);
    if (out.buffer.size() >= 65536) out_flush();
}

// Everything for the user goes to standard error, names made printable by
// the caller.
struct Progress;
void progress_clear();

// The order matters when both streams share a terminal: the progress line goes first, then the
// buffered output, so that the message lands below the lines that came before it.
void message(const std::string& text) {
    progress_clear();
    out_flush();
    host_write(2, std::string(PROGRAM) + ": " + text + "\n");
}

std::string format(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* f, ...) {
    // A longer result is cut at 511 bytes, so entry names are joined on outside format.
    char buf[512];
    va_list ap;
    va_start(ap, f);
    vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

// ---- progress on a terminal -----------------------------------------------------------------

struct Progress {
    bool on = false;
    bool shown = false;
    std::string name;
    uint64_t total = 0, done = 0;
    std::chrono::steady_clock::time_point last;  // the last showing, or the run's start
    size_t width = 0;  // of the line shown
};
Progress progress;

// At most ten times a second, so that many small entries cost no terminal
// writes of their own; the line stays up from entry to entry and is cleared
// before any other text on the terminal and at the end.
void progress_show() {
    if (!progress.on) return;
    auto now = std::chrono::steady_clock::now();
    if (now - progress.last < std::chrono::milliseconds(100)) return;
    progress.last = now;
    // An empty entry has a total of 0 and shows 100 rather than dividing by zero.
    unsigned percent = progress.total ? unsigned(progress.done * 100 / progress.total) : 100;
    std::string shown = progress.name;
    // One line of a narrow terminal: the end of a long name is what tells.
    if (shown.size() > 60) {
        // For a name of 70 bytes cut is 13, which leaves 57 bytes and three dots. The loop then
        // steps over UTF-8 continuation bytes (10xxxxxx), so the kept part starts with a whole
        // character.
        size_t cut = shown.size() - 57;
        while (cut < shown.size() && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) ++cut;
        shown = "..." + shown.substr(cut);
    }
    // Spaces, not a terminal control sequence, cover the longer line before.
    std::string line = format("%3u%% ", percent) + shown;
    // Taken before the padding, so it is the length of the text alone. After a line of 40 bytes,
    // one of 25 gets 15 spaces, and 25 is what the next line has to cover.
    size_t width = line.size();
    if (line.size() < progress.width) line.append(progress.width - line.size(), ' ');
    host_write(2, "\r" + line);
    progress.width = width;
    progress.shown = true;
}

void progress_start(const std::string& printable_name, uint64_t total) {
    if (!progress.on) return;
    progress.name = printable_name;
    progress.total = total;
    progress.done = 0;
    progress_show();
}

void progress_add(size_t n) {
    if (!progress.on) return;
    progress.done += n;
    progress_show();
}

void progress_clear() {
    if (progress.shown) {
        // A width of 10 gives 12 characters: a carriage return, ten spaces and a carriage return,
        // which leaves the cursor at the start of a blank line.
        std::string blank(progress.width + 2, ' ');
        blank.front() = blank.back() = '\r';
        host_write(2, blank);
    }
    progress.shown = false;
    progress.width = 0;
}

// ---- reading the archive --------------------------------------------------------------------
//
// Headers and small entries come in many small reads; they are served from
// one read-ahead buffer, so a run over many small entries does not make a
// system call for each. Large reads go straight to the file.

struct ReadCache {
    ArchiveFile* file = nullptr;
    std::vector<uint8_t> buffer;
    // The buffer holds the archive's bytes from start up to start + length. Its own size stays at
    // READ_AHEAD after a short read, so only length tells how much of it is valid.
    uint64_t start = 0;
    size_t length = 0;
};
constexpr size_t READ_AHEAD = 256 * 1024;

// Returns the number of bytes copied, which may be less than size at the end of the archive, or -1
// when the read-ahead fails. The cache serves a request only if it lies wholly inside; a small
// request that reaches past it refills the buffer from its own offset.
int64_t cached_read(ReadCache& c, uint64_t offset, uint8_t* dest, size_t size) {
    const std::vector<uint8_t>& memory = c.file->memory;
    if (c.file->handle == -1) {
        // Comes before the subtraction below, which would wrap round to a huge count for an offset
        // past the end.
        if (offset >= memory.size()) return 0;
        size_t n = size_t(std::min<uint64_t>(size, memory.size() - offset));
        memcpy(dest, memory.data() + offset, n);
        return int64_t(n);
    }
    if (offset >= c.start && offset + size <= c.start + c.length) {
        memcpy(dest, c.buffer.data() + (offset - c.start), size);
        return int64_t(size);
    }
    // A request of 128 KiB or more goes straight into dest, which saves a copy and leaves the
    // cached bytes as they are.
    if (size >= READ_AHEAD / 2) return archive_read(*c.file, offset, dest, size);
    c.buffer.resize(READ_AHEAD);
    long long got = archive_read(*c.file, offset, c.buffer.data(), READ_AHEAD);
    if (got < 0) {
        // The buffer may have been partly overwritten by the failed read, so nothing in it counts
        // as cached any more.
        c.length = 0;
        return -1;
    }
    c.start = offset;
    c.length = size_t(got);
    size_t n = std::min(size, c.length);
    memcpy(dest, c.buffer.data(), n);
    return int64_t(n);
}

// ---- the run's state ------------------------------------------------------------------------

struct Run {
    // Not owned: the Options passed to run must outlive this object.
    const Options* options = nullptr;
    vaveza::Archive archive;
    ArchiveFile file;
    ReadCache cache;
    Selection selection;
    std::string password;
    bool have_password = false;
    bool password_asked = false;
    bool interactive = false;        // questions can be asked on the terminal
    // A copy of the option, because an answer of all, none or quit changes it for the rest of the
    // run.
    Overwrite overwrite = Overwrite::ask;
    TargetFolder* target = nullptr;
    std::vector<uint8_t> write_buffer;
    // The current entry's path (display_path of its name), and the same as
    // shown: printable, a folder with a trailing '/'.
    std::string path, shown;
    // Counts.
    uint64_t selected = 0, failed = 0, skipped = 0, written = 0;
    bool module_damaged = false;  // a test found the kit's module part damaged
    // Sums over the selected entries, for the summary and its overall ratio.
    uint64_t original_total = 0, compressed_total = 0;
    bool json_first = true;
};

// A folder whose path comes out empty, such as one stored as ".", is shown as "/".
std::string shown_of(const vaveza::Entry& e, const std::string& path) {
    std::string p = printable(path);
    if (e.directory && (p.empty() || p.back() != '/')) p += '/';
    return p;
}

// A '*' after the method marks a scrambled entry: "stored*" just fills the seven columns that
// list_row gives the method.
std::string method_name(const vaveza::Entry& e) {
    std::string m = e.method == vaveza::method_stored ? "stored" : "comp" + std::to_string(e.method);
    return e.garbled ? m + "*" : m;
}

std::string crc_text(uint32_t crc) { return format("%08X", crc); }

const char* type_name(const vaveza::Entry& e) {
    if (e.directory) return "directory";
    if (!e.has_data) return "empty";
    return e.file_type == vaveza::type_text ? "text" : "file";
}

// Why an entry failed, for the user.
std::string reason_of(vaveza::Result r) {
    switch (r) {
    case vaveza::Result::bad_data: return "bad data (CRC mismatch or damaged compressed data)";
    case vaveza::Result::bad_password: return "wrong password or damaged data";
    case vaveza::Result::password_required: return "scrambled; give its password with -g or --password-file";
    case vaveza::Result::truncated: return "the archive ends inside the entry's data";
    case vaveza::Result::io_error: return "the archive could not be read";
    default: return vaveza::result_text(r);
    }
}

// The password for a scrambled entry: given, or asked once on the terminal.
const std::string* password_for(Run& run, const vaveza::Entry& e) {
    if (!e.garbled) return nullptr;
    if (run.have_password) return &run.password;
    if (run.password_asked || !run.interactive) return nullptr;
    // Set before the answer is known, so a question left unanswered is not put again for each
    // further scrambled entry.
    run.password_asked = true;
    progress_clear();
    std::string line;
    if (host_read_line("Password for " + printable(run.options->file) + ": ", true, line) && !line.empty()) {
        run.password = line;
        run.have_password = true;
        return &run.password;
    }
    return nullptr;
}

// A missing password is reported here, without asking the library to read, so callers handle it
// like any other failed Result.
vaveza::Result read_data(Run& run, const vaveza::Entry& e, const vaveza::Sink& sink) {
    const std::string* password = password_for(run, e);
    if (e.garbled && !password) return vaveza::Result::password_required;
    vaveza::ReadOptions ro;
    if (password) ro.password = *password;
    return vaveza::read_entry(run.archive, e, sink, ro);
}

// ---- the listing ------------------------------------------------------------------------------

JsonObject entry_json(const Run& run, const vaveza::Entry& e) {
    JsonObject o;
    json_add(o, "name", run.path);
    json_add(o, "type", type_name(e));
    // The casts choose the overload: an unsigned value converts equally well to int64_t and to
    // bool, and the call would be ambiguous.
    json_add(o, "size", int64_t(e.original_size));
    json_add(o, "compressed_size", int64_t(e.compressed_size));
    json_add_raw(o, "ratio", ratio_text(ratio_thousandths(e.compressed_size, e.original_size)));
    json_add(o, "crc32", crc_text(e.crc));
    json_add(o, "mtime", vaveza::format_stamp(e.unix_time, *run.archive.zone));
    json_add(o, "mtime_unix", e.unix_time);
    json_add(o, "dos_stamp", int64_t(e.dos_stamp));
    json_add(o, "attributes", int64_t(e.attributes));
    json_add(o, "attribute_letters", vaveza::is_dos_like_host(e.host_os) ? attribute_letters(e.attributes) : "");
    json_add(o, "method", int64_t(e.method));
    json_add(o, "scrambled", e.garbled);
    json_add(o, "host_os", int64_t(e.host_os));
    // An unknown host gives a null pointer, which must not reach json_add, as that would build a
    // std::string from it.
    const char* host = vaveza::host_name(e.host_os);
    if (host)
        json_add(o, "host", host);
    else
        json_add_null(o, "host");
    json_add(o, "file_type", int64_t(e.file_type));
    json_add(o, "comment", e.comment_utf8);
    json_add(o, "header_offset", int64_t(e.header_offset));
    return o;
}

// The separator goes before an entry, so no comma follows the last one. json_end closes the object
// here, so its members must all be added before this call.
void json_entry(Run& run, JsonObject& o) {
    out_text(run.json_first ? "\n  " : ",\n  ");
    run.json_first = false;
    out_text(json_end(o));
}

const char LIST_HEADER[] =
    "    Length Compressed Ratio Date       Time     CRC-32   Attr Method  Name\n"
    "---------- ---------- ----- ---------- -------- -------- ---- ------- ----\n";

void list_row(Run& run, const vaveza::Entry& e) {
    // Four spaces stand in for the letters, so the columns after them stay in line.
    std::string attrs = vaveza::is_dos_like_host(e.host_os) ? attribute_letters(e.attributes) : "    ";
    std::string when = vaveza::format_stamp(e.unix_time, *run.archive.zone);
    out_text(format("%10u %10u %s %s %s %s %-7s ", e.original_size, e.compressed_size,
                    ratio_text(ratio_thousandths(e.compressed_size, e.original_size)).c_str(), when.c_str(),
                    crc_text(e.crc).c_str(), attrs.c_str(), method_name(e).c_str()));
    // The name is added here and not through format, whose buffer would cut a long one.
    out_text(run.shown + "\n");
}

std::string module_text(const vaveza::Archive& a) {
    if (a.module == vaveza::ModuleKind::none) return "bare archive";
    std::string kind = vaveza::module_kind_name(a.module);
    // The article follows the sound of the first letter when it is spelled out: E and M begin with
    // a vowel sound.
    return std::string(kind[0] == 'E' || kind[0] == 'M' ? "behind an " : "behind a ") + kind + " module";
}

// A test also checks the module part of one of our own self-extractors
// against its trailer, as the module does before it runs: a damaged kit is
// reported, though its entries are read all the same. Modules of other
// layouts are not judged. 1 intact, 0 damaged, -1 not checked.
int module_intact(Run& run) {
    const vaveza::Archive& a = run.archive;
    // The offset is also the size of the buffer made next, so the limit caps the memory this check
    // can take.
    if (a.module == vaveza::ModuleKind::none || !a.has_trailer || a.offset > vaveza::search_limit) return -1;
    std::vector<uint8_t> head(size_t(a.offset));
    // Reading too little means the module was not checked; it does not count as damage.
    if (cached_read(run.cache, 0, head.data(), head.size()) != int64_t(head.size())) return -1;
    if (!vaveza::carries_module_identification(head.data(), head.size())) return -1;
    vaveza::ModuleCheck check;
    if (vaveza::check_module(a, check) != vaveza::Result::ok) return -1;
    return check.intact ? 1 : 0;
}

void begin_report(Run& run) {
    const Options& o = *run.options;
    int intact = o.mode == Mode::test ? module_intact(run) : -1;
    if (intact == 0) {
        run.module_damaged = true;
        message(printable(o.file) + ": the self-extractor's module part is damaged (its CRC does not match the "
                                    "trailer's); it would refuse to run, but its entries are tested all the same");
    }
    // Opens the JSON document and its array of entries. json_entry fills the array and end_report
    // closes both, so the three pieces must fit together.
    if (o.json) {
        JsonObject a;
        json_add(a, "file", o.file);
        json_add(a, "module", vaveza::module_kind_name(run.archive.module));
        json_add(a, "offset", int64_t(run.archive.offset));
        json_add(a, "name", run.archive.name_utf8);
        json_add(a, "comment", run.archive.comment_utf8);
        json_add(a, "mtime", vaveza::format_stamp(run.archive.stamps.unix_time, *run.archive.zone));
        if (o.mode == Mode::test) {
            // Null tells a reader that the module was not checked, apart from false for a damaged
            // one.
            if (intact < 0)
                json_add_null(a, "module_intact");
            else
                json_add(a, "module_intact", intact == 1);
        }
        out_text("{\"archive\": " + json_end(a) + ",\n\"entries\": [");
        return;
    }
    if (o.mode != Mode::list) return;
    out_text("Archive: " + printable(o.file) + " (" + module_text(run.archive) + ")\n");
    // The comment line by line, control characters shown as '?'.
    const std::string& c = run.archive.comment_utf8;
    size_t start = 0;
    // A newline at the very end prints no empty line after it: "a\nb\n" gives two lines, while
    // "a\n\nb" gives three.
    while (start < c.size()) {
        size_t nl = c.find('\n', start);
        if (nl == std::string::npos) nl = c.size();
        std::string line = c.substr(start, nl - start);
        // For lines ending in CR LF the CR would otherwise show as a '?' at the end of each.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Tabs stay: they lay out a comment and move nothing else.
        std::string shown;
        // For "a\tb" the first round takes "a" and puts the tab back, the second takes "b" and
        // ends the loop. Each piece goes through printable without its tab, which would not
        // survive it.
        for (size_t from = 0, tab; from <= line.size(); from = tab + 1) {
            tab = line.find('\t', from);
            if (tab == std::string::npos) tab = line.size();
            shown += printable(line.substr(from, tab - from));
            if (tab < line.size()) shown += '\t';
        }
        out_text(shown + "\n");
        start = nl + 1;
    }
    out_text(LIST_HEADER);
}

void end_report(Run& run, bool walk_complete) {
    const Options& o = *run.options;
    if (o.json) {
        JsonObject s;
        json_add(s, "entries", int64_t(run.selected));
        if (o.mode == Mode::test) json_add(s, "failed", int64_t(run.failed));
        json_add(s, "size", int64_t(run.original_total));
        json_add(s, "compressed_size", int64_t(run.compressed_total));
        // False when the walk stopped early or met damage, so a reader can tell partial sums from
        // whole ones.
        json_add(s, "complete", walk_complete);
        // With no entry written the "]" follows the "[" directly; otherwise it goes on a line of
        // its own.
        out_text(std::string(run.json_first ? "" : "\n") + "],\n\"summary\": " + json_end(s) + "}\n");
        return;
    }
    if (o.mode == Mode::list) {
        // Worked out from the sums, not as a mean of the entries' ratios, so large entries weigh
        // more.
        uint64_t ratio = ratio_thousandths(run.compressed_total, run.original_total);
        out_text("---------- ---------- -----                                            ----\n");
        out_text(format("%10llu %10llu %s                                            %llu %s\n",
                        (unsigned long long)run.original_total, (unsigned long long)run.compressed_total,
                        ratio_text(ratio).c_str(), (unsigned long long)run.selected,
                        run.selected == 1 ? "entry" : "entries"));
    } else if (o.mode == Mode::test) {
        if (run.failed == 0)
            out_text(format("%llu %s tested: all OK\n", (unsigned long long)run.selected,
                            run.selected == 1 ? "entry" : "entries"));
        else
            out_text(format("%llu %s tested: %llu failed\n", (unsigned long long)run.selected,
                            run.selected == 1 ? "entry" : "entries", (unsigned long long)run.failed));
    }
}

// ---- test ----------------------------------------------------------------------------------

void test_entry(Run& run, const vaveza::Entry& e) {
    progress_start(run.shown, e.original_size);
    // The data itself is dropped; the verdict is the Result that read_data returns. Returning
    // false on a pending break asks the library to stop.
    vaveza::Result r = read_data(run, e, [](const uint8_t*, size_t n) {
        progress_add(n);
        return !host_break_pending();
    });
    if (r != vaveza::Result::ok) ++run.failed;
    if (run.options->json) {
        JsonObject o = entry_json(run, e);
        json_add(o, "verdict", r == vaveza::Result::ok ? "ok" : "failed");
        if (r == vaveza::Result::ok)
            json_add_null(o, "error");
        else
            json_add(o, "error", reason_of(r));
        json_entry(run, o);
    } else if (r == vaveza::Result::ok) {
        out_text("OK      " + run.shown + "\n");
    } else {
        out_text("FAILED  " + run.shown + ": " + reason_of(r) + "\n");
    }
}

// ---- extract -------------------------------------------------------------------------------

void entry_failed(Run& run, const std::string& why) {
    // Callers in extract_entry return straight after this, so one entry is not counted as failed
    // twice.
    ++run.failed;
    message(run.shown + ": " + why);
}

// Whether an existing file may be replaced, by -o, -n or the user's answer.
bool may_replace(Run& run, bool& refused) {
    // Tells two kinds of "no" apart. When it stays false the file is kept by choice and counts as
    // skipped; when true, nobody could answer or the user quit, and the entry counts as failed.
    refused = false;
    if (run.overwrite == Overwrite::always) return true;
    if (run.overwrite == Overwrite::never) return false;
    if (!run.interactive) {
        refused = true;
        return false;
    }
    progress_clear();
    for (;;) {
        std::string answer;
        if (!host_read_line("replace " + run.shown + "? [y]es, [n]o, [A]ll, [N]one, [q]uit: ", false, answer)) {
            refused = true;
            return false;
        }
        // Case matters for the other answers: "n" keeps this one file, "N" keeps all that follow.
        // Any answer not listed here puts the question again.
        if (answer == "y" || answer == "Y" || answer == "yes") return true;
        if (answer == "n" || answer == "no") return false;
        if (answer == "A" || answer == "all") {
            run.overwrite = Overwrite::always;
            return true;
        }
        if (answer == "N" || answer == "none") {
            run.overwrite = Overwrite::never;
            return false;
        }
        if (answer == "q" || answer == "quit") {
            refused = true;
            // This also rules out a later password question, since password_for looks at the same
            // flag.
            run.interactive = false;
            run.overwrite = Overwrite::never;  // the rest is left alone too
            return false;
        }
    }
}

constexpr size_t WRITE_BUFFER = 256 * 1024;

// The file time of a DOS stamp. Entries of an archive share a handful of
// stamps, and each conversion through local time may read the zone file
// again: the last few are kept.
int64_t stamp_time(uint32_t dos_stamp) {
    struct Kept {
        uint32_t stamp;
        int64_t time;
        bool used;
    };
    static Kept kept[8] = {};
    static unsigned next = 0;
    for (const Kept& k : kept)
        if (k.used && k.stamp == dos_stamp) return k.time;
    // The slots are filled in turn, so the ninth different stamp replaces the first. The used flag
    // keeps an empty slot from passing for a kept stamp of 0.
    Kept& k = kept[next++ % 8];
    k = {dos_stamp, host_local_stamp_time(dos_stamp), true};
    return k.time;
}

void extract_entry(Run& run, const vaveza::Entry& e) {
    std::string refused;
    // The name is checked before anything in the target is touched, because a stored name may
    // point outside it. An empty list means refusal, with the reason in refused.
    std::vector<std::string> parts = target_components(e.name_utf8, HOST_NAME_RULES, refused);
    if (parts.empty()) return entry_failed(run, "not extracted: the name " + refused);
    bool dos_like = vaveza::is_dos_like_host(e.host_os);
    std::string error;
    if (e.directory || !e.has_data) {
        // A folder entry is a folder; an entry of type 6 has nothing to write,
        // only its verdict counts.
        if (e.directory) {
            if (!target_enter(run.target, parts, error)) return entry_failed(run, error);
            if (dos_like) target_folder_attributes(run.target, e.attributes);
        }
        // No sink is given, as there is nothing to write; the call is made for its Result alone.
        vaveza::Result r = vaveza::read_entry(run.archive, e, vaveza::Sink{});
        if (r != vaveza::Result::ok) return entry_failed(run, reason_of(r));
        return;
    }
    // The last component is the file and those before it are the folders to enter. For
    // "docs/a.txt" that leaves "docs"; for "a.txt" the list is empty.
    std::string name = parts.back();
    parts.pop_back();
    if (!target_enter(run.target, parts, error)) return entry_failed(run, error);
    Existing existing = target_lookup(run.target, name);
    bool replace = false;
    switch (existing) {
    case Existing::none: break;
    case Existing::folder: return entry_failed(run, "a folder is in the way");
    case Existing::other: return entry_failed(run, "something other than a plain file is in the way");
    case Existing::read_only_file:
    case Existing::file:
    // Under -n a read-only file goes on to may_replace and counts as kept; otherwise it fails
    // here, before any question is asked.
    case Existing::link: {
        // A read-only file is not replaced, as the module does not write one.
        if (existing == Existing::read_only_file && run.overwrite != Overwrite::never)
            return entry_failed(run, "a read-only file is in the way");
        bool asked_out = false;
        if (!may_replace(run, asked_out)) {
            if (asked_out) return entry_failed(run, "exists; not replaced (-o replaces, -n keeps)");
            ++run.skipped;
            return;
        }
        replace = true;
        break;
    }
    }
    // From here on each path must end f with either output_discard or output_commit.
    OutputFile* f = output_begin(run.target, name, error);
    if (!f) return entry_failed(run, "cannot write: " + error);
    std::string write_error;
    progress_start(run.shown, e.original_size);
    // The decoder's window-sized pieces go out in larger writes.
    std::vector<uint8_t>& pending = run.write_buffer;
    // Drops what a failed entry may have left behind, while the memory is used again from entry to
    // entry.
    pending.clear();
    vaveza::Result r = read_data(run, e, [&](const uint8_t* data, size_t n) {
        // With 240 KiB waiting, a piece of 32 KiB would make 272, over the limit of 256, so the
        // 240 are written and the 32 wait. Writing the waiting bytes first also keeps them ahead
        // of a large piece that skips the buffer.
        if (pending.size() + n > WRITE_BUFFER) {
            if (!output_write(f, pending.data(), pending.size(), write_error)) return false;
            pending.clear();
        }
        if (n >= WRITE_BUFFER) {
            if (!output_write(f, data, n, write_error)) return false;
        } else {
            pending.insert(pending.end(), data, data + n);
        }
        progress_add(n);
        return !host_break_pending();
    });
    // The tail of the entry is still waiting at this point. If writing it fails, the result is
    // changed so that the entry takes the discard path below.
    if (r == vaveza::Result::ok && !pending.empty() && !output_write(f, pending.data(), pending.size(), write_error))
        r = vaveza::Result::cancelled;
    if (r != vaveza::Result::ok) {
        output_discard(f);
        // A write error is named first, because the Result then only reflects that the writing
        // stopped.
        if (!write_error.empty()) return entry_failed(run, "cannot write: " + write_error);
        return entry_failed(run, reason_of(r));
    }
    // Reached only once the whole entry was read with a good result and its last bytes were
    // written. The replace flag carries the decision made above.
    if (!output_commit(f, stamp_time(e.dos_stamp), dos_like, e.attributes, replace, error))
        return entry_failed(run, "cannot write: " + error);
    // Folders and entries without data have returned earlier, so this counts files alone.
    ++run.written;
}

// ---- pipe ----------------------------------------------------------------------------------

void pipe_entry(Run& run, const vaveza::Entry& e) {
    if (!e.has_data) return;
    progress_start(run.shown, e.original_size);
    vaveza::Result r = read_data(run, e, [](const uint8_t* data, size_t n) {
        // The bytes go out bare, with no name or separator, so the contents of several entries run
        // together in archive order.
        out_bytes(data, n);
        progress_add(n);
        return !out.failed && !host_break_pending();
    });
    // Lost output is reported once by walk for the whole run and not held against the entry.
    if (out.failed) return;
    // What went out cannot be called back; the entry is named as failed.
    if (r != vaveza::Result::ok) entry_failed(run, reason_of(r));
}

// ---- the walk ------------------------------------------------------------------------------

int walk(Run& run) {
    const Options& o = *run.options;
    begin_report(run);
    vaveza::EntryCursor cursor = vaveza::first_entry(run.archive);
    vaveza::Entry e;
    bool complete = false;
    vaveza::Result r;
    uint64_t seen = 0;
    while ((r = vaveza::next_entry(run.archive, cursor, e)) == vaveza::Result::ok) {
        // Counts entries before the selection, so the damage message tells how far into the
        // archive the walk came.
        ++seen;
        run.path = display_path(e.name_utf8);
        if (!selection_take(run.selection, run.path)) continue;
        run.shown = shown_of(e, run.path);
        ++run.selected;
        run.original_total += e.original_size;
        run.compressed_total += e.compressed_size;
        switch (o.mode) {
        case Mode::list:
            if (o.json) {
                JsonObject j = entry_json(run, e);
                json_entry(run, j);
            } else {
                list_row(run, e);
            }
            break;
        case Mode::test: test_entry(run, e); break;
        case Mode::extract: extract_entry(run, e); break;
        case Mode::pipe: pipe_entry(run, e); break;
        }
        // The breaks above leave only the switch, while this one leaves the loop. r is still ok
        // then, so complete comes out false.
        if (out.failed || host_break_pending()) break;
    }
    complete = r == vaveza::Result::end_of_archive;
    // A user's break or lost output says nothing about the archive, so only an early end for
    // another reason counts as damage.
    bool broken = !complete && !out.failed && !host_break_pending();
    if (broken) {
        // Counted before end_report, so that a test's summary includes it.
        ++run.failed;
        message(printable(o.file) + ": damaged archive after " + std::to_string(seen) +
                (seen == 1 ? " entry: " : " entries: ") + vaveza::result_text(r));
    }
    progress_clear();
    end_report(run, complete);
    // The last buffered piece may be the one that fails, so out.failed is looked at only after
    // this flush.
    out_flush();
    // 130 is the shell's customary status for a program ended by an interrupt: 128 plus signal
    // number 2.
    if (host_break_pending()) return 130;
    if (out.failed) {
        message("cannot write to standard output");
        return EXIT_ENTRY_FAILED;
    }
    for (size_t i = 0; i < run.selection.patterns.size(); ++i)
        if (!run.selection.used[i] && (complete || broken)) {
            // This comes after the report, so it changes the exit status and the closing line of
            // an extraction, but not the figures in the summary.
            ++run.failed;
            message(printable(run.selection.patterns[i]) + ": no entry matches");
        }
    // The strings that format returns live until the whole host_write call is done, so the c_str
    // pointers stay good. Failures are named in preference to kept files.
    if (o.mode == Mode::extract && !o.quiet && host_is_terminal(2))
        host_write(2, format("%llu %s extracted%s\n", (unsigned long long)run.written,
                             run.written == 1 ? "file" : "files",
                             run.failed ? format(", %llu failed", (unsigned long long)run.failed).c_str()
                             : run.skipped ? format(", %llu kept", (unsigned long long)run.skipped).c_str()
                                           : ""));
    return run.failed || run.module_damaged ? EXIT_ENTRY_FAILED : EXIT_OK;
}

}  // namespace

int run(const Options& o) {
    if (o.help) {
        out_text(USAGE_TEXT);
        out_flush();
        return EXIT_OK;
    }
    if (o.version) {
        out_text(std::string(PROGRAM) + " " + vaveza::library_version() + "\n");
        out_flush();
        return EXIT_OK;
    }
    Run run;
    run.options = &o;
    run.overwrite = o.overwrite;
    run.have_password = o.have_password;
    run.password = o.password;
    std::string error;
    // A password file takes the place of a password already given in the options.
    if (!o.password_file.empty()) {
        if (!host_read_first_line(o.password_file, run.password, error)) {
            message(printable(o.password_file) + ": " + error);
            return EXIT_USAGE;
        }
        run.have_password = true;
    }
    if (run.have_password && run.password.empty()) {
        message("the password is empty");
        return EXIT_USAGE;
    }
    // Questions need someone at the terminal who sees them; the archive
    // itself may come on the standard input.
    run.interactive = o.file != "-" && host_is_terminal(0) && host_is_terminal(2);
    // A test's verdict lines are its progress when they go to the terminal.
    progress.on = !o.quiet && host_is_terminal(2) &&
                  (o.mode == Mode::extract || ((o.mode == Mode::test || o.mode == Mode::pipe) && !host_is_terminal(1)));
    // Counting from the start of the run means that one shorter than 100 milliseconds shows no
    // progress line at all.
    progress.last = std::chrono::steady_clock::now();
    selection_init(run.selection, o.patterns, o.ignore_case);

    if (!archive_open(o.file, run.file, error)) {
        message(printable(o.file) + ": " + error);
        return EXIT_USAGE;
    }
    // Must be set before open_source, whose callback reads through this pointer.
    run.cache.file = &run.file;
    // The callback keeps this address, so run must stay in place for as long as the archive is
    // read.
    ReadCache* cache = &run.cache;
    vaveza::Result r = vaveza::open_source(
        [cache](uint64_t offset, uint8_t* buffer, size_t size) -> int64_t {
            return cached_read(*cache, offset, buffer, size);
        },
        run.file.size, run.archive);
    if (r != vaveza::Result::ok) {
        archive_close(run.file);
        message(printable(o.file) + ": " +
                (r == vaveza::Result::not_an_archive ? std::string("no QOV archive found") : vaveza::result_text(r)));
        return EXIT_USAGE;
    }
    // begin_report, list_row and entry_json follow this pointer without a check, so it must be set
    // before the walk.
    if (!run.archive.zone) run.archive.zone = &vaveza::system_time_zone();
    if (o.mode == Mode::extract) {
        run.target = target_open(o.directory, error);
        // The archive is open by now, so this way out has to close it too.
        if (!run.target) {
            archive_close(run.file);
            message(printable(o.directory) + ": " + error);
            return EXIT_USAGE;
        }
    }
    int status = walk(run);
    target_close(run.target);
    archive_close(run.file);
    return status;
}

// The result is the exit status: EXIT_USAGE when the command line cannot be parsed, otherwise
// whatever run returns.
int unpack_main(const std::vector<std::string>& args) {
    host_start();
    Options o;
    std::string error;
    if (!parse_command_line(args, o, error)) {
        host_write(2, std::string(PROGRAM) + ": " + error + "\nTry '" + PROGRAM + " --help' for more.\n");
        return EXIT_USAGE;
    }
    return run(o);
}

}  // namespace unpack
