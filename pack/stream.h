// Writes entries into a seekable output as they are read: each file in
// SEGMENT_SIZE pieces, compressed on a pool of threads, written in order,
// its local header patched with the sizes and CRC afterwards. Memory stays
// bounded whatever the size of the input.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pack/names.h"
#include "pack/writer.h"

namespace vaveza::pack {

struct StreamOutput {
    int fd = -1;
    std::string shown;  // the name used in messages
    uint64_t position = 0;
    bool synced = false;  // synced to its disk at the end (not a scratch file)
};

bool stream_write(StreamOutput& out, const uint8_t* bytes, size_t count, std::string& error);

struct StreamSettings {
    bool compress = true;
    int level = 6;
    int threads = 1;
    std::string password;  // scrambles when not empty
    uint8_t modifier = 0;
};

struct StreamTotals {
    uint64_t files = 0, folders = 0;
    uint64_t bytes_in = 0;   // original sizes
    uint64_t bytes_out = 0;  // entry data as stored
};

// Called with the input bytes done so far, now and then.
using StreamProgress = std::function<void(uint64_t done)>;

// The header an entry starts from: everything but the sizes and the CRC.
PackHeader stream_header_of(const Source& s, uint32_t dos_stamp);

// Writes the local headers and data of `sources` at the output's position;
// `stamps[i]` is the DOS stamp of sources[i]. On failure, `error` names the
// file and the reason; the output is then unfinished.
bool stream_entries(StreamOutput& out, const std::vector<Source>& sources, const std::vector<uint32_t>& stamps,
                    const StreamSettings& settings, const StreamProgress& progress, StreamTotals& totals,
                    std::string& error);

}  // namespace vaveza::pack
