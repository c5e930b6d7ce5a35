// The command line of vaveza-unpack.
#pragma once

#include <string>
#include <vector>

namespace unpack {

enum class Mode { extract, list, test, pipe };
enum class Overwrite { ask, never, always };

struct Options {
    Mode mode = Mode::extract;
    bool mode_given = false;
    std::string file;                   // the archive; "-" is standard input
    std::vector<std::string> patterns;
    std::string directory;              // -C; empty: the current directory
    bool ignore_case = false;           // -i
    Overwrite overwrite = Overwrite::ask;
    bool have_password = false;
    std::string password;               // -g, or the first line of --password-file
    std::string password_file;
    bool json = false;
    bool quiet = false;
    bool help = false;
    bool version = false;
};

// Fills o from the arguments after the program name. Options and operands
// may be mixed; "--" ends the options. False with a message on a usage error.
bool parse_command_line(const std::vector<std::string>& args, Options& o, std::string& error);

extern const char USAGE_TEXT[];

}  // namespace unpack
