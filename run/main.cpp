#include "run/run.h"

#ifdef _WIN32
#include <string>
#include <vector>

#include "platform/host_text.h"
#endif

// The module's identification text, 18 bytes with no terminator. The module
// never reads it; packers look for it to tell a module from other programs.
extern const char vaveza_identification[18];
[[gnu::used]] const char vaveza_identification[18] = {'v', 'e', 'r', 'a', 'd', 'o', 'v', 'A', 'V',
                                                      'e', 'z', 'A', 'v', 'A', 'V', 'e', 'z', 'A'};

#ifdef _WIN32
// The wide command line, split by the runtime's usual quoting rules, in the
// module's UTF-8: the narrow one is in the ANSI code page, which loses every
// character it lacks (a password, a target, a pattern).
int wmain(int argc, wchar_t** wargv) {
    static std::vector<std::string> texts;
    static std::vector<char*> argv;
    for (int i = 0; i < argc; ++i) {
        const wchar_t* w = wargv[i];
        size_t n = 0;
        while (w[n]) ++n;
        texts.push_back(utf8_of_utf16(reinterpret_cast<const char16_t*>(w), n));
    }
    for (std::string& t : texts) argv.push_back(t.data());
    argv.push_back(nullptr);
    return vaveza_main(argc, argv.data());
}
#else
int main(int argc, char** argv) { return vaveza_main(argc, argv); }
#endif
