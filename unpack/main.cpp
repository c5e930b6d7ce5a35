// vaveza-unpack: lists, tests and extracts the archive inside a
// self-extractor (or a bare archive) without running it.
#include <string>
#include <vector>

#include "unpack/run.h"

#ifdef _WIN32
#include "win32/wide.h"

// The command line in UTF-16, so every name arrives whole; passed on as UTF-8.
int wmain(int argc, wchar_t** wargv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(vaveza::win32::narrow(wargv[i]));
    return unpack::unpack_main(args);
}
#else
int main(int argc, char** argv) { return unpack::unpack_main(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
