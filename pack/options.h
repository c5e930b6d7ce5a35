// vaveza-pack's command line: the options, their help text, and the
// checks of what goes together.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pack/compressor.h"
#include "pack/names.h"
#include "pack/select.h"

namespace vaveza::pack {

// The most threads --threads takes.
constexpr int max_threads = 256;

// A path from the command line and the folder (-C) it is taken relative to.
struct PathArg {
    std::string path;
    std::string base;  // empty: the current directory, names keep the last component
    bool list = false;  // -T: path names a list of paths (- for standard input)
    bool listed = false;  // from a list: stored as given, as tar stores it
};

struct PackOptions {
    std::string output;
    std::string module;
    std::string archive;  // --archive: wrap this instead of packing files
    std::vector<PathArg> paths;
    bool compress = true;
    int level = DEFAULT_LEVEL;
    bool level_given = false;
    bool store_given = false;
    std::string password;
    uint8_t modifier = 0;
    bool modifier_given = false;
    std::string comment;
    bool comment_given = false;
    bool rename = false;
    bool skip_unreadable = false;
    bool base_given = false;
    int threads = 0;  // 0: every core
    bool threads_given = false;
    bool quiet = false;
    std::string icon;                       // --icon: a Windows module's icon
    std::vector<std::string> version_info;  // --version-info KEY=VALUE, in order
    ExcludeSet exclude;
    bool exclude_given = false;
    bool null_lists = false;  // --null: lists of paths are NUL-separated
    NameRules names = NameRules::dos;  // the rules of the system the module runs on
};

struct ParsedArguments {
    enum Action { pack, help, version, error } action = pack;
    PackOptions options;
    std::string message;  // with `error`: what is wrong
};

// The command line as given (argv[0] is the program): options in order,
// the lists of -T read where they stand, comment files read, and every
// check of what goes together made. Defaults filled in: the module beside
// the packer, a thread per core.
ParsedArguments parse_arguments(int argc, char** argv);

// The text of --help.
std::string usage_text();

}  // namespace vaveza::pack
