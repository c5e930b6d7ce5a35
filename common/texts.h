// The module's fixed dialogue texts that more than one place says, each
// written once. They are shown as they stand: pass them as a "%s" value, not
// as a format.
#pragma once

namespace sfx {

// An output file could not take the entry's data.
constexpr const char WRITE_ERROR[] = "Can't write file!  Disk full?";
// The archive, or the console input behind a question, ended too soon.
constexpr const char READ_ERROR[] = "Can't read file!  Damaged file?";
// No main header where the archive should begin, or a header that cannot be one.
constexpr const char BAD_HEADER[] = "Bad archive header";

}  // namespace sfx
