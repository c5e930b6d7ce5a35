// The listing and the test verdicts of vaveza-unpack against the module's
// own on the same self-extractor: names, sizes, CRCs and verdicts agree.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "tests/unpack/unpack_test_util.h"

using namespace ut;

namespace {

struct Row {
    uint64_t original = 0, compressed = 0;
    std::string crc;
    bool operator==(const Row& o) const {
        return original == o.original && compressed == o.compressed && crc == o.crc;
    }
};

std::string slashed(std::string name) {
    for (char& c : name) c = c == '\\' ? '/' : c;
    return name;
}

// The module's verbose listing: a path line (padded to 12), then the row
// "Rev Host-OS  original compressed ratio date time CRC attr TPMG", 77
// characters at the end of a line (an entry comment without a line break
// stands in front of it).
std::map<std::string, Row> module_listing(const std::string& out) {
    constexpr size_t ROW = 77;
    std::map<std::string, Row> rows;
    std::istringstream in(out);
    std::string line, previous;
    bool in_table = false;
    while (std::getline(in, line)) {
        if (line.rfind("------------ ", 0) == 0) {
            if (in_table) break;
            in_table = true;
            continue;
        }
        if (in_table && line.size() >= ROW) {
            std::string row = line.substr(line.size() - ROW);
            if (isdigit(static_cast<unsigned char>(row[2])) && row[3] == ' ' && row[12] == ' ') {
                std::istringstream fields(row.substr(13));
                Row r;
                std::string ratio, date, time;
                fields >> r.original >> r.compressed >> ratio >> date >> time >> r.crc;
                std::string name = previous;
                while (!name.empty() && name.back() == ' ') name.pop_back();
                rows[slashed(name)] = r;
            }
        }
        previous = line;
    }
    return rows;
}

// "Testing NAME, " and then "OK   " or "Data error!" on the same line.
std::map<std::string, bool> module_verdicts(const std::string& out) {
    std::map<std::string, bool> verdicts;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Testing ", 0) != 0) continue;
        size_t comma = line.rfind(", ");
        verdicts[slashed(line.substr(8, comma - 8))] = line.compare(comma + 2, 2, "OK") == 0;
    }
    return verdicts;
}

// A JSON member's value after "key": in one entry object of --json output.
std::string member(const std::string& object, const std::string& key) {
    size_t at = object.find("\"" + key + "\": ");
    if (at == std::string::npos) return "";
    at += key.size() + 4;
    size_t end = object[at] == '"' ? object.find('"', at + 1) + 1 : object.find_first_of(",}", at);
    std::string v = object.substr(at, end - at);
    if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
    return v;
}

std::vector<std::string> json_entries(const std::string& out) {
    std::vector<std::string> objects;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("  {\"name\": ", 0) == 0) objects.push_back(line);
    return objects;
}

// The module's verbose listing and test verdicts (with j and the password)
// against the tool's --json listing and verdicts on the same self-extractor.
void expect_agreement(const std::string& sfx, size_t entry_count, int damaged) {
    ChildOptions o;
    o.args = {"-v", "-j"};
    ChildResult ml = run_sfx(sfx, o);
    ASSERT_EQ(ml.status, 0) << ml.out;
    std::map<std::string, Row> expected_rows = module_listing(ml.out);
    ASSERT_EQ(expected_rows.size(), entry_count) << ml.out;

    ChildResult ul = unpack({"-l", "--json", sfx});
    ASSERT_EQ(ul.status, 0) << ul.err;
    std::map<std::string, Row> rows;
    for (const std::string& object : json_entries(ul.out)) {
        Row r;
        r.original = std::stoull(member(object, "size"));
        r.compressed = std::stoull(member(object, "compressed_size"));
        r.crc = member(object, "crc32");
        rows[member(object, "name")] = r;
    }
    EXPECT_EQ(rows, expected_rows);

    o.args = {"-t", "-j", "-i", "-g" + std::string(PASSWORD)};
    ChildResult mt = run_sfx(sfx, o);
    EXPECT_EQ(mt.status, damaged ? 1 : 0);
    std::map<std::string, bool> expected_verdicts = module_verdicts(mt.out);
    ASSERT_EQ(expected_verdicts.size(), entry_count) << mt.out;

    ChildResult ut_run = unpack({"-t", "--json", "-g", PASSWORD, sfx});
    EXPECT_EQ(ut_run.status, damaged ? 1 : 0);
    std::map<std::string, bool> verdicts;
    size_t failed = 0;
    for (const std::string& object : json_entries(ut_run.out)) {
        verdicts[member(object, "name")] = member(object, "verdict") == "ok";
        failed += member(object, "verdict") != "ok";
    }
    EXPECT_EQ(verdicts, expected_verdicts);
    EXPECT_EQ(failed, size_t(damaged));
}

}  // namespace

TEST(E2eUnpackAgainstModule, ListingAndVerdictsAgree) {
    PackEntry bad_crc = compressed("DOCS\\BROKEN.TXT", text_of(9000));
    bad_crc.header.file_crc ^= 0x8000;
    PackEntry unix_entry = compressed("src/lib/util.c", text_of(3000, "static int x"));
    unix_entry.header.host_os = 2;
    unix_entry.header.flags |= 0x10;
    unix_entry.header.stamp = 1234567890;
    PackEntry win95 = stored("Long Name From Windows.txt", "win95");
    win95.header.host_os = 10;
    PackEntry dir_with_crc = folder("ODD");
    dir_with_crc.header.file_crc = 1;  // the module calls that a data error
    std::string long_name;
    for (int i = 0; i < 8; ++i) long_name += "LEVEL" + std::to_string(i) + "\\";
    long_name += "FILE.TXT";
    const std::vector<PackEntry> entries = {
        stored("README.TXT", "read me"),
        compressed("DOCS\\MANUAL.TXT", text_of(60000)),
        bad_crc,
        scrambled(stored("KEYS.TXT", "scrambled")),
        scrambled(compressed("DOCS\\PLAN.TXT", text_of(12000, "plan")), 99),
        folder("EMPTY"),
        dir_with_crc,
        unix_entry,
        win95,
        stored(long_name, "deep"),
        stored("ZERO", ""),
    };
    expect_agreement(make_sfx(scratch_dir("sfx") + "/agree.exe", archive_of(entries, "comment\n")), entries.size(), 2);
}

// A dual-name archive: each entry's comment field holds its long name, which
// the module shows with j and the tool always.
TEST(E2eUnpackAgainstModule, DualNamesAgree) {
    PackHeader main = main_header("dual\n");
    main.flags |= 0x80;
    std::vector<PackEntry> entries = {stored("LONGFI~1.TXT", "one"), stored("DOCS\\NOTES~1.TXT", "two")};
    entries[0].header.comment = "Long file name.txt";
    entries[1].header.comment = "Docs\\Notes for later.txt";
    expect_agreement(make_sfx(scratch_dir("sfx") + "/dual.exe", write_archive(main, entries)), entries.size(), 0);

    // An entry without a long name keeps its short one (the module would
    // take the empty comment field for its name).
    entries.push_back(stored("SHORT.TXT", "three"));
    std::string sfx = make_sfx(scratch_dir("sfx") + "/dual2.exe", write_archive(main, entries));
    ChildResult l = unpack({"-l", sfx});
    EXPECT_TRUE(contains(l.out, " Docs/Notes for later.txt\n")) << l.out;
    EXPECT_TRUE(contains(l.out, " SHORT.TXT\n")) << l.out;
}

#ifndef _WIN32
TEST(E2eUnpackAgainstModule, JsonOutputParses) {
    std::string kit = write_kit("json.exe", archive_of({stored("Q\"UOTE\\\x01.TXT", "x"), compressed("B.TXT", text_of(900))},
                                                       "comment with \"quotes\" and \x1b escapes"));
    for (const char* mode : {"-l", "-t"}) {
        ChildResult r = unpack({mode, "--json", kit});
        ChildOptions py;
        py.args = {"-c",
                   "import json,sys; d=json.load(sys.stdin); "
                   "assert len(d['entries']) == 2, d; "
                   "assert d['summary']['entries'] == 2; "
                   "assert d['archive']['comment'].startswith('comment with'); "
                   "print(' '.join(sorted(d['entries'][0].keys())))"};
        py.input = r.out;
        ChildResult parsed = run_child("/usr/bin/python3", py);
        EXPECT_EQ(parsed.status, 0) << mode << ": " << parsed.err << "\n" << r.out;
        EXPECT_TRUE(contains(parsed.out, "attribute_letters attributes comment compressed_size crc32")) << parsed.out;
    }
}
#endif
