// Replacing an existing file only by a whole one: the temporary file beside
// it, and the copy over it in place where a rename is refused.
#include "extract/replacing.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/console.h"
#include "common/filesys.h"
#include "common/names.h"
#include "common/texts.h"
#include "extract/extract.h"
#include "platform/platform.h"

namespace {

// Random draws for the names of temporary files (not for secrets).
uint64_t next_random() {
    static uint64_t state = 0;
    if (state == 0) {
        state = (uint64_t(reinterpret_cast<uintptr_t>(&state)) ^ dos_random_bits()) | 1;
    }
    // splitmix64
    uint64_t z = (state += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
}

}  // namespace

FILE* sfx::open_temporary(const char* target_name, const char* mode, char* temporary) {
    temporary[0] = '\0';
    const char* base = target_name;
    if (target_name[0] != '\0' && target_name[1] == ':') base = target_name + 2;
    for (const char* p = base; *p; ++p)
        if (is_separator(*p)) base = p + 1;
    int folder = int(base - target_name);
    if (size_t(folder) + 13 > size_t(NAME_SIZE)) {
        fs_error = ENAMETOOLONG;
        return nullptr;
    }
    static const char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    const std::string exclusive = std::string(mode) + "x";
    for (int attempt = 0; attempt < 64; ++attempt) {
        char stem[7];
        uint64_t r = next_random();
        for (char& c : stem) {
            c = digits[r % 36];
            r /= 36;
        }
        stem[6] = '\0';
        snprintf(temporary, NAME_SIZE, "%.*sVZ%s.TMP", folder, target_name, stem);
        if (FILE* f = fs_open(temporary, exclusive.c_str())) return f;
        if (fs_error != EEXIST) break;
    }
    temporary[0] = '\0';
    return nullptr;
}

bool sfx::copy_in_place(const char* temporary, const char* target_name) {
    FILE* from = fs_open(temporary, "rb");
    FILE* to = from ? fs_open(target_name, "wb") : nullptr;
    if (!to) {
        if (from) fclose(from);
        return false;
    }
    // From here on the old contents are gone; a failure leaves no half.
    strcpy(partial_file_name, target_name);
    char buffer[8192];
    bool failed = false;
    for (size_t n; !failed && (n = fread(buffer, 1, sizeof buffer, from)) > 0;) failed = fwrite(buffer, 1, n, to) != n;
    failed |= ferror(from) != 0;
    fclose(from);
    failed |= fclose(to) != 0;
    fs_delete(temporary);
    if (failed) fatal_error("%s", WRITE_ERROR);
    partial_file_name[0] = '\0';
    return true;
}

