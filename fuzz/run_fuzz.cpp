// A whole run of the module over a damaged self-extractor: the input is the
// archive behind a small module image, the first byte picks the command.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "listing/listing.h"
#include "pack/writer.h"

namespace {

// A stand-in module image: the MZ words give an image end of 512 bytes.
Bytes small_module() {
    Bytes m(512, 0);
    m[0] = 'M';
    m[1] = 'Z';
    // With the word at offset 2 left zero, the image end is (2 - 1) * 512 + 0 = 512, exactly this
    // image's size.
    m[4] = 2;
    return m;
}

// Adds owner permissions to each entry before the iterator steps into it, so directories an
// earlier run left closed can still be emptied. Errors land in ec and are ignored; a missing
// directory is no failure.
void clear_tree(const std::string& dir) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(dir, ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_start_input();
    if (size < 1) return 0;
    // The process id keeps fuzzers running side by side out of each other's files.
    static const std::string base = "/tmp/vaveza-fuzz-" + std::to_string(getpid());
    static const std::string program = base + ".exe";
    static const std::string target = base + "-out";
    static const std::string target_dos = "C:" + target + "/";

    uint8_t control = data[0];
    Bytes archive(data + 1, data + size);
    Bytes file = write_sfx(small_module(), archive);
    FILE* f = fopen(program.c_str(), "wb");
    if (!f) return 0;
    fwrite(file.data(), 1, file.size(), f);
    fclose(f);
    clear_tree(target);
    mkdir(target.c_str(), 0755);

    std::vector<std::string> args = {"SFX.EXE"};
    // Values 2 and 3 both extract: a control byte of 14 gives 14 & 3 = 2, so -x, with bits 4 and 8
    // also set.
    switch (control & 3) {
        case 0: args.push_back("-t"); break;
        case 1: args.push_back("-v"); break;
        default: args.push_back("-x"); break;
    }
    args.push_back(control & 4 ? "-yojgsecret" : "-yoj");
    if (control & 8) args.push_back("-s");
    if (control & 16) args.push_back("-k");
    args.push_back("-i");
    args.push_back(target_dos);
    std::vector<char*> argv;
    // These pointers reach into the strings of args, which must not grow or change from here on.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // These totals outlive a call, so each input starts them from zero.
    total_original = 0;
    total_compressed = 0;
    machine.program_file = program.c_str();
    try {
        vaveza_main(int(args.size()), argv.data());
    } catch (const DosExitTrap&) {
    }
    return 0;
}
