// A fresh folder for one test, under the system's temporary folder, removed
// at the end.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

struct ScratchFolder {
    std::filesystem::path root;
    explicit ScratchFolder(const std::string& name) : root(std::filesystem::temp_directory_path() / ("vaveza-pack-" + name)) {
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root);
    }
    ~ScratchFolder() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    // A file below the root, its folders made.
    void file(const std::string& rel, const std::string& text = "x") const {
        std::filesystem::create_directories((root / rel).parent_path());
        std::ofstream(root / rel, std::ios::binary) << text;
    }
    // The root or a path below it, with '/' separators.
    std::string path(const std::string& rel = "") const { return (rel.empty() ? root : root / rel).generic_string(); }
};
