// Resources as Windows reads them: the programs' version texts and
// manifests, and a kit's icon and version text set by the packer.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_support.h"
#include "win32/wide.h"

namespace fs = std::filesystem;

namespace {

using vaveza::win32::narrow;
using vaveza::win32::wide;

struct VersionInfo {
    std::vector<uint8_t> block;
    std::string text(const std::string& key) const {
        void* value = nullptr;
        UINT length = 0;
        std::wstring path = L"\\StringFileInfo\\040904B0\\" + wide(key);
        if (!VerQueryValueW(block.data(), path.c_str(), &value, &length) || !value) return "(none)";
        return narrow(static_cast<const wchar_t*>(value));
    }
    const VS_FIXEDFILEINFO* fixed() const {
        void* value = nullptr;
        UINT length = 0;
        if (!VerQueryValueW(block.data(), L"\\", &value, &length) || length < sizeof(VS_FIXEDFILEINFO)) return nullptr;
        return static_cast<const VS_FIXEDFILEINFO*>(value);
    }
};

VersionInfo version_of(const std::string& path) {
    VersionInfo v;
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeW(wide(path).c_str(), &ignored);
    if (size == 0) return v;
    v.block.resize(size);
    if (!GetFileVersionInfoW(wide(path).c_str(), 0, size, v.block.data())) v.block.clear();
    return v;
}

// The program's resource of that type and number, as the loader finds it.
std::string resource_of(const std::string& path, LPCWSTR type, int id) {
    HMODULE m = LoadLibraryExW(wide(path).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (!m) return "(not loaded)";
    std::string out = "(none)";
    if (HRSRC r = FindResourceW(m, MAKEINTRESOURCEW(id), type)) {
        const char* data = static_cast<const char*>(LockResource(LoadResource(m, r)));
        if (data) out.assign(data, SizeofResource(m, r));
    }
    FreeLibrary(m);
    return out;
}

// Whether the program's first icon group gives Windows an icon of that size.
bool icon_loads(const std::string& path, int size) {
    HMODULE m = LoadLibraryExW(wide(path).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (!m) return false;
    bool ok = false;
    if (HRSRC g = FindResourceW(m, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(14))) {
        auto* dir = static_cast<PBYTE>(LockResource(LoadResource(m, g)));
        int id = dir ? LookupIconIdFromDirectoryEx(dir, TRUE, size, size, LR_DEFAULTCOLOR) : 0;
        if (HRSRC i = id ? FindResourceW(m, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(3)) : nullptr) {
            auto* bits = static_cast<PBYTE>(LockResource(LoadResource(m, i)));
            HICON icon = CreateIconFromResourceEx(bits, SizeofResource(m, i), TRUE, 0x00030000, size, size, LR_DEFAULTCOLOR);
            ok = icon != nullptr;
            if (icon) DestroyIcon(icon);
        }
    }
    FreeLibrary(m);
    return ok;
}

// A 16x16 and a 32x32 bitmap image, 32 bits a pixel.
Bytes icon_file() {
    Bytes ico = {0, 0, 1, 0, 2, 0};
    Bytes images;
    for (int size : {16, 32}) {
        Bytes image(40, 0);
        image[0] = 40;
        image[4] = uint8_t(size);
        image[8] = uint8_t(size * 2);  // colour rows and mask rows
        image[12] = 1;
        image[14] = 32;
        image.resize(40 + size * size * 4, 0xC0);
        image.resize(image.size() + size * 4, 0);  // the mask: every pixel shown
        uint32_t at = uint32_t(6 + 2 * 16 + images.size()), n = uint32_t(image.size());
        Bytes entry = {uint8_t(size), uint8_t(size), 0, 0, 1, 0, 32, 0,
                       uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24),
                       uint8_t(at), uint8_t(at >> 8), uint8_t(at >> 16), uint8_t(at >> 24)};
        ico.insert(ico.end(), entry.begin(), entry.end());
        images.insert(images.end(), image.begin(), image.end());
    }
    ico.insert(ico.end(), images.begin(), images.end());
    return ico;
}

}  // namespace

TEST(WinResources, ProgramsCarryTheVersionAndAManifest) {
    for (const char* program : {VAVEZA_MODULE_PATH, VAVEZA_PACK_PATH}) {
        SCOPED_TRACE(program);
        VersionInfo v = version_of(program);
        ASSERT_FALSE(v.block.empty());
        EXPECT_EQ(v.text("ProductName"), "VAVEZA");
        EXPECT_EQ(v.text("ProductVersion"), VAVEZA_VERSION);
        EXPECT_EQ(v.text("FileVersion"), VAVEZA_VERSION);
        EXPECT_NE(v.text("LegalCopyright").find("MIT License"), std::string::npos);
        ASSERT_TRUE(v.fixed());
        EXPECT_EQ(v.fixed()->dwProductVersionMS, DWORD(2 << 16 | 78));
        std::string manifest = resource_of(program, MAKEINTRESOURCEW(24), 1);
        for (const char* part : {"level=\"asInvoker\"", ">true</longPathAware>", ">UTF-8</activeCodePage>", "supportedOS"})
            EXPECT_NE(manifest.find(part), std::string::npos) << part << "\n" << manifest;
    }
}

TEST(WinResources, TheKitTakesItsIconAndVersionTextAndStillChecksItself) {
    std::string dir = scratch_dir("face");
    fs::create_directories(dir + "/KIT");
    write_file(dir + "/KIT/README.TXT", "inside\n");
    write_file(dir + "/kit.ico", icon_file());
    std::string kit = dir + "/kit.exe";
    const std::string product = "J\xc3\xb6rg's Kit \xe2\x84\xa2";  // Jörg's Kit ™
    ChildResult p = run_pack({"-o", kit, "--icon", "kit.ico", "--version-info", "ProductName=" + product,
                              "--version-info", "ProductVersion=3.1.4", "--version-info", "CompanyName=ACME", "KIT"},
                             dir);
    ASSERT_EQ(p.status, 0) << p.err;
    VersionInfo v = version_of(kit);
    EXPECT_EQ(v.text("ProductName"), product);
    EXPECT_EQ(v.text("ProductVersion"), "3.1.4");
    EXPECT_EQ(v.text("CompanyName"), "ACME");
    EXPECT_EQ(v.text("FileVersion"), VAVEZA_VERSION) << "texts not set stay as the module had them";
    ASSERT_TRUE(v.fixed());
    EXPECT_EQ(v.fixed()->dwProductVersionMS, DWORD(3 << 16 | 1));
    EXPECT_EQ(v.fixed()->dwProductVersionLS, DWORD(4 << 16));
    EXPECT_TRUE(icon_loads(kit, 16));
    EXPECT_TRUE(icon_loads(kit, 32));
    EXPECT_NE(resource_of(kit, MAKEINTRESOURCEW(24), 1).find("asInvoker"), std::string::npos) << "the manifest is kept";

    ChildOptions o;
    o.cwd = dir;
    o.args = {"-t"};
    ChildResult t = run_sfx(kit, o);
    EXPECT_EQ(t.status, 0) << t.out;
    EXPECT_NE(t.out.find("Testing KIT\\README.TXT,"), std::string::npos) << t.out;

    // Re-wrapped with a new face, the archive is the same.
    std::string again = dir + "/again.exe";
    p = run_pack({"-o", again, "--version-info", "ProductName=Again", "--archive", kit}, dir);
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(version_of(again).text("ProductName"), "Again");
    t = run_sfx(again, o);
    EXPECT_EQ(t.status, 0) << t.out;
}

TEST(WinResources, BadOrOversizedIconsAreRefusedAndNothingWritten) {
    std::string dir = scratch_dir("bad");
    fs::create_directories(dir + "/KIT");
    write_file(dir + "/KIT/README.TXT", "inside\n");
    write_file(dir + "/bad.ico", "GIF89a, not an icon");
    // One PNG image of 64 KiB: with it the archive would start past 0x40000.
    Bytes huge = {0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 1, 0, 32, 0, 0, 0, 1, 0, 22, 0, 0, 0};
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    png.resize(0x10000, 0);
    huge.insert(huge.end(), png.begin(), png.end());
    write_file(dir + "/huge.ico", huge);
    const std::pair<const char*, const char*> cases[] = {
        {"bad.ico", "bad.ico: it is not an icon file (.ico)"},
        {"huge.ico", "is too large: its archive would start at"},
    };
    for (const auto& [icon, message] : cases) {
        ChildResult p = run_pack({"-o", dir + "/kit.exe", "--icon", icon, "KIT"}, dir);
        EXPECT_EQ(p.status, 1) << icon;
        EXPECT_NE(p.err.find(message), std::string::npos) << p.err;
        EXPECT_FALSE(file_exists(dir + "/kit.exe")) << icon;
    }
}
