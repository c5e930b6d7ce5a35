// Writing to POSIX descriptors, for the programs built on the library that
// write files themselves (the reader's host; the module's host writes the
// same way). Not part of the public header.
#pragma once

#include <cstddef>

namespace vaveza::detail {

#ifndef _WIN32
// Writes all size bytes to fd, going on after a short write or an
// interruption by a signal. False on an error, errno telling which.
bool write_all(int fd, const void* data, size_t size);
#endif

}  // namespace vaveza::detail
