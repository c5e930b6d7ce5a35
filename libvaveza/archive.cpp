// Opening an archive from any source, walking its headers and reading an
// entry's data. Portable: every byte comes through the caller's read-at.
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "libvaveza/decoder.h"
#include "vaveza/vaveza.h"

namespace vaveza {

namespace {

// Exactly `size` bytes at `offset`, or why not.
Result read_exact(const Archive& a, uint64_t offset, uint8_t* buffer, size_t size) {
    while (size > 0) {
        int64_t got = a.read_at(offset, buffer, size);
        if (got < 0) return Result::io_error;
        if (got == 0) return Result::truncated;
        if (uint64_t(got) > size) return Result::io_error;  // a source that claims more than asked
        buffer += got;
        offset += uint64_t(got);
        size -= size_t(got);
    }
    return Result::ok;
}

const TimeZone& zone_of(const Archive& a) { return a.zone ? *a.zone : system_time_zone(); }

// One basic header as stored: the N bytes (with two zeros behind them, so a
// text without its NUL ends at the header's end) and where what follows
// it begins.
struct RawHeader {
    uint16_t size = 0;                 // N; 0 for the end marker
    uint8_t body[max_basic_header + 2];
    uint64_t after = 0;                // past the stored CRC
};

Result read_raw_header(const Archive& a, uint64_t at, RawHeader& h) {
    uint8_t head[4];
    Result r = read_exact(a, at, head, 4);
    if (r != Result::ok) return r;
    if (get_le16(head) != header_id) return Result::bad_header;
    h.size = get_le16(head + 2);
    if (h.size == 0) {
        h.after = at + 4;
        return Result::ok;
    }
    if (h.size > max_basic_header) return Result::bad_header;
    uint8_t crc[4];
    r = read_exact(a, at + 4, h.body, h.size);
    if (r == Result::ok) r = read_exact(a, at + 4 + h.size, crc, 4);
    if (r != Result::ok) return r;
    std::memset(h.body + h.size, 0, sizeof h.body - h.size);
    if (crc32(0, h.body, h.size) != get_le32(crc)) return Result::bad_header_crc;
    h.after = at + 4 + h.size + 4;
    return Result::ok;
}

// The fixed fields (zeros past a short header), name and comment fields.
void split_header(const RawHeader& h, FixedPart& fixed, std::string& name, std::string& comment) {
    fixed = decode_fixed_part(h.body);
    // F is at most 255, inside the zero-padded buffer, so both texts end.
    const char* name_field = reinterpret_cast<const char*>(h.body) + fixed.first_header_size;
    size_t name_length = std::strlen(name_field);
    name.assign(name_field, name_length);
    comment.assign(name_field + name_length + 1);
}

// Passes over the extended headers unread; the offset of what follows them.
Result skip_extended_headers(const Archive& a, uint64_t at, uint64_t& after) {
    for (;;) {
        uint8_t word[2];
        Result r = read_exact(a, at, word, 2);
        if (r != Result::ok) return r;
        at += 2;
        uint16_t size = get_le16(word);
        if (size == 0) break;
        at += uint64_t(size) + 4;
    }
    after = at;
    return Result::ok;
}

// Names as a reader on any system expects them: UTF-8, '/' between parts.
std::string portable_path(std::string_view stored, uint8_t host_os) {
    std::string out = stored_text_to_utf8(stored, host_os);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

// The first offset in [from, limit) with a valid non-empty basic header.
Result search_header(const Archive& a, uint64_t from, uint64_t& found) {
    if (from >= search_limit || from >= a.file_size) return Result::not_an_archive;
    // The candidates and room for the header at the last of them.
    uint64_t end = std::min<uint64_t>(a.file_size, uint64_t(search_limit) + 4 + max_basic_header + 4);
    std::vector<uint8_t> bytes(size_t(end - from));
    Result r = read_exact(a, from, bytes.data(), bytes.size());
    if (r != Result::ok) return r;
    size_t candidates = size_t(std::min<uint64_t>(search_limit, end) - from);
    for (size_t i = 0; i < candidates && i + 4 <= bytes.size(); i++) {
        if (bytes[i] != 0x60 || bytes[i + 1] != 0xEA) continue;
        uint16_t n = get_le16(&bytes[i + 2]);
        if (n == 0 || n > max_basic_header || i + 4 + n + 4 > bytes.size()) continue;
        if (crc32(0, &bytes[i + 4], n) != get_le32(&bytes[i + 4 + n])) continue;
        found = from + i;
        return Result::ok;
    }
    return Result::not_an_archive;
}

}  // namespace

Result open_source(ReadAt read_at, uint64_t size, Archive& archive, const OpenOptions& options) {
    Archive a;
    a.read_at = std::move(read_at);
    a.file_size = size;
    a.zone = options.zone;
    if (!a.read_at) return Result::invalid_argument;

    uint8_t head[pe_header_limit] = {};
    size_t head_size = size_t(std::min<uint64_t>(size, sizeof head));
    Result r = read_exact(a, 0, head, head_size);
    if (r != Result::ok) return r;

    RawHeader h;
    bool bare = head_size >= 4 && get_le16(head) == header_id && read_raw_header(a, 0, h) == Result::ok && h.size != 0;
    if (bare) {
        a.offset = 0;
    } else {
        a.module = module_kind(head, head_size);
        a.image_end = mz_image_end(head, head_size);
        if (head_size < 6) return Result::not_an_archive;
        r = search_header(a, a.image_end, a.offset);
        if (r != Result::ok) return r;
        r = read_raw_header(a, a.offset, h);
        if (r != Result::ok) return r;
    }
    if (a.offset >= sfx_trailer_size) {
        uint8_t t[sfx_trailer_size];
        r = read_exact(a, a.offset - sfx_trailer_size, t, sizeof t);
        if (r != Result::ok) return r;
        a.has_trailer = true;
        a.trailer = decode_sfx_trailer(t);
    }

    split_header(h, a.fixed, a.name, a.comment);
    a.name_utf8 = portable_path(a.name, a.fixed.host_os);
    a.comment_utf8 = stored_text_to_utf8(a.comment, a.fixed.host_os);
    a.stamps = stamps_of_stored(a.fixed.host_os, a.fixed.stamp, zone_of(a));
    a.envelope_present = (a.fixed.flags & flag_envelope) != 0;
    a.envelope_position = a.envelope_present ? a.fixed.file_crc : 0;
    a.dual_name = (a.fixed.flags & flag_dual_name) != 0;
    r = skip_extended_headers(a, h.after, a.first_entry_offset);
    if (r != Result::ok) return r;
    archive = std::move(a);
    return Result::ok;
}

Result open_memory(const uint8_t* data, size_t size, Archive& archive, const OpenOptions& options) {
    if (!data && size) return Result::invalid_argument;
    ReadAt read_at = [data, size](uint64_t offset, uint8_t* buffer, size_t n) -> int64_t {
        if (offset >= size) return 0;
        size_t k = size_t(std::min<uint64_t>(n, size - offset));
        std::memcpy(buffer, data + offset, k);
        return int64_t(k);
    };
    return open_source(std::move(read_at), size, archive, options);
}

Result check_module(const Archive& archive, ModuleCheck& check) {
    check = ModuleCheck{};
    if (!archive.has_trailer) return Result::not_an_archive;
    uint64_t covered = archive.offset - sfx_trailer_size;
    check.stored_crc = archive.trailer.crc;
    uint8_t head[pe_header_limit] = {};
    size_t head_size = size_t(std::min<uint64_t>(covered, sizeof head));
    Result r = read_exact(archive, 0, head, head_size);
    if (r != Result::ok) return r;
    SignedFields fields = pe_signed_fields(head, head_size);
    uint32_t reg = 0xFFFFFFFF;
    std::vector<uint8_t> chunk(65536);
    for (uint64_t at = 0; at < covered;) {
        size_t n = size_t(std::min<uint64_t>(chunk.size(), covered - at));
        r = read_exact(archive, at, chunk.data(), n);
        if (r != Result::ok) return r;
        reg = crc32_register_outside(reg, chunk.data(), at, n, fields);
        at += n;
    }
    check.computed_crc = ~reg;
    check.intact = check.computed_crc == check.stored_crc;
    return Result::ok;
}

EntryCursor first_entry(const Archive& archive) { return EntryCursor{archive.first_entry_offset, 0}; }

Result next_entry(const Archive& archive, EntryCursor& cursor, Entry& entry) {
    if (!archive.read_at) return Result::invalid_argument;
    RawHeader h;
    Result r = read_raw_header(archive, cursor.position, h);
    if (r != Result::ok) return r;
    if (h.size == 0) {
        cursor.position = h.after;
        return Result::end_of_archive;
    }
    Entry e;
    e.index = cursor.index;
    e.header_offset = cursor.position;
    split_header(h, e.fixed, e.name, e.comment);
    const FixedPart& f = e.fixed;
    if ((f.compressed_size | f.original_size) & 0x80000000u) return Result::bad_header;
    r = skip_extended_headers(archive, h.after, e.data_offset);
    if (r != Result::ok) return r;

    bool dos_like = host_like_dos(f.host_os);
    bool long_name = archive.dual_name && !e.comment.empty();
    e.name_utf8 = portable_path(long_name ? e.comment : e.name, f.host_os);
    e.comment_utf8 = stored_text_to_utf8(e.comment, f.host_os);
    // A stored position past the end of the name cannot be right; it is then
    // worked out from the name, as for DOS hosts.
    e.base_name_offset = dos_like || f.entry_name_position > e.name.size() ? path_part_length(e.name)
                                                                           : f.entry_name_position;
    e.original_size = f.original_size;
    e.compressed_size = f.compressed_size;
    Stamps s = stamps_of_stored(f.host_os, f.stamp, zone_of(archive));
    e.dos_stamp = s.dos_stamp;
    e.unix_time = s.unix_time;
    e.attributes = f.attributes;
    e.method = f.method;
    e.file_type = f.file_type;
    e.crc = f.file_crc;
    e.host_os = f.host_os;
    e.flags = f.flags;
    e.garbled = (f.flags & flag_garbled) != 0;
    e.directory = f.file_type == type_directory;
    e.has_data = type_has_data(f.file_type);

    cursor.position = e.data_offset + f.compressed_size;
    cursor.index++;
    entry = std::move(e);
    return Result::ok;
}

Result list_entries(const Archive& archive, std::vector<Entry>& entries, uint64_t* end) {
    entries.clear();
    EntryCursor cursor = first_entry(archive);
    for (;;) {
        Entry e;
        Result r = next_entry(archive, cursor, e);
        if (r == Result::end_of_archive) {
            if (end) *end = cursor.position;
            return Result::ok;
        }
        if (r != Result::ok) return r;
        entries.push_back(std::move(e));
    }
}

namespace {

// Hands produced bytes to the caller's sink in pieces of at most `chunk`.
bool deliver(const Sink& sink, size_t chunk, const uint8_t* bytes, size_t size) {
    if (!sink) return true;
    while (size > 0) {
        size_t n = chunk && size > chunk ? chunk : size;
        if (!sink(bytes, n)) return false;
        bytes += n;
        size -= n;
    }
    return true;
}

// The decoder's state (some 100 KiB) is made once and used again by later
// entries, on whichever thread: a pool rather than thread_local objects,
// whose clean-up at thread exit is not reliable in the Windows runtime. A
// sink that reads another entry meanwhile takes a second state.
struct KeptDecoder {
    std::unique_ptr<detail::DecoderState> state;
    // How much of the window, from its start, the last entry may have left
    // other than zero.
    uint32_t written = detail::WINDOW_SIZE;
};

struct DecoderPool {
    std::mutex lock;
    std::vector<KeptDecoder> kept;
};

DecoderPool& decoder_pool() {
    static DecoderPool pool;
    return pool;
}

struct DecoderLease {
    KeptDecoder mine;
    detail::DecoderState* state;
    uint32_t* written;
    DecoderLease() {
        {
            DecoderPool& pool = decoder_pool();
            std::lock_guard<std::mutex> hold(pool.lock);
            if (!pool.kept.empty()) {
                mine = std::move(pool.kept.back());
                pool.kept.pop_back();
            }
        }
        if (!mine.state) mine.state = std::make_unique<detail::DecoderState>();
        state = mine.state.get();
        written = &mine.written;
    }
    ~DecoderLease() {
        DecoderPool& pool = decoder_pool();
        std::lock_guard<std::mutex> hold(pool.lock);
        pool.kept.push_back(std::move(mine));
    }
    DecoderLease(const DecoderLease&) = delete;
    DecoderLease& operator=(const DecoderLease&) = delete;
};

}  // namespace

Result read_entry(const Archive& archive, const Entry& entry, const Sink& sink, const ReadOptions& options) {
    if (!archive.read_at) return Result::invalid_argument;
    if (!entry.has_data) return entry.crc == 0 ? Result::ok : Result::bad_data;
    if (entry.garbled && options.password.empty()) return Result::password_required;
    const std::string_view password = entry.garbled ? options.password : std::string_view();
    const uint8_t modifier = entry.fixed.garble_modifier;
    uint32_t reg = 0xFFFFFFFF;
    // A failure of a scrambled entry is most likely the password.
    const Result failed = entry.garbled ? Result::bad_password : Result::bad_data;

    if (entry.method == method_stored) {
        // No larger than the entry: a small entry does not clear a whole window.
        std::vector<uint8_t> block(size_t(std::min<uint64_t>(detail::WINDOW_SIZE, entry.compressed_size)));
        for (uint64_t done = 0; done < entry.compressed_size;) {
            size_t n = size_t(std::min<uint64_t>(block.size(), entry.compressed_size - done));
            Result r = read_exact(archive, entry.data_offset + done, block.data(), n);
            if (r != Result::ok) return r;
            garble(block.data(), n, done, password, modifier);
            reg = crc32_register(reg, block.data(), n);
            if (!deliver(sink, options.chunk, block.data(), n)) return Result::cancelled;
            done += n;
        }
        return ~reg == entry.crc ? Result::ok : failed;
    }

    DecoderLease lease;
    detail::DecoderState* d = lease.state;
    uint64_t asked = 0;
    bool source_failed = false;
    auto read_data = [&](uint8_t* buffer, size_t n) -> size_t {
        size_t got = 0;
        while (got < n && !source_failed) {
            int64_t k = archive.read_at(entry.data_offset + asked + got, buffer + got, n - got);
            if (k < 0) source_failed = true;
            if (k <= 0) break;
            got += size_t(k);
        }
        // Past the end of the file the data reads as 0xFF, as the module has it.
        std::memset(buffer + got, 0xFF, n - got);
        garble(buffer, n, asked, password, modifier);
        asked += n;
        return got;
    };
    auto take_data = [&](const uint8_t* bytes, size_t n) {
        reg = crc32_register(reg, bytes, n);
        return deliver(sink, options.chunk, bytes, n);
    };
    const detail::DecodeSource source = detail::source_of(read_data);
    const detail::DecodeSink output = detail::sink_of(take_data);
    // Every entry decodes alike whatever was read before it: a match that
    // reaches back before the entry's start finds zeros. The window starts
    // where it always does, and only what the last entry wrote there is
    // cleared: a small entry does not clear a whole window.
    uint8_t* const home = d->output + detail::WINDOW_SIZE;
    d->window = home;
    std::memset(home, 0, *lease.written);
    d->input_chunk = detail::INPUT_CHUNK;
    detail::start_input(*d, entry.compressed_size, &source);
    detail::DecodeStatus status = detail::decode(*d, entry.original_size, output);
    // An entry that stayed in its first window wrote only its bytes there.
    // (One of four or eight whole windows is back at home too, having
    // written all of it.)
    bool in_place = status == detail::DecodeStatus::ok && d->window == home && entry.original_size == d->current;
    *lease.written = in_place ? d->current : detail::WINDOW_SIZE;
    if (source_failed) return Result::io_error;
    if (status == detail::DecodeStatus::cancelled) return Result::cancelled;
    bool good = status == detail::DecodeStatus::ok && ~reg == entry.crc;
    if (good) return Result::ok;
    return d->input.short_input ? Result::truncated : failed;
}

}  // namespace vaveza
