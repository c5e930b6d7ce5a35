#include <gtest/gtest.h>

#include "pack/names.h"

namespace {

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

Source file(const std::string& host, const std::string& name, uint64_t inode) {
    Source s;
    s.host_path = host;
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
    ASSERT_EQ(p.clashes.size(), 3u);
    EXPECT_EQ(p.clashes[0].other, "d/index.html");
    EXPECT_EQ(p.clashes[0].file, "d/Index.html");
    EXPECT_EQ(p.clashes[1].other, "a/docs/x");
    EXPECT_EQ(p.clashes[1].file, "b/docs/x");
    EXPECT_FALSE(p.clashes[1].folder);
    EXPECT_EQ(p.clashes[2].file, "k/LIB");
    EXPECT_EQ(p.clashes[2].other, "k/lib/m");
    EXPECT_TRUE(p.clashes[2].folder);
    std::vector<std::string> kept;
    for (const Source& s : p.kept) kept.push_back(s.name);
    EXPECT_EQ(kept, (std::vector<std::string>{"d\\index.html", "docs\\x", "k\\lib\\m", "e", "other"}));
}

TEST(NamePlans, RenamesTakeAFreeSuffixBeforeTheExtension) {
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
    ASSERT_EQ(p.renames.size(), 4u);
    EXPECT_EQ(p.renames[0].old_name, "d\\INDEX.html");
    EXPECT_EQ(p.renames[0].taken_by, "1");
    EXPECT_EQ(p.renames[3].taken_by, "8");  // the folder's user
}

}  // namespace
