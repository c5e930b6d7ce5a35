#include "pack/progress.h"

#include <algorithm>
#include <cstdio>

#include "pack/system_io.h"

namespace vaveza::pack {

std::string size_text(double b) {
    const char* units[] = {"B", "KB", "MB", "GB", "TB"};
    int u = 0;
    while (b >= 1000 && u < 4) {
        b /= 1000;
        ++u;
    }
    char buf[32];
    snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", b, units[u]);
    return buf;
}

std::string progress_text(uint64_t done, uint64_t total, double seconds, size_t room) {
    double rate = seconds > 0 ? double(done) / seconds : 0;
    char left[32] = "";
    if (rate > 0 && done > 0) {
        long s = long(double(total - done) / rate + 0.5);
        snprintf(left, sizeof left, ", %ld:%02ld left", s / 60, s % 60);
    }
    const std::string amount = size_text(double(done)) + " of " + size_text(double(total));
    std::string line;
    for (const std::string& choice : {amount + ", " + size_text(rate) + "/s" + left, amount + left, amount, size_text(double(done))}) {
        line = choice;
        if (line.size() <= room) break;
    }
    if (line.size() > room) line.resize(room);
    return line;
}

namespace {

// The columns a progress line may take on standard error's terminal. The
// last column stays free: a line that fills it wraps on some terminals.
size_t line_room() {
    const int columns = sys_terminal_width(stderr);
    return columns > 0 ? size_t(columns - 1) : 79;
}

}  // namespace

void draw(Progress& p, uint64_t done, bool force) {
    if (!p.shown) return;
    auto now = std::chrono::steady_clock::now();
    if (!force && now - p.last < std::chrono::milliseconds(200)) return;
    p.last = now;
    // Asked at every draw, so that a resized terminal gets a line that fits.
    const size_t room = line_room();
    std::string line = progress_text(done, p.total, std::chrono::duration<double>(now - p.start).count(), room);
    size_t w = line.size();
    if (w < p.width) line.append(std::min(p.width, room) - w, ' ');
    p.width = w;
    sys_print(stderr, "\r" + line);
    fflush(stderr);
}

void clear(Progress& p) {
    if (!p.shown || p.width == 0) return;
    std::string blank(1, '\r');
    blank.append(std::min(p.width, line_room()), ' ');
    blank += '\r';
    sys_print(stderr, blank);
    fflush(stderr);
}

}  // namespace vaveza::pack
