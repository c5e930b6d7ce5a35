// The inputs: the paths given walked into the files and (empty) folders to
// pack, each with the name it is stored under.
#pragma once

#include <string>
#include <vector>

#include "pack/names.h"
#include "pack/options.h"

namespace vaveza::pack {

struct Collected {
    std::vector<Source> found;        // in the order packed: paths as given, folders sorted
    std::vector<std::string> errors;  // inputs that cannot be packed, one message each
    std::string failure;              // with errors: the closing message
    std::string fatal;                // a path given that cannot be used at all; nothing else is done
};

// Walks o.paths: folders recursively (links followed, a link back into a
// folder being walked left out with a warning), what o.exclude leaves out
// never looked at, FIFOs, sockets and devices left out with a warning, names
// the module cannot write refused (or with o.rename mapped, each said).
Collected collect_inputs(const PackOptions& o);

}  // namespace vaveza::pack
