// Lists the entries of a self-extractor (or a bare archive) without running
// it, through the installed libvaveza, and tests each entry's data.
//   vaveza-list FILE [PASSWORD]
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include <vaveza/vaveza.h>

// Opens the archive, gathers its entries, then reads each one with a null sink, so the data is
// tested but handed to nobody. The exit status is 2 for a missing argument, 1 when opening,
// listing or an entry fails, and 0 otherwise.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE [PASSWORD]\n", argv[0]);
        return 2;
    }
    vaveza::Archive archive;
    vaveza::Result r = vaveza::open_file(argv[1], archive);
    if (r != vaveza::Result::ok) {
        std::fprintf(stderr, "%s: %s\n", argv[1], vaveza::result_text(r));
        return 1;
    }
    std::printf("archive at offset %" PRIu64 " behind a module of kind %s\n", archive.offset,
                vaveza::module_kind_name(archive.module));
    std::vector<vaveza::Entry> entries;
    r = vaveza::list_entries(archive, entries);
    vaveza::ReadOptions options;
    if (argc > 2) options.password = argv[2];
    // A failed listing counts as one fault but does not end the run: entries already in the vector
    // are still tested, and the error is printed after them.
    int bad = r == vaveza::Result::ok ? 0 : 1;
    for (const vaveza::Entry& e : entries) {
        vaveza::Result verdict = vaveza::read_entry(archive, e, nullptr, options);
        bad += verdict != vaveza::Result::ok;
        std::printf("%10" PRIu32 "  %s  %s  %s\n", e.original_size, vaveza::format_stamp(e.unix_time).c_str(),
                    e.name_utf8.c_str(), vaveza::result_text(verdict));
    }
    if (r != vaveza::Result::ok) std::fprintf(stderr, "%s: %s\n", argv[1], vaveza::result_text(r));
    // Folded to 0 or 1 because a POSIX exit status keeps only eight bits: 256 bad entries would
    // otherwise read as success.
    return bad ? 1 : 0;
}
