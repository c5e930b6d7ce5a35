// Runs a bash completion function the way bash does on a command line: the
// words typed, the last one being completed, in a folder; gives what it
// offers. POSIX only (bash).
#pragma once

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"

inline std::set<std::string> completion_offers(const std::string& script_file, const std::string& function,
                                               const std::vector<std::string>& words, const std::string& cwd) {
    std::string script = "source '" + script_file + "'; COMP_WORDS=(";
    for (const std::string& w : words) script += "'" + w + "' ";
    script += "); COMP_CWORD=" + std::to_string(words.size() - 1) + "; " + function +
              "; printf '%s\\n' \"${COMPREPLY[@]}\"";
    ChildOptions o;
    o.args = {"--norc", "--noprofile", "-c", script};
    o.cwd = cwd;
    ChildResult r = run_child("/bin/bash", o);
    EXPECT_EQ(r.status, 0) << r.err;
    std::set<std::string> out;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.insert(line);
    return out;
}

// The options a --help text lists: the words of the option column (before the
// first two blanks) of each line that starts with "  -", without a trailing
// comma.
inline std::vector<std::string> help_option_words(const std::string& help) {
    std::vector<std::string> words;
    std::istringstream in(help);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("  -", 0) != 0) continue;
        std::istringstream column(line.substr(2, line.find("  ", 2) - 2));
        for (std::string w; column >> w;) {
            if (!w.empty() && w.back() == ',') w.pop_back();
            if (w.size() > 1 && w[0] == '-') words.push_back(w);
        }
    }
    return words;
}
