// The packer's messages: one line each, names in them shown safely.
#pragma once

#include <cstdio>
#include <string>

#include "pack/system_io.h"

namespace vaveza::pack {

// Names in messages come from the file system and the command line and may
// hold anything: control characters (below 32, 127, and the C1 range
// U+0080 to U+009F of UTF-8) are shown as '?', as the module shows them, so
// that a name cannot steer the terminal or break a message in two.
std::string printable(const std::string& text);

// A message on `stream` (standard error; the summary on standard output);
// a closing line feed is the message's own.
void say(FILE* stream, const std::string& text);

// "vaveza-pack: warning: MESSAGE" on standard error.
void warn(const std::string& message);

// What a file that is neither a regular file nor a folder is, for messages:
// "a FIFO", "a socket", "a device".
const char* kind_of(FileKind k);

}  // namespace vaveza::pack
