// The resources of a PE module: its icon and version text, as the kit's
// maker sets them. The resource section is read as a tree, changed and
// written back, and every header field that depends on its size follows
// (the sections behind it, the image size, the data directories), so the
// kit's self-check and a later signature cover the module as changed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vaveza::pack {

// A resource type or name: a number, or (named) a UTF-16 text.
struct PeResourceKey {
    uint16_t id = 0;
    std::u16string name;
    bool operator==(const PeResourceKey&) const = default;
};

struct PeResource {
    PeResourceKey type, name;
    uint16_t language = 0;
    uint32_t code_page = 0;
    std::vector<uint8_t> data;
};

constexpr uint16_t PE_RT_ICON = 3;
constexpr uint16_t PE_RT_GROUP_ICON = 14;
constexpr uint16_t PE_RT_VERSION = 16;
constexpr uint16_t PE_RT_MANIFEST = 24;

// Every resource of the module, in the order of its tree; false and why when
// the module's resource section cannot be read.
bool pe_read_resources(const std::vector<uint8_t>& module, std::vector<PeResource>& out, std::string& why);

// Replaces the module's resources by `resources`. The sections behind the
// resource section may only be base relocations, which are moved; a code
// signature of the module is dropped (it would no longer hold). False and
// why when the module's layout does not allow it; the module is then as it was.
bool pe_write_resources(std::vector<uint8_t>& module, const std::vector<PeResource>& resources, std::string& why);

// The icon images of an .ico file as RT_ICON resources numbered from 1 and
// the RT_GROUP_ICON that lists them; false and why for a file that is no icon.
bool pe_icon_resources(const std::vector<uint8_t>& ico, uint16_t language, std::vector<PeResource>& icons,
                       std::vector<uint8_t>& group, std::string& why);

// The version resource `version` (empty: a new one) with the text value of
// each KEY=VALUE set in its first string table; ProductVersion and
// FileVersion of one to four dotted numbers set the numeric versions too.
bool pe_version_with(const std::vector<uint8_t>& version, const std::vector<std::string>& settings,
                     std::vector<uint8_t>& out, std::string& why);

// The value of `key` in the version resource's first string table (UTF-8);
// empty when there is none.
std::string pe_version_text(const std::vector<uint8_t>& version, const std::string& key);

// --icon and --version-info: the module with the icon (when `icon` is not
// empty) and the version settings. False and why (naming the file) for an
// ELF module, a bad icon or setting, or a layout that cannot take them.
bool pe_set_face(std::vector<uint8_t>& module, const std::string& module_name, const std::vector<uint8_t>& icon,
                 const std::string& icon_name, const std::vector<std::string>& version_info, std::string& why);

}  // namespace vaveza::pack
