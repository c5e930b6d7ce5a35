/*
 * Checks the rules for names inside an archive, from a single name up to a whole list of files.
 * Tables first fix which names a DOS or Windows host refuses, then what a refused name is mapped
 * to, and which spellings fold to the same name. The later tests feed plan_names with sources made
 * in memory, where folding decides which names collide. With its second argument false the plan
 * reports collisions as clashes; with true it settles them by new names and lists the renames.
 * What is kept stays in the order of the input.
 */
#include <gtest/gtest.h>

#include "pack/names.h"

using namespace vaveza::pack;

namespace {

// A device name counts in each part of the path and up to the first dot, so docs\Nul.x\f and
// Prn.tar.gz are refused. It must match in full: COM10, nul2 and console.txt pass. The longest
// name accepted has 499 bytes.
TEST(StoredNames, WhatTheModuleCannotWrite) {
    struct Case {
        std::string name;
        bool ok;
    } cases[] = {
        {"README.TXT", true},       {"docs\\a.txt", true},   {"console.txt", true},  {"CONFIG.SYS", true},
        {"COM10", true},            {"LPT0.TXT", true},      {"nul2", true},         {"a b~1.x", true},
        {std::string(499, 'n'), true},
        {"CON", false},             {"con.txt", false},      {"docs\\Nul.x\\f", false}, {"aux", false},
        {"Prn.tar.gz", false},      {"COM1", false},         {"lpt9.log", false},    {"CLOCK$", false},
        {"a\x01z", false},          {"tab\there", false},    {"del\x7f", false},     {"a*b", false},
        {"a\"b", false},            {"a:b", false},          {"a<b", false},         {"a>b", false},
        {"a?b", false},             {"a|b", false},          {"a\\\\b", false},      {"", false},
        {std::string(500, 'n'), false},
    };
    for (const Case& c : cases) EXPECT_EQ(stored_name_problem(c.name).empty(), c.ok) << c.name << ": " << stored_name_problem(c.name);
}

// A PE module runs on Windows, which refuses more names than DOS does.
TEST(StoredNames, TheWindowsModuleRefusesMore) {
    // No row passes on Windows and fails on DOS. The rule on a final dot or space holds for each
    // folder too, so d.\x is refused, while a .b passes because its space is not at the end.
    // Spaces before the dot do not hide a device: com1 .txt is refused by both.
    struct Case {
        std::string name;
        bool dos_ok, windows_ok;
    } cases[] = {
        {"com0.txt", true, false}, {"LPT0", true, false},     {"conin$", true, false},  {"CONOUT$.log", true, false},
        {"trail.", true, false},   {"trail ", true, false},   {"d.\\x", true, false},  {"COM1 ", false, false},
        {"AUX.", false, false},    {"com1 .txt", false, false}, {"CON", false, false},  {"a:b", false, false},
        {"COM10", true, true},     {"conin", true, true},     {".profile", true, true}, {"a .b", true, true},
        {"\xc3\xa9.txt", true, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(stored_name_problem(c.name, NameRules::dos).empty(), c.dos_ok) << c.name;
        EXPECT_EQ(stored_name_problem(c.name, NameRules::windows).empty(), c.windows_ok) << c.name;
    }
    // The message names only the part at fault, not the path around it.
    EXPECT_EQ(stored_name_problem("x\\com0.txt", NameRules::windows), "com0.txt is a Windows device name");
    EXPECT_EQ(stored_name_problem("trail.", NameRules::windows), "the name ends in a dot, which Windows drops");
}

// What --rename stores instead: every mapped name is one the host holds.
TEST(StoredNames, MappedNamesAreOnesTheHostHolds) {
    // Forbidden characters become underscores one for one, and a device name gets an underscore at
    // the end of its stem, before any space or dot. For Windows, final dots and spaces go first:
    // "trail. ." becomes "trail", "AUX." becomes "AUX" and then "AUX_", and "..." leaves nothing,
    // so it becomes "_".
    struct Case {
        std::string name, dos, windows;
    } cases[] = {
        {"Foo::Bar.3pm.gz", "Foo__Bar.3pm.gz", "Foo__Bar.3pm.gz"},
        {"a*b?c|d\"e<f>g", "a_b_c_d_e_f_g", "a_b_c_d_e_f_g"},
        {"tab\there\x7f", "tab_here_", "tab_here_"},
        {"back\\slash", "back_slash", "back_slash"},
        {"CON", "CON_", "CON_"},
        {"con.txt", "con_.txt", "con_.txt"},
        {"Prn.tar.gz", "Prn_.tar.gz", "Prn_.tar.gz"},
        {"COM1 .txt", "COM1_ .txt", "COM1_ .txt"},
        {"com0.txt", "com0.txt", "com0_.txt"},
        {"CONIN$", "CONIN$", "CONIN$_"},
        {"trail. .", "trail. .", "trail"},
        {"AUX.", "AUX_.", "AUX_"},
        {"...", "...", "_"},
        {"fine.txt", "fine.txt", "fine.txt"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(map_component(c.name, NameRules::dos), c.dos) << c.name;
        EXPECT_EQ(map_component(c.name, NameRules::windows), c.windows) << c.name;
        // Puts the expected names back through the check, so a wrong entry in the table cannot
        // pass as a good mapping.
        EXPECT_EQ(component_problem(c.dos, NameRules::dos), "") << c.dos;
        EXPECT_EQ(component_problem(c.windows, NameRules::windows), "") << c.windows;
    }
    // A whole stored name is split at its backslashes and each part mapped alone. In map_component
    // a backslash is just one more forbidden character, as the row back\slash shows.
    EXPECT_EQ(map_stored_name("a:b\\CON\\c?", NameRules::dos), "a_b\\CON_\\c_");
}

// Windows folds letters beyond ASCII; the POSIX stand-in folds a to z only.
TEST(StoredNames, FoldingFollowsTheHost) {
    // The two folded forms are compared with each other and not with a fixed spelling, so the test
    // does not depend on folding up or down. Some literals are split because a hex escape takes in
    // every hex digit after it: the A following \xe9 would become part of the number.
    struct Case {
        std::string a, b;
        bool dos_same, windows_same;
    } cases[] = {
        {"index.html", "INDEX.HTML", true, true},
        {"\xc3\xa9.txt", "\xc3\x89.txt", false, true},               // é, É
        {"\xce\xa3\xce\xbf\xcf\x82", "\xcf\x83\xce\xbf\xcf\x83", false, true},  // Σος, σοσ: final sigma
        {"stra\xc3\x9f" "e", "STRASSE", false, false},          // ß has no one-letter capital
        {"\xc5\xbf", "s", false, true},                          // long s upper-cases to S
        {"\xe2\x84\xaa", "k", false, true},                     // Kelvin sign folds to k
        {"\xd0\x96", "\xd0\xb6", false, true},                 // Ж, ж
        {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8", false, true},     // Deseret, beyond 16 bits
        {"e\xcc\x81", "\xc3\xa9", false, false},               // not normalised
        {"\xe9.txt", "\xc9.txt", false, false},                  // no UTF-8: bytes as they are
        {"\xe9" "A", "\xe9" "a", true, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fold_name(c.a, NameRules::dos) == fold_name(c.b, NameRules::dos), c.dos_same) << c.a;
        EXPECT_EQ(fold_name(c.a, NameRules::windows) == fold_name(c.b, NameRules::windows), c.windows_same) << c.a;
    }
}

// Nothing is read from disk: the paths and inode numbers are invented. Rows that repeat path, name
// and inode stand for one file given twice.
Source file(const std::string& host, const std::string& name, uint64_t inode) {
    Source s;
    s.disk_path = host;
    s.name = name;
    s.inode = inode;
    return s;
}

Source folder(const std::string& host, const std::string& name) {
    Source s = file(host, name, 0);
    s.directory = true;
    return s;
}

TEST(NamePlans, ClashesUnderCaseFoldingAreFoundAndDuplicatesDropped) {
    // Ten sources go in and five stay: three lose a clash, one is a repeat and one is a folder
    // already there.
    std::vector<Source> in = {
        file("d/index.html", "d\\index.html", 1),
        file("d/Index.html", "d\\Index.html", 2),   // folds onto the first
        file("a/docs/x", "docs\\x", 3),
        file("b/docs/x", "docs\\x", 4),             // two folders both ending in docs
        file("a/docs/x", "docs\\x", 3),             // the same file again: dropped
        file("k/LIB", "k\\LIB", 5),                 // a file where a folder is needed
        file("k/lib/m", "k\\lib\\m", 6),
        folder("e", "e"),
        folder("e", "E"),                           // one folder, made twice
        file("ok", "other", 7),
    };
    NamePlan p = plan_names(in, false);
    // Must stop the test on a wrong count, since the lines below index into the list.
    ASSERT_EQ(p.clashes.size(), 3u);
    EXPECT_EQ(p.clashes[0].other, "d/index.html");
    EXPECT_EQ(p.clashes[0].file, "d/Index.html");
    EXPECT_EQ(p.clashes[1].other, "a/docs/x");
    EXPECT_EQ(p.clashes[1].file, "b/docs/x");
    EXPECT_FALSE(p.clashes[1].folder);
    // In a folder clash, file is the one standing where a folder is needed and other is the one
    // that needs it, even though k/LIB came first. In the two plain clashes above, other is the
    // earlier source.
    EXPECT_EQ(p.clashes[2].file, "k/LIB");
    EXPECT_EQ(p.clashes[2].other, "k/lib/m");
    EXPECT_TRUE(p.clashes[2].folder);
    std::vector<std::string> kept;
    for (const Source& s : p.kept) kept.push_back(s.name);
    EXPECT_EQ(kept, (std::vector<std::string>{"d\\index.html", "docs\\x", "k\\lib\\m", "e", "other"}));
}

TEST(NamePlans, RenamesTakeAFreeSuffixBeforeTheExtension) {
    // The paths are plain numbers, so taken_by shows which source holds a name. INDEX.html finds
    // index~1.html taken by source 2 and gets ~2, then Index.HTML gets ~3. A name with no
    // extension takes the suffix at its end. K yields although it comes before k\m, because a
    // folder cannot give way to a file.
    std::vector<Source> in = {
        file("1", "d\\index.html", 1), file("2", "d\\index~1.html", 2), file("3", "d\\INDEX.html", 3),
        file("4", "d\\Index.HTML", 4), file("5", "README", 5),           file("6", "readme", 6),
        file("7", "K", 7),             file("8", "k\\m", 8),
    };
    NamePlan p = plan_names(in, true);
    EXPECT_TRUE(p.clashes.empty());
    std::vector<std::string> kept;
    for (const Source& s : p.kept) kept.push_back(s.name);
    EXPECT_EQ(kept, (std::vector<std::string>{"d\\index.html", "d\\index~1.html", "d\\INDEX~2.html", "d\\Index~3.HTML",
                                              "README", "readme~1", "K~1", "k\\m"}));
    // Renames follow the input order: sources 3, 4, 6 and 7.
    ASSERT_EQ(p.renames.size(), 4u);
    EXPECT_EQ(p.renames[0].old_name, "d\\INDEX.html");
    EXPECT_EQ(p.renames[0].taken_by, "1");
    EXPECT_EQ(p.renames[0].taken_as, "d\\index.html");  // as the other spells it
    EXPECT_EQ(p.renames[3].taken_by, "8");  // the folder's user
}

// A file keeps a name of its own; a mapped name that meets it yields,
// whichever comes first.
TEST(NamePlans, MappedNamesYieldToNamesOfTheirOwn) {
    Source mapped = file("a/x:y", "a\\x_y", 1);
    // Marks the name as made by mapping, which is what makes it yield here although it comes
    // first.
    mapped.mapped = true;
    std::vector<Source> in = {mapped, file("a/x_y", "a\\x_y", 2), file("a/x_y~1", "a\\x_y~1", 3)};
    NamePlan p = plan_names(in, true);
    std::vector<std::string> kept;
    for (const Source& s : p.kept) kept.push_back(s.name);
    // The suffix ~1 already belongs to the third source, so the mapped name moves on to ~2 and the
    // other two stay untouched.
    EXPECT_EQ(kept, (std::vector<std::string>{"a\\x_y~2", "a\\x_y", "a\\x_y~1"}));
    ASSERT_EQ(p.renames.size(), 1u);
    EXPECT_EQ(p.renames[0].taken_by, "a/x_y");
    EXPECT_EQ(p.renames[0].taken_as, "a\\x_y");
}

TEST(NamePlans, WindowsClashesFoldBeyondAscii) {
    std::vector<Source> in = {file("1", "\xc3\x89.txt", 1), file("2", "\xc3\xa9.txt", 2), file("3", "D\xc3\x96\\x", 3),
                              file("4", "d\xc3\xb6", 4)};
    // Under the DOS rules the accented letters differ as bytes, so the same four sources do not
    // clash.
    EXPECT_TRUE(plan_names(in, false, NameRules::dos).clashes.empty());
    NamePlan p = plan_names(in, false, NameRules::windows);
    ASSERT_EQ(p.clashes.size(), 2u);
    EXPECT_EQ(p.clashes[0].file, "2");
    EXPECT_EQ(p.clashes[1].file, "4");
    // Source 3 needs the folder that source 4 would occupy as a file, once their accented letters
    // are folded.
    EXPECT_TRUE(p.clashes[1].folder);
    p = plan_names(in, true, NameRules::windows);
    std::vector<std::string> kept;
    for (const Source& s : p.kept) kept.push_back(s.name);
    // The suffix goes in before the extension and the original case and accents stay: folding
    // serves the comparison, not the stored spelling.
    EXPECT_EQ(kept, (std::vector<std::string>{"\xc3\x89.txt", "\xc3\xa9~1.txt", "D\xc3\x96\\x", "d\xc3\xb6~1"}));
}

}  // namespace
