#include "pack/rewrap.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "archive/headers.h"
#include "archive/selfcheck.h"
#include "pack/writer.h"

namespace {

uint32_t le16(const uint8_t* p) { return uint32_t(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) { return le16(p) | le16(p + 2) << 16; }

bool read_at(int fd, uint8_t* p, size_t n, uint64_t at) {
    while (n > 0) {
        ssize_t r = pread(fd, p, n, off_t(at));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
        at += uint64_t(r);
    }
    return true;
}

// A basic header with a good CRC at `at` (not the end marker): its size N.
bool valid_header_at(int fd, uint64_t at, uint32_t& n, std::vector<uint8_t>& body) {
    uint8_t head[4];
    if (!read_at(fd, head, 4, at) || le16(head) != HEADER_ID) return false;
    n = le16(head + 2);
    if (n == 0 || n > MAX_BASIC_HEADER) return false;
    body.resize(n + 4);
    if (!read_at(fd, body.data(), n + 4, at + 4)) return false;
    return pack_crc32(body.data(), n) == le32(&body[n]);
}

std::string at_text(uint64_t at) { return "at offset " + std::to_string(at); }

// From the main header to the end marker; `at` moves past each part.
bool walk(int fd, uint64_t size, FoundArchive& f, std::string& why) {
    uint64_t at = f.start;
    std::vector<uint8_t> body;
    for (bool main = true;; main = false) {
        uint8_t head[4];
        if (at + 4 > size || !read_at(fd, head, 4, at)) {
            why = "the archive ends before its end marker";
            return false;
        }
        if (le16(head) != HEADER_ID) {
            why = "no archive header " + at_text(at) + ": the archive is damaged";
            return false;
        }
        if (le16(head + 2) == 0 && !main) {
            f.end = at + 4;
            return true;
        }
        uint32_t n;
        if (!valid_header_at(fd, at, n, body)) {
            why = "a damaged archive header " + at_text(at);
            return false;
        }
        uint32_t compressed = main ? 0 : le32(&body[12]);
        if (!main && ((compressed | le32(&body[16])) & 0x80000000u)) {
            why = "an entry " + at_text(at) + " claims a size of 2 GiB or more";
            return false;
        }
        at += 4 + n + 4;
        for (;;) {  // extended headers, skipped as the module skips them
            uint8_t w[2];
            if (at + 2 > size || !read_at(fd, w, 2, at)) {
                why = "the archive ends inside a header " + at_text(at);
                return false;
            }
            at += 2;
            if (le16(w) == 0) break;
            at += le16(w) + 4;
        }
        at += compressed;
        if (!main) ++f.entries;
        if (at > size) {
            why = "the archive ends inside an entry's data";
            return false;
        }
    }
}

}  // namespace

bool find_archive(int fd, FoundArchive& found, std::string& why) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        why = strerror(errno);
        return false;
    }
    uint64_t size = uint64_t(st.st_size);
    uint32_t n;
    std::vector<uint8_t> body;
    found = FoundArchive();
    bool have = valid_header_at(fd, 0, n, body);
    if (!have) {
        uint8_t mz[6];
        if (size >= 6 && read_at(fd, mz, 6, 0)) {
            uint32_t image_end = (le16(mz + 4) - 1) * 512u + le16(mz + 2);
            uint64_t limit = std::min<uint64_t>(SEARCH_LIMIT, size);
            std::vector<uint8_t> span;
            if (image_end < limit) {
                span.resize(size_t(limit - image_end));
                if (!read_at(fd, span.data(), span.size(), image_end)) span.clear();
            }
            for (size_t i = 0; !have && i + 1 < span.size(); ++i)
                if (span[i] == 0x60 && span[i + 1] == 0xEA && valid_header_at(fd, image_end + i, n, body)) {
                    have = true;
                    found.start = image_end + i;
                }
        }
    }
    if (!have) {
        why = "no archive in it (neither at its start nor behind a self-extractor module)";
        return false;
    }
    return walk(fd, size, found, why);
}
