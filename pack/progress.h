// The progress line on a terminal: bytes done of the total, the rate and
// the time left, fitted to the terminal's width.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vaveza::pack {

struct Progress {
    bool shown = false;
    uint64_t total = 0;
    std::chrono::steady_clock::time_point start, last;
    size_t width = 0;  // of the line last drawn
};

// Bytes in decimal units: "999 B", "1.5 KB", "12.3 MB".
std::string size_text(double bytes);

// The line for `done` of `total` bytes after `seconds`, at most `room`
// columns: as much of amount, rate and time left as fits, the done count
// cut short as the last resort.
std::string progress_text(uint64_t done, uint64_t total, double seconds, size_t room);

// Draws the line on standard error, at most five times a second unless
// `force`d.
void draw(Progress& p, uint64_t done, bool force);

// Removes the line.
void clear(Progress& p);

}  // namespace vaveza::pack
