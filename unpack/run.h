// One run of vaveza-unpack over one archive: list, test, extract or pipe
// the selected entries. Gives the exit status: 0 all good, 1 some entry
// failed, 2 a usage error or an archive that cannot be read.
#pragma once

#include <string>
#include <vector>

#include "unpack/cli.h"

namespace unpack {

constexpr int EXIT_OK = 0;
constexpr int EXIT_ENTRY_FAILED = 1;
constexpr int EXIT_USAGE = 2;

// The arguments after the program name, in UTF-8.
int unpack_main(const std::vector<std::string>& args);
int run(const Options& options);

}  // namespace unpack
