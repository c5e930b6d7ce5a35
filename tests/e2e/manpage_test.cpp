// The manual pages against the programs: every switch of the module's usage
// text and every option of vaveza-pack --help has an entry of its own in its
// page, and both pages format without a warning.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

#include "support/test_support.h"

// The pages are installed and checked on POSIX hosts only.
#ifndef _WIN32
namespace {

ChildOptions with_args(std::vector<std::string> args, const std::string& cwd = "") {
    ChildOptions o;
    o.args = std::move(args);
    o.cwd = cwd;
    return o;
}

std::string page_path(const std::string& name) { return std::string(VAVEZA_SOURCE_DIR) + "/man/" + name; }

// The text of a page's source with the escapes that stand in option names
// resolved (\- is a minus, \e a backslash; \& and \% print nothing).
std::string plain(std::string s) {
    static const std::pair<std::string, std::string> escapes[] = {
        {"\\-", "-"}, {"\\e", "\\"}, {"\\&", ""}, {"\\%", ""}, {"\\c", ""}, {"\\(aq", "'"}};
    for (const auto& [from, to] : escapes)
        for (size_t at = 0; (at = s.find(from, at)) != std::string::npos;) s.replace(at, from.size(), to), at += to.size();
    return s;
}

// The words of every entry tag: the line after each .TP, split into the
// macro's arguments (quoted arguments kept whole).
std::set<std::string> tags_of(const std::string& page) {
    std::set<std::string> tags;
    std::istringstream in(plain(read_text(page)));
    std::string line;
    bool tag_next = false;
    while (std::getline(in, line)) {
        if (tag_next && !line.empty() && line[0] == '.') {
            std::istringstream words(line.substr(line.find(' ') == std::string::npos ? line.size() : line.find(' ')));
            std::string w;
            while (words >> std::quoted(w)) tags.insert(w);
        }
        tag_next = line.rfind(".TP", 0) == 0;
    }
    return tags;
}

std::string missing_from(const std::set<std::string>& wanted, const std::set<std::string>& tags) {
    std::string missing;
    for (const std::string& w : wanted)
        if (!tags.count(w)) missing += " " + w;
    return missing;
}

TEST(E2eManPages, ModuleSwitchesEachHaveAnEntry) {
    ChildResult help = run_child(VAVEZA_MODULE_PATH, with_args({"-?"}));
    ASSERT_EQ(help.status, 0);
    // "x: text" in either column of the commands and switches blocks.
    std::set<std::string> letters;
    std::regex item(R"((?:^|\s{2,})(\S): )");
    std::istringstream in(help.out);
    for (std::string line; std::getline(in, line);)
        for (std::sregex_iterator it(line.begin(), line.end(), item), end; it != end; ++it) letters.insert((*it)[1]);
    ASSERT_GE(letters.size(), 20u) << help.out;
    EXPECT_EQ(missing_from(letters, tags_of(page_path("vaveza.1"))), "") << "switches without an entry in man/vaveza.1";
}

TEST(E2eManPages, PackerOptionsEachHaveAnEntry) {
    ChildResult help = run_pack({"--help"});
    ASSERT_EQ(help.status, 0);
    // The option column of each option line: what stands before the first
    // run of two blanks on a line that begins with a dash.
    std::set<std::string> options;
    std::regex option(R"((?:^|[^\w-])(--?[A-Za-z0-9][A-Za-z0-9-]*))");
    std::istringstream in(help.out);
    for (std::string line; std::getline(in, line);) {
        size_t start = line.find_first_not_of(' ');
        if (start == std::string::npos || line[start] != '-') continue;
        std::string column = line.substr(start, line.find("  ", start) - start);
        for (std::sregex_iterator it(column.begin(), column.end(), option), end; it != end; ++it) options.insert((*it)[1]);
    }
    ASSERT_GE(options.size(), 5u) << help.out;
    EXPECT_EQ(missing_from(options, tags_of(page_path("vaveza-pack.1"))), "")
        << "options without an entry in man/vaveza-pack.1";
}

TEST(E2eManPages, FormatWithoutWarnings) {
    const std::string groff = "/usr/bin/groff";
    if (!file_exists(groff)) GTEST_SKIP() << "groff is not installed";
    for (const char* page : {"vaveza.1", "vaveza-pack.1"}) {
        SCOPED_TRACE(page);
        ChildResult r = run_child(groff, with_args({"-man", "-ww", "-z", page_path(page)}));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
    }
}

}  // namespace
#endif
