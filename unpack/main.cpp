// vaveza-unpack: lists, tests and extracts the archive inside a
// self-extractor (or a bare archive) without running it.
#include <string>
#include <vector>

#include "unpack/run.h"

#ifdef _WIN32
#include <windows.h>

// The command line in UTF-16, so every name arrives whole; passed on as UTF-8.
int wmain(int argc, wchar_t** wargv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        int n = WideCharToMultiByte(CP_UTF8, 0, wargv[i], -1, nullptr, 0, nullptr, nullptr);
        std::string a(size_t(n > 0 ? n : 1), '\0');
        if (n > 0) WideCharToMultiByte(CP_UTF8, 0, wargv[i], -1, a.data(), n, nullptr, nullptr);
        a.resize(a.size() - 1);
        args.push_back(a);
    }
    return unpack::unpack_main(args);
}
#else
int main(int argc, char** argv) { return unpack::unpack_main(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
