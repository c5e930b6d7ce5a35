// Whether a module file is a whole program: a module cut short (a broken
// download, `head -c`) would give a self-extractor that crashes on start.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vaveza::pack {

// Why the ELF or PE program in `module` is not whole, or empty when it is:
// ELF needs program headers, each with its file range inside the file; PE
// needs an optional header and sections, each section's raw data inside
// the file, and an image size that covers every section. Anything that is
// neither ELF nor PE is left to the caller.
std::string module_structure_problem(const std::vector<uint8_t>& module);

}  // namespace vaveza::pack
