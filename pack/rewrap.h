// Finding the archive in a file given to `vaveza-pack --archive`: a bare
// archive, or one behind some self-extractor module, found as the module
// finds its own (image end from the MZ words, then the first valid header).
#pragma once

#include <cstdint>
#include <string>

namespace vaveza::pack {

struct FoundArchive {
    uint64_t start = 0;  // the main header
    uint64_t end = 0;    // just past the end marker
    uint64_t entries = 0;
};

// Walks every header to the end marker, checking each header's CRC, so that
// only a whole archive is taken. False with `why` when there is none.
bool find_archive(int fd, FoundArchive& found, std::string& why);

}  // namespace vaveza::pack
