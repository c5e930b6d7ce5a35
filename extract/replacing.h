// Replacing an existing file only by a whole one: the temporary file beside
// it, and the copy over it in place where a rename is refused.
#pragma once

#include <cstdio>

namespace sfx {

// The new data of an existing target goes to a file beside it: the same
// folder, a random 8.3 name (so it works without long names too) from some
// two billion, made only where nothing is, so neither a leftover of a killed
// run nor anyone else's file is ever taken or stands in the way. Null when
// no such file can be made there (temporary then holds the empty text, and
// fs_error tells why).
FILE* open_temporary(const char* target_name, const char* mode, char* temporary);

// Where the verified data cannot be renamed over the target (a sticky
// folder, a file of someone else's), it is written over the target in
// place, from the temporary file, which then goes. False when the target
// cannot be opened (nothing changed).
bool copy_in_place(const char* temporary, const char* target_name);

}  // namespace sfx
