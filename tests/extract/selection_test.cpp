// Wildcard walk and the choice of entries by file arguments.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "archive/headers.h"
#include "common/options.h"
#include "extract/selection.h"

namespace {

struct WildcardCase {
    const char* pattern;
    const char* name;
    int expected;
};

const WildcardCase wildcard_cases[] = {
    // "*.*" takes everything, dots or not.
    {"*.*", "ABC", 1}, {"*.*", "A.B.C", 1}, {"*.*", "", 1}, {"*.*", ".", 1},
    // A lone star stops at the name's first dot.
    {"*", "ABC", 1}, {"*", "ABC.TXT", 0}, {"*", "ABC.", 0}, {"*", "", 1},
    {"*.", "ABC", 1}, {"*.", "ABC.", 1}, {"*.", "ABC.TXT", 0},
    {"*.TXT", "A.TXT", 1}, {"*.TXT", "a.txt", 1}, {"*.TXT", "A.B.TXT", 0}, {"*.TXT", "A.TX", 0},
    {"ABC.*", "ABC", 1}, {"ABC.*", "ABC.", 1}, {"ABC.*", "ABC.DOC", 1}, {"ABC.*", "ABC.D.E", 0},
    // Pattern characters between a star and the next dot are skipped.
    {"A*B.TXT", "AX.TXT", 1}, {"A*B.TXT", "A.TXT", 1}, {"A*B.TXT", "BX.TXT", 0},
    {"*X", "ABC", 1},
    // Not the "*.*" shortcut: the second star stops at the next dot.
    {"*.*X", "A.B", 1}, {"*.*X", "A.B.C", 0},
    // "?" never eats a dot and may match nothing at the end.
    {"A?", "A", 1}, {"A?", "AB", 1}, {"A?", "ABC", 0}, {"A?", "A.", 0},
    {"???", "", 1}, {"???", "ABC", 1}, {"???", "ABCD", 0}, {"???", "A.B", 0},
    {"?.TXT", ".TXT", 1}, {"A?.TXT", "A.TXT", 1},
    // A dot in the pattern matches the end of the name.
    {"A.?", "A", 1}, {"A.", "A", 1}, {"A.TXT", "A", 0}, {"A.B", "AB", 0},
    // Letters a to z fold, every other byte is exact.
    {"a*.t?t", "ABC.TXT", 1}, {"\xE4.TXT", "\xC4.TXT", 0}, {"\xE4.TXT", "\xE4.txt", 1},
    {"[A].TXT", "{A}.TXT", 0}, {"", "", 1}, {"", "A", 0}, {"ABC", "AB", 0},
};

TEST(WildcardMatch, WalksPatternAgainstName) {
    for (const WildcardCase& c : wildcard_cases)
        EXPECT_EQ(wildcard_match(c.name, c.pattern), c.expected)
            << "pattern \"" << c.pattern << "\" name \"" << c.name << "\"";
}

// Puts a stored name into the current header the way the reader leaves it
// for a DOS host: the name proper after the last separator.
void set_entry_name(const char* name) {
    std::strcpy(entry.name, name);
    int position = 0;
    for (int i = 0; name[i]; ++i)
        if (name[i] == '\\' || name[i] == '/' || name[i] == ':') position = i + 1;
    entry.entry_name_position = uint16_t(position);
    entry.base_name = entry.name + position;
}

std::vector<std::string> argument_storage;

void set_arguments(std::initializer_list<const char*> arguments) {
    argument_storage.assign(arguments.begin(), arguments.end());
    file_argument_count = 0;
    for (std::string& a : argument_storage) file_arguments[file_argument_count++] = a.data();
}

struct SelectionCase {
    std::initializer_list<const char*> arguments;
    bool p_switch;
    const char* name;
    uint32_t expected;
};

const SelectionCase selection_cases[] = {
    // A bare pattern matches the name proper in any folder, unless p is given.
    {{"FOO.TXT"}, false, "FOO.TXT", 1},
    {{"FOO.TXT"}, false, "DIR\\FOO.TXT", 1},
    {{"FOO.TXT"}, true, "FOO.TXT", 1},
    {{"FOO.TXT"}, true, "DIR\\FOO.TXT", 0},
    {{"*.*"}, false, "DIR\\SUB\\C", 1},
    {{"*.*"}, true, "DIR\\SUB\\C", 0},
    // A path part picks exactly that folder, letters folded, separators exact.
    {{"DIR\\*.*"}, false, "DIR\\A", 1},
    {{"DIR\\*.*"}, false, "dir\\B", 1},
    {{"DIR\\*.*"}, true, "dir\\B", 1},
    {{"DIR\\*.*"}, false, "DIR\\SUB\\C", 0},
    {{"DIR\\*.*"}, false, "A", 0},
    {{"DIR/*.*"}, false, "DIR\\A", 0},
    {{"DIR/*.*"}, false, "DIR/A", 1},
    {{"DIR\\SUB\\*.C"}, false, "DIR\\SUB\\C.C", 1},
    {{"DIR\\A"}, false, "DIRX\\A", 0},
    {{"DI?\\*.*"}, false, "DIR\\A", 0},  // no wildcards in the path part
    {{"C:*.*"}, false, "C:X", 1},
    // The first argument that selects the entry names the result.
    {{"*.TXT", "A.*"}, false, "A.TXT", 1},
    {{"B.*", "A.*", "*.TXT"}, false, "A.TXT", 2},
    {{"B.*", "DIR\\*.*", "*.*"}, false, "DIR\\A", 2},
    {{"B.*", "C.*"}, false, "A.TXT", 0},
    {{}, false, "A.TXT", 0},
};

TEST(MatchFileArguments, SelectsByArgumentsAndPathSwitch) {
    for (const SelectionCase& c : selection_cases) {
        set_arguments(c.arguments);
        options.p = c.p_switch;
        set_entry_name(c.name);
        std::string arguments;
        for (const char* a : c.arguments) arguments += std::string(a) + " ";
        EXPECT_EQ(match_file_arguments(), c.expected)
            << "arguments " << arguments << (c.p_switch ? "with p" : "without p") << ", entry " << c.name;
    }
}

// Entries of other hosts keep their stored name position; the folder still
// has to match it exactly.
TEST(MatchFileArguments, UsesStoredNamePosition) {
    set_arguments({"SRC\\*.C"});
    options.p = false;
    std::strcpy(entry.name, "SRC\\MAIN.C");
    entry.entry_name_position = 0;  // stored without a path part
    entry.base_name = entry.name;
    EXPECT_EQ(match_file_arguments(), 0u);
    entry.entry_name_position = 4;
    entry.base_name = entry.name + 4;
    EXPECT_EQ(match_file_arguments(), 1u);
}

}  // namespace
