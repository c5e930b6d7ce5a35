// Whole small files the packer reads: the module, an icon, a comment, and
// the lists of paths and patterns.
#pragma once

#include <cstddef>
#include <string>

#include "pack/writer.h"

namespace vaveza::pack {

// A regular file of at most `limit` bytes; why says why not ("larger than
// N bytes", "it is a folder", ...).
bool read_small_file(const std::string& path, Bytes& out, size_t limit, std::string& why);

// The most a list may hold.
constexpr size_t list_limit = size_t(256) << 20;

// A list of paths or patterns for `option` (as the message names it): a
// file, a pipe, or standard input for "-", which only one list can take
// (`input_taken`). On failure `error` is the whole message.
bool read_list(const std::string& path, const std::string& option, bool& input_taken, std::string& text, std::string& error);

}  // namespace vaveza::pack
