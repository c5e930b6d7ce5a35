// Where the packer finds the module when no --module is given.
#pragma once

#include <string>

namespace vaveza::pack {

// For a packer whose own file is `self` (a full path): a packer installed in
// PREFIX/bin finds the module in PREFIX/lib/vaveza/, a packer in the build
// tree (and on Windows) the module beside itself. Relative to the packer, so
// a moved prefix keeps working. When neither file is there, the path the
// layout calls for, so that the error names the file that is missing.
std::string module_path_for(const std::string& self);

// The same for the running packer; the bare module name when the packer
// cannot find its own file.
std::string default_module_path();

}  // namespace vaveza::pack
