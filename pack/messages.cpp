/*
 * Replaces control characters in a message with '?' before it reaches a stream. warn goes through
 * say, and say through printable, so only a line feed that closes the text is written as one.
 */
#include "pack/messages.h"

namespace vaveza::pack {

std::string printable(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 32 || c == 127) {
            out += '?';
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            out += '?';
            // U+0085 is the two bytes C2 85: both together give one '?'.
            ++i;
        } else {
            out += char(c);
        }
    }
    return out;
}

void say(FILE* stream, const std::string& text) {
    // printable would turn the closing line feed into '?', so it is taken off first and put back
    // after.
    const bool line = !text.empty() && text.back() == '\n';
    sys_print(stream, printable(line ? text.substr(0, text.size() - 1) : text) + (line ? "\n" : ""));
}

void warn(const std::string& message) { say(stderr, "vaveza-pack: warning: " + message + "\n"); }

const char* kind_of(FileKind k) {
    if (k == FileKind::fifo) return "a FIFO";
    if (k == FileKind::socket) return "a socket";
    if (k == FileKind::device) return "a device";
    return "not a regular file or folder";
}

}  // namespace vaveza::pack
