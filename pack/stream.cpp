#include "pack/stream.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "pack/compressor.h"
#include "pack/system_io.h"

namespace vaveza::pack {

namespace {

constexpr size_t history_size = 26624;  // the decoder's window: the farthest a match reaches back
constexpr size_t copy_piece = 1 << 20;
constexpr uint64_t writeback_piece = 8 << 20;
constexpr uint16_t attr_read_only = 0x01;
constexpr uint16_t attr_directory = 0x10;
constexpr uint16_t attr_archive = 0x20;
constexpr uint16_t attr_kept = 0x26;  // hidden, system, archive

bool write_all_at(int fd, const uint8_t* p, size_t n, uint64_t at, std::string& why) {
    return sys_write_all_at(fd, p, n, at, why);
}

// Reads up to n bytes; fewer only at the end of the file.
bool read_full(int fd, uint8_t* p, size_t n, size_t& got, std::string& why) {
    return sys_read_full(fd, p, n, got, why);
}

void close_input(int fd) {
    std::string ignored;
    sys_close(fd, ignored);
}

struct Job {
    size_t entry = 0;
    bool last = false;
    std::vector<uint8_t> input;  // history, then the segment
    size_t history = 0;
    size_t size = 0;
    CompressedSegment result;
    bool done = false;
};

// Workers take segments in the order given and compress them; nothing they
// touch is shared but the queue.
struct Pool {
    std::mutex lock;
    std::condition_variable work, finished;
    std::deque<Job*> pending;
    bool stop = false;
    int level = 6;
    std::vector<std::thread> threads;

    explicit Pool(int count, int level_) : level(level_) {
        for (int i = 0; i < count; ++i) threads.emplace_back([this] { run(); });
    }
    ~Pool() {
        {
            std::lock_guard<std::mutex> g(lock);
            stop = true;
        }
        work.notify_all();
        for (std::thread& t : threads) t.join();
    }
    void run() {
        for (;;) {
            Job* j;
            {
                std::unique_lock<std::mutex> g(lock);
                work.wait(g, [this] { return stop || !pending.empty(); });
                if (stop) return;
                j = pending.front();
                pending.pop_front();
            }
            CompressedSegment r = compress_segment(j->input.data() + j->history, j->size, j->history, level);
            {
                std::lock_guard<std::mutex> g(lock);
                j->result = std::move(r);
                j->done = true;
            }
            finished.notify_all();
        }
    }
    void submit(Job* j) {
        if (threads.empty()) {
            j->result = compress_segment(j->input.data() + j->history, j->size, j->history, level);
            j->done = true;
            return;
        }
        {
            std::lock_guard<std::mutex> g(lock);
            pending.push_back(j);
        }
        work.notify_one();
    }
    void wait(Job* j) {
        std::unique_lock<std::mutex> g(lock);
        finished.wait(g, [j] { return j->done; });
    }
};

struct Reader {
    size_t entry = 0;       // the next entry to read from
    int fd = -1;
    uint64_t offset = 0;    // bytes of the entry read so far
    uint32_t crc = 0;
    std::vector<uint8_t> tail;  // the last bytes read: history for the next segment
    ~Reader() {
        if (fd >= 0) close_input(fd);
    }
};

struct Run {
    StreamOutput& out;
    const std::vector<Source>& sources;
    const StreamSettings& settings;
    const StreamProgress& progress;
    std::string& error;
    std::vector<uint32_t> crcs;  // of entries read whole
    Reader reader;
    std::deque<std::unique_ptr<Job>> flight;
    // Input buffers of jobs written out, for the next ones: fresh ones would
    // cost page faults here, where nothing runs beside the reading.
    std::vector<std::vector<uint8_t>> spare;
    size_t flight_bytes = 0;
    size_t max_jobs, max_bytes;
    uint64_t done = 0;
    // The output before this is on its way to the disk: written out as the
    // run goes, the sync at its end has the last piece left to wait for.
    uint64_t written_back = 0;
    Pool pool;  // last: its threads are stopped before the jobs go

    Run(StreamOutput& o, const std::vector<Source>& s, const StreamSettings& st, const StreamProgress& p, std::string& e)
        : out(o), sources(s), settings(st), progress(p), error(e), crcs(s.size()),
          pool(st.threads > 1 ? st.threads : 0, st.level) {
        // Enough in flight that every worker has the next piece ready, few
        // enough that memory does not grow with the input. Small files count
        // as jobs rather than bytes, so many of them scale too.
        size_t t = size_t(std::max(st.threads, 1));
        max_jobs = 4 * t + 4;
        max_bytes = (2 * t + 1) * (SEGMENT_SIZE + history_size);
    }

    bool compressed(const Source& s) const { return settings.compress && !s.directory && s.size > 0; }

    bool fail(const std::string& path, const std::string& why) {
        error = path + ": " + why;
        return false;
    }

    bool open_input(const Source& s, int& fd) {
        std::string why;
        if (!sys_open_read(s.disk_path, fd, why)) return fail(s.disk_path, "cannot open: " + why);
        FileInfo st;
        if (!sys_file_info(fd, st, why)) return fail(s.disk_path, "cannot read: " + why);
        if (st.kind != FileKind::regular || st.size != s.size)
            return fail(s.disk_path, "changed while it was being packed");
        return true;
    }

    // The end of a file read whole: one more byte would mean it grew.
    bool check_end(const Source& s, int fd) {
        uint8_t extra;
        size_t got;
        if (!read_full(fd, &extra, 1, got, error)) return fail(s.disk_path, "cannot read: " + error);
        if (got != 0) return fail(s.disk_path, "changed while it was being packed");
        return true;
    }

    // Reads one more segment ahead, if there is room; false with `error`
    // set on failure, `more` false when everything is read.
    bool read_ahead(bool& more) {
        more = false;
        Reader& r = reader;
        while (r.entry < sources.size() && !compressed(sources[r.entry])) ++r.entry;
        if (r.entry >= sources.size()) return true;
        if (flight.size() >= max_jobs || flight_bytes >= max_bytes) return true;
        const Source& s = sources[r.entry];
        if (r.fd < 0) {
            if (!open_input(s, r.fd)) return false;
            r.offset = 0;
            r.crc = 0;
            r.tail.clear();
        }
        auto j = std::make_unique<Job>();
        j->entry = r.entry;
        j->size = size_t(std::min<uint64_t>(SEGMENT_SIZE, s.size - r.offset));
        j->history = r.tail.size();
        if (!spare.empty()) {
            j->input = std::move(spare.back());
            spare.pop_back();
        }
        j->input.resize(j->history + j->size);
        std::copy(r.tail.begin(), r.tail.end(), j->input.begin());
        size_t got;
        if (!read_full(r.fd, j->input.data() + j->history, j->size, got, error))
            return fail(s.disk_path, "cannot read: " + error);
        if (got != j->size) return fail(s.disk_path, "changed while it was being packed");
        r.crc = pack_crc32_update(r.crc, j->input.data() + j->history, j->size);
        r.offset += j->size;
        size_t keep = std::min(history_size, j->input.size());
        r.tail.assign(j->input.end() - ptrdiff_t(keep), j->input.end());
        if (r.offset == s.size) {
            bool ok = check_end(s, r.fd);
            close_input(r.fd);
            r.fd = -1;
            if (!ok) return false;
            crcs[r.entry] = r.crc;
            j->last = true;
            ++r.entry;
        }
        flight_bytes += j->input.size();
        pool.submit(j.get());
        flight.push_back(std::move(j));
        more = true;
        return true;
    }

    bool fill() {
        for (bool more = true; more;)
            if (!read_ahead(more)) return false;
        return true;
    }

    bool put(const uint8_t* p, size_t n, uint64_t& data_offset, std::vector<uint8_t>* scratch) {
        if (n == 0) return true;
        const uint8_t* w = p;
        if (!settings.password.empty()) {
            scratch->assign(p, p + n);
            garble_span(scratch->data(), n, data_offset, settings.password, settings.modifier);
            w = scratch->data();
        }
        data_offset += n;
        if (!stream_write(out, w, n, error)) return false;
        // After a file is written once more as it is, the output goes back
        // over what was written out: that waits for the sync.
        if (out.synced && out.position >= written_back + writeback_piece) {
            sys_start_writeback(out.fd, written_back, out.position - written_back);
            written_back = out.position;
        }
        return true;
    }

    // The file's bytes as they are, from its start at the output's position.
    bool copy_stored(const Source& s, uint32_t& crc) {
        int fd;
        if (!open_input(s, fd)) {
            if (fd >= 0) close_input(fd);
            return false;
        }
        std::vector<uint8_t> buf(size_t(std::min<uint64_t>(copy_piece, std::max<uint64_t>(s.size, 1)))), scratch;
        uint64_t at = 0;
        crc = 0;
        bool ok = true;
        while (ok && at < s.size) {
            size_t want = size_t(std::min<uint64_t>(buf.size(), s.size - at)), got;
            if (!read_full(fd, buf.data(), want, got, error)) {
                ok = fail(s.disk_path, "cannot read: " + error);
            } else if (got != want) {
                ok = fail(s.disk_path, "changed while it was being packed");
            } else {
                crc = pack_crc32_update(crc, buf.data(), got);
                uint64_t data_at = at;
                ok = put(buf.data(), got, data_at, &scratch);
                if (!ok) error = out.shown + ": cannot write: " + error;
                at += got;
                if (ok) progress(done + at);
            }
        }
        if (ok) ok = check_end(s, fd);
        close_input(fd);
        return ok;
    }

    bool patch(uint64_t at, const PackHeader& h) {
        Bytes b = write_basic_header(h);
        if (!write_all_at(out.fd, b.data(), b.size(), at, error)) return fail(out.shown, "cannot write: " + error);
        return true;
    }

    bool entry(size_t i, const PackHeader& start, StreamTotals& totals) {
        const Source& s = sources[i];
        PackHeader h = start;
        const uint64_t done_before = done;
        if (!fill()) return false;
        uint64_t header_at = out.position;
        Bytes placeholder = write_basic_header(h);
        if (!stream_write(out, placeholder.data(), placeholder.size(), error))
            return fail(out.shown, "cannot write: " + error);
        uint64_t data_at = out.position;
        if (s.directory) {
            ++totals.folders;
            return true;
        }
        ++totals.files;
        h.original_size = uint32_t(s.size);
        if (!compressed(s)) {
            uint32_t crc;
            if (!copy_stored(s, crc)) return false;
            h.method = 0;
            h.compressed_size = uint32_t(s.size);
            h.file_crc = crc;
        } else {
            std::vector<uint8_t> stream, scratch;
            uint64_t bits = 0, written = 0;
            for (;;) {
                if (!fill()) return false;
                Job* j = flight.front().get();
                pool.wait(j);
                append_segment(stream, bits, j->result);
                // Whole bytes go out at once; the last, partly used, waits for the next segment.
                size_t whole = size_t(bits / 8);
                if (!j->last) {
                    if (!put(stream.data(), whole, written, &scratch)) return fail(out.shown, "cannot write: " + error);
                    stream.erase(stream.begin(), stream.begin() + ptrdiff_t(whole));
                    bits %= 8;
                } else if (!put(stream.data(), stream.size(), written, &scratch)) {
                    return fail(out.shown, "cannot write: " + error);
                }
                done += j->size;
                progress(done);
                bool last = j->last;
                flight_bytes -= j->history + j->size;
                if (spare.size() < max_jobs) spare.push_back(std::move(j->input));
                flight.pop_front();
                if (last) break;
            }
            h.file_crc = crcs[i];
            if (written < s.size) {
                h.method = 1;
                h.compressed_size = uint32_t(written);
            } else {
                // No smaller compressed: the file once more, as it is, over
                // what was written.
                done = done_before;
                out.position = data_at;
                uint32_t crc;
                if (!copy_stored(s, crc)) return false;
                if (crc != crcs[i]) return fail(s.disk_path, "changed while it was being packed");
                h.method = 0;
                h.compressed_size = uint32_t(s.size);
            }
        }
        done = done_before + s.size;
        totals.bytes_in += s.size;
        totals.bytes_out += h.compressed_size;
        return patch(header_at, h);
    }
};

}  // namespace

bool stream_write(StreamOutput& out, const uint8_t* bytes, size_t count, std::string& error) {
    if (!write_all_at(out.fd, bytes, count, out.position, error)) return false;
    out.position += count;
    return true;
}

PackHeader stream_header_of(const Source& s, uint32_t dos_stamp) {
    PackHeader h;
    h.name = s.name;
    size_t p = s.name.find_last_of("\\:/");
    h.entry_name_position = p == std::string::npos ? 0 : uint16_t(p + 1);
    h.host_os = 0;
    h.file_type = s.directory ? 3 : 0;
    // Where the host keeps no DOS bits, a file is as new (archive) and a
    // folder has none.
    h.attributes = s.directory ? attr_directory : attr_archive;
    if (s.dos_attributes >= 0) h.attributes = uint16_t((s.directory ? attr_directory : 0) | (s.dos_attributes & attr_kept));
    if (s.read_only) h.attributes |= attr_read_only;
    h.stamp = dos_stamp;
    return h;
}

bool stream_entries(StreamOutput& out, const std::vector<Source>& sources, const std::vector<uint32_t>& stamps,
                    const StreamSettings& settings, const StreamProgress& progress, StreamTotals& totals,
                    std::string& error) {
    Run run(out, sources, settings, progress, error);
    for (size_t i = 0; i < sources.size(); ++i) {
        PackHeader h = stream_header_of(sources[i], stamps[i]);
        if (!settings.password.empty() && !sources[i].directory) {
            h.flags |= 0x01;
            h.garble_modifier = settings.modifier;
        }
        if (!run.entry(i, h, totals)) return false;
    }
    return true;
}

}  // namespace vaveza::pack
