/*
 * Locates an archive through the library's own reader, then steps over its entries to learn where
 * it ends and how many it holds. Reads go through a callback on the descriptor, which keeps the
 * system's message aside for the final report.
 */
#include "pack/rewrap.h"

#include "pack/system_io.h"
#include "vaveza/vaveza.h"

namespace vaveza::pack {

namespace {

std::string at_text(uint64_t at) { return "at offset " + std::to_string(at); }

}  // namespace

bool find_archive(int fd, FoundArchive& found, std::string& why) {
    found = FoundArchive();
    FileInfo st;
    if (!sys_file_info(fd, st, why)) return false;
    std::string read_error;
    // The library sees just -1 on failure; the text stays in read_error until an io_error result
    // asks for it.
    vaveza::ReadAt read_at = [fd, &read_error](uint64_t at, uint8_t* p, size_t n) -> int64_t {
        size_t got = 0;
        if (!sys_read_at(fd, p, n, at, got, read_error)) return -1;
        return int64_t(got);
    };
    // Found as the module finds its own, then walked to the end marker with
    // every header's CRC checked, so that only a whole archive is taken.
    vaveza::Archive archive;
    vaveza::Result r = vaveza::open_source(read_at, st.size, archive);
    if (r == vaveza::Result::ok) {
        found.start = archive.offset;
        vaveza::EntryCursor cursor = vaveza::first_entry(archive);
        vaveza::Entry entry;
        while ((r = vaveza::next_entry(archive, cursor, entry)) == vaveza::Result::ok) found.entries++;
        // The end marker is the one good way out of the loop; the cursor then stands just past it.
        if (r == vaveza::Result::end_of_archive) {
            found.end = cursor.position;
            return true;
        }
        // The count so far is of a broken archive, so it is dropped. start stays set, so found is
        // meaningful only when true is returned.
        found.entries = 0;
        switch (r) {
            case vaveza::Result::truncated: why = "the archive ends before its end marker"; break;
            case vaveza::Result::io_error: why = read_error; break;
            default: why = "a damaged archive header " + at_text(cursor.position) + ": the archive is damaged";
        }
        return false;
    }
    if (r == vaveza::Result::io_error)
        why = read_error;
    else
        why = "no archive in it (neither at its start nor behind a self-extractor module)";
    return false;
}

}  // namespace vaveza::pack
