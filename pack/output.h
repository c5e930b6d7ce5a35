// The program's output: what -o may name, the temporary file it is written
// into, and its end (renamed over -o's file, or copied to standard output).
#pragma once

#include <string>
#include <vector>

#include "pack/names.h"
#include "pack/stream.h"

namespace vaveza::pack {

// -o - writes the program to standard output.
inline bool is_stdout(const std::string& out) { return out == "-"; }

// How standard output is named in messages.
inline constexpr char stdout_shown[] = "standard output";

// Why -o cannot name `out`, or empty. The output is renamed over what -o
// names, so that may only be a regular file or a link (replaced as a link,
// never written through); a FIFO, a device or a socket is refused, and so
// is a link to one, to a folder or to a standard stream: whoever names
// /dev/null or /dev/stdout means to write into it, not to replace the
// system's node. Standard output must be open and no terminal.
std::string output_problem(const std::string& out);

// The program replaces what -o names, so that must not be anything to be
// packed: neither an entry the walk reached (a file given, one inside a
// folder given, a link among them) nor the file whose data an input leads
// to when no other name keeps it; `error` says which. Another name of an
// input (a hard link elsewhere, or a link at -o) is no danger and does not
// change what is packed. Standard output, when it is a file among the
// inputs, is left out with a warning.
bool check_output_against(const std::string& out, std::vector<Source>& found, std::string& error);

// The file the program is written into: beside `out`, or for standard
// output a nameless temporary file (packing seeks back to fill in each
// entry's header).
bool open_output(const std::string& out, StreamOutput& stream, std::string& error);

// The whole program to its place: renamed over `path`, or copied to
// standard output.
bool finish_output(StreamOutput& out, const std::string& path, std::string& error);

}  // namespace vaveza::pack
