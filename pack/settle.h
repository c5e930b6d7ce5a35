// Names settled for extraction: the same input given twice kept once, and
// names that would fold into one file refused or (with --rename) renamed.
#pragma once

#include <string>
#include <vector>

#include "pack/names.h"

namespace vaveza::pack {

struct Settled {
    std::vector<Source> kept;
    std::vector<std::string> said;  // lines for standard error, in order: the clashes or the renames
    std::string error;              // when not empty, nothing is to be packed
};

Settled settle_names(const std::vector<Source>& found, bool rename, NameRules rules);

}  // namespace vaveza::pack
