#include "pack/module_path.h"

#include "pack/system_io.h"

#ifndef VAVEZA_MODULE_DIR
#define VAVEZA_MODULE_DIR "lib/vaveza"
#endif

namespace vaveza::pack {

namespace {

#ifdef _WIN32
const char module_name[] = "vaveza.exe";
#else
const char module_name[] = "vaveza";
#endif

bool is_separator(char c) {
#ifdef _WIN32
    if (c == '\\') return true;
#endif
    return c == '/';
}

// The folder part of a path, with its trailing separator; empty for a bare name.
std::string folder_of(const std::string& path) {
    size_t end = path.size();
    while (end > 0 && !is_separator(path[end - 1])) --end;
    return path.substr(0, end);
}

#ifndef _WIN32
// The last component of a folder given with its trailing separator.
std::string last_component(const std::string& folder) {
    size_t end = folder.size();
    while (end > 0 && is_separator(folder[end - 1])) --end;
    size_t start = end;
    while (start > 0 && !is_separator(folder[start - 1])) --start;
    return folder.substr(start, end - start);
}

bool is_file(const std::string& path) {
    FileInfo st;
    bool missing;
    std::string why;
    return sys_path_info(path, true, st, missing, why) && st.kind == FileKind::regular;
}
#endif

}  // namespace

std::string module_path_for(const std::string& self) {
    std::string folder = folder_of(self);
    std::string beside = folder + module_name;
#ifdef _WIN32
    return beside;
#else
    // The installed layout is tried first: a program called vaveza that has
    // nothing to do with us may well live in the same bin folder.
    std::string installed = folder + "../" VAVEZA_MODULE_DIR "/" + module_name;
    if (is_file(installed)) return installed;
    if (is_file(beside)) return beside;
    return last_component(folder) == "bin" ? installed : beside;
#endif
}

std::string default_module_path() {
    std::string self = sys_own_path();
    return self.empty() ? module_name : module_path_for(self);
}

}  // namespace vaveza::pack
