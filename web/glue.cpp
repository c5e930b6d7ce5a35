// The format library as the web worker sees it: a handful of C functions
// over one opened archive. The file stays with the worker; the library reads
// it through vzRead (a synchronous slice of it), and entry data goes back
// through vzSink, so this side holds no more than one block of the file.
#include <emscripten.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "vaveza/vaveza.h"

// A slice that cannot be read (the file changed or went away) is the
// library's read error, not an exception through its frames.
EM_JS(int, js_read, (double offset, uint8_t* buffer, int size), {
    try {
        var bytes = Module.vzRead(offset, size);
        HEAPU8.set(bytes, buffer);
        return bytes.length;
    } catch (e) {
        return -1;
    }
});
EM_JS(void, js_sink, (const uint8_t* data, int size), {
    if (Module.vzSink) Module.vzSink(HEAPU8.subarray(data, data + size));
});
EM_JS(void, js_progress, (double done), {
    if (Module.vzProgress) Module.vzProgress(done);
});

namespace {

// Crossing into JavaScript, and most of all a slice read of a large file,
// costs far more than a copy: the library's small reads (headers, the
// search) are served from one block read ahead, and large reads go through
// whole.
constexpr size_t block_size = 4 << 20;

struct BlockCache {
    std::vector<uint8_t> bytes;
    uint64_t start = 0;
    size_t filled = 0;
    uint64_t file_size = 0;
};

BlockCache cache;
vaveza::Archive archive;
std::vector<vaveza::Entry> entries;
std::string listing_json;

int64_t read_through_js(uint64_t offset, uint8_t* buffer, size_t size) {
    int64_t total = 0;
    while (size > 0) {
        int want = int(size < (1u << 30) ? size : (1u << 30));
        int got = js_read(double(offset), buffer, want);
        if (got < 0) return -1;
        total += got;
        if (got < want) break;
        offset += uint64_t(got);
        buffer += got;
        size -= size_t(got);
    }
    return total;
}

int64_t cached_read(uint64_t offset, uint8_t* buffer, size_t size) {
    if (offset >= cache.file_size) return 0;
    if (size >= block_size) return read_through_js(offset, buffer, size);
    int64_t done = 0;
    while (size > 0 && offset < cache.file_size) {
        if (offset < cache.start || offset >= cache.start + cache.filled) {
            cache.bytes.resize(block_size);
            cache.start = offset;
            int64_t got = read_through_js(offset, cache.bytes.data(), block_size);
            if (got < 0) return -1;
            cache.filled = size_t(got);
            if (got == 0) break;
        }
        size_t at = size_t(offset - cache.start);
        size_t n = cache.filled - at < size ? cache.filled - at : size;
        memcpy(buffer, cache.bytes.data() + at, n);
        buffer += n;
        offset += n;
        size -= n;
        done += int64_t(n);
    }
    return done;
}

// ---- JSON ------------------------------------------------------------------------------

void add_string(std::string& out, std::string_view text) {
    out += '"';
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += char(c);
        }
    }
    out += '"';
}

void add_hex(std::string& out, std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    out += '"';
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    out += '"';
}

void add_key(std::string& out, const char* key) {
    if (out.back() != '{') out += ',';
    add_string(out, key);
    out += ':';
}

void add_field(std::string& out, const char* key, uint64_t value) {
    add_key(out, key);
    out += std::to_string(value);
}

void add_field(std::string& out, const char* key, int64_t value) {
    add_key(out, key);
    out += std::to_string(value);
}

void add_field(std::string& out, const char* key, bool value) {
    add_key(out, key);
    out += value ? "true" : "false";
}

void add_field(std::string& out, const char* key, std::string_view value) {
    add_key(out, key);
    add_string(out, value);
}

const char* error_code(vaveza::Result r) {
    switch (r) {
        case vaveza::Result::ok: return nullptr;
        case vaveza::Result::end_of_archive: return nullptr;
        case vaveza::Result::not_an_archive: return "not_found";
        case vaveza::Result::bad_header: return "bad_header";
        case vaveza::Result::bad_header_crc: return "header_crc";
        case vaveza::Result::truncated: return "truncated";
        case vaveza::Result::io_error: return "read";
        default: return "damaged";
    }
}

// The packer stores names as the host gave them, UTF-8, under host MS-DOS,
// and the module's Windows build reads them as UTF-8 where they are valid
// UTF-8. The library reads a DOS host's text as code page 437 throughout, so
// a valid UTF-8 text is taken as it stands here. (The library's reading for
// a host that is not DOS-like keeps valid UTF-8 unchanged and converts
// everything else: a text it leaves alone is valid UTF-8.)
std::string shown_text(std::string_view stored, const std::string& library_text) {
    std::string as_utf8 = vaveza::stored_text_to_utf8(stored, vaveza::host_unix);
    return as_utf8 == stored ? as_utf8 : library_text;
}

std::string shown_name(const vaveza::Entry& e) {
    std::string_view stored = archive.dual_name && !e.comment.empty() ? e.comment : e.name;
    std::string name = shown_text(stored, e.name_utf8);
    for (char& c : name)
        if (c == '\\') c = '/';
    return name;
}

void add_entry(std::string& out, const vaveza::Entry& e) {
    out += '{';
    add_field(out, "name", std::string_view(shown_name(e)));
    add_key(out, "name_hex");
    add_hex(out, e.name);
    add_field(out, "comment", std::string_view(shown_text(e.comment, e.comment_utf8)));
    add_field(out, "size", uint64_t(e.original_size));
    add_field(out, "packed", uint64_t(e.compressed_size));
    add_field(out, "crc", uint64_t(e.crc));
    add_field(out, "method", uint64_t(e.method));
    add_field(out, "type", uint64_t(e.file_type));
    add_field(out, "host", uint64_t(e.host_os));
    add_field(out, "version", uint64_t(e.fixed.archiver_version));
    add_field(out, "attributes", uint64_t(e.attributes));
    add_field(out, "garbled", e.garbled);
    add_field(out, "directory", e.directory);
    add_field(out, "no_data", !e.has_data && !e.directory);
    add_field(out, "dos_host", vaveza::is_dos_like_host(e.host_os));
    add_field(out, "stored_unix", vaveza::host_stores_unix_time(e.host_os));
    add_field(out, "dos_stamp", uint64_t(e.dos_stamp));
    add_field(out, "unix_time", e.unix_time);
    add_field(out, "date", std::string_view(vaveza::format_stamp(e.unix_time, vaveza::system_time_zone())));
    add_field(out, "header_offset", e.header_offset);
    add_field(out, "data_offset", e.data_offset);
    out += '}';
}

void build_listing(vaveza::Result opened, vaveza::Result listed, uint64_t end) {
    std::string& out = listing_json;
    out = "{";
    const char* error = error_code(opened != vaveza::Result::ok ? opened : listed);
    add_key(out, "error");
    if (error) add_string(out, error);
    else out += "null";
    add_field(out, "error_text", std::string_view(vaveza::result_text(opened != vaveza::Result::ok ? opened : listed)));
    add_key(out, "archive");
    if (opened != vaveza::Result::ok) {
        out += "null}";
        return;
    }
    out += '{';
    add_field(out, "offset", archive.offset);
    add_field(out, "module", std::string_view(vaveza::module_kind_name(archive.module)));
    add_field(out, "name", std::string_view(archive.name_utf8));
    add_field(out, "comment", std::string_view(shown_text(archive.comment, archive.comment_utf8)));
    add_field(out, "dos_stamp", uint64_t(archive.stamps.dos_stamp));
    add_field(out, "unix_time", archive.stamps.unix_time);
    add_field(out, "date", std::string_view(vaveza::format_stamp(archive.stamps.unix_time, vaveza::system_time_zone())));
    add_field(out, "host", uint64_t(archive.fixed.host_os));
    add_field(out, "end", end);
    vaveza::ModuleCheck check;
    if (archive.has_trailer && vaveza::check_module(archive, check) == vaveza::Result::ok) {
        add_field(out, "module_intact", check.intact);
    }
    out += '}';
    add_key(out, "entries");
    out += '[';
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i) out += ',';
        add_entry(out, entries[i]);
    }
    out += "]}";
}

}  // namespace

extern "C" {

// Opens the file of the given size; the listing (or what could be read of
// it, with the reason it stopped) is then ready in vz_listing_json.
EMSCRIPTEN_KEEPALIVE int vz_open(double size) {
    cache = BlockCache{};
    cache.file_size = uint64_t(size);
    archive = vaveza::Archive{};
    entries.clear();
    // Times read in the browser's zone, as the page shows them.
    vaveza::OpenOptions options;
    options.zone = &vaveza::system_time_zone();
    vaveza::Result opened = vaveza::open_source(cached_read, cache.file_size, archive, options);
    vaveza::Result listed = vaveza::Result::ok;
    uint64_t end = 0;
    if (opened == vaveza::Result::ok) listed = vaveza::list_entries(archive, entries, &end);
    build_listing(opened, listed, end);
    return int(opened != vaveza::Result::ok ? opened : listed);
}

EMSCRIPTEN_KEEPALIVE const char* vz_listing_json() { return listing_json.c_str(); }

// Reads one entry: its bytes go to vzSink when keep is set, the count done to
// vzProgress either way. The result is a vaveza::Result.
EMSCRIPTEN_KEEPALIVE int vz_process(int index, const char* password, int password_size, int keep) {
    if (index < 0 || size_t(index) >= entries.size()) return int(vaveza::Result::invalid_argument);
    double done = 0;
    vaveza::Sink sink = [&](const uint8_t* data, size_t size) {
        if (keep) js_sink(data, int(size));
        done += double(size);
        js_progress(done);
        return true;
    };
    vaveza::ReadOptions options;
    options.password = std::string_view(password, size_t(password_size));
    return int(vaveza::read_entry(archive, entries[size_t(index)], sink, options));
}

}  // extern "C"
