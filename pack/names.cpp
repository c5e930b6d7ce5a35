/*
 * Makes names fit for the archive and keeps them distinct when case is ignored. component_problem
 * and map_component judge or repair one component, and stored_name_problem and map_stored_name
 * walk a whole name with them, split at backslashes. plan_names compares names by their fold_name
 * keys, then drops repeats, reports clashes or adds a suffix. The rules argument chooses between
 * ASCII folding and the Windows case table, and adds the stricter Windows tests.
 */
#include "pack/names.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "vaveza/vaveza.h"

namespace vaveza::pack {

namespace {

constexpr size_t max_name = vaveza::module_name_limit;

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

// The part of a component DOS reads as a device name: up to the first dot,
// spaces at its end left out ("COM1 .txt" and "AUX." are devices too).
size_t device_stem(const std::string& component) {
    // Without a dot, find gives npos and the minimum is the whole length. In "COM1 .txt" the dot
    // is at 5, and leaving out the space gives 4.
    size_t stem = std::min(component.find('.'), component.size());
    while (stem > 0 && component[stem - 1] == ' ') --stem;
    return stem;
}

// "" when the component is no device name, else whose: DOS or Windows (the
// format library's lists; Windows adds COM0, LPT0 and the console's own two).
const char* device_kind(const std::string& component, NameRules rules) {
    if (vaveza::is_device_name(component)) return "DOS";
    if (rules == NameRules::windows && vaveza::is_windows_device_name(component)) return "Windows";
    return "";
}

// The character is unsigned so that UTF-8 bytes from 0x80 up do not count as below 0x20. strchr
// would also match a zero byte, but the first test has already caught it.
bool refused_character(unsigned char c) { return c < 0x20 || c == 0x7F || strchr("\"*:<>?|\\", c); }

bool ends_windows_drops(const std::string& component) {
    return !component.empty() && (component.back() == '.' || component.back() == ' ');
}

// ---- Windows case keys ----

struct FoldRun {
    // A run is `count` characters from `first` on, `stride` apart, and adding `delta` to one gives
    // its key.
    uint32_t first;
    uint16_t count;
    uint8_t stride;
    int32_t delta;
};

constexpr FoldRun fold_runs[] = {
#include "pack/fold_table.inc"
};

uint32_t fold_key(uint32_t c) {
    // The runs are sorted and do not overlap: the last one starting at or
    // before c is the only one that can hold it.
    auto it = std::upper_bound(std::begin(fold_runs), std::end(fold_runs), c,
                               [](uint32_t v, const FoldRun& r) { return v < r.first; });
    if (it == std::begin(fold_runs)) return c;
    const FoldRun& r = *(it - 1);
    uint32_t off = c - r.first;
    // With first 0x101, count 3 and stride 2, 0x105 is held (offset 4, index 2), 0x102 falls
    // between two members, and 0x107 is past the last.
    if (off % r.stride || off / r.stride >= r.count) return c;
    return uint32_t(int64_t(c) + r.delta);
}

// Decodes one UTF-8 character at s[i]; false for bytes that are none.
bool decode_utf8(const std::string& s, size_t i, uint32_t& c, size_t& length) {
    // `i` must be below the size. On false, `c` and `length` may hold partial results and must not
    // be used.
    unsigned char b = static_cast<unsigned char>(s[i]);
    uint32_t min;
    if (b < 0x80) {
        c = b, length = 1;
        return true;
    }
    // C0 and C1 could only start overlong forms, and F5 and up only values past U+10FFFF, so none
    // of them is a lead byte.
    if (b >= 0xC2 && b <= 0xDF) c = b & 0x1F, length = 2, min = 0x80;
    else if (b >= 0xE0 && b <= 0xEF) c = b & 0x0F, length = 3, min = 0x800;
    else if (b >= 0xF0 && b <= 0xF4) c = b & 0x07, length = 4, min = 0x10000;
    else return false;
    if (i + length > s.size()) return false;
    for (size_t k = 1; k < length; ++k) {
        unsigned char t = static_cast<unsigned char>(s[i + k]);
        if ((t & 0xC0) != 0x80) return false;
        c = c << 6 | (t & 0x3F);
    }
    // `min` refuses overlong forms: E0 80 80 decodes to 0, below 0x800. Surrogates are no
    // characters either.
    return c >= min && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
}

void encode_utf8(uint32_t c, std::string& out) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | c >> 6);
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | c >> 12);
        out += char(0x80 | (c >> 6 & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | c >> 18);
        out += char(0x80 | (c >> 12 & 0x3F));
        out += char(0x80 | (c >> 6 & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

// The folders above a name, without the name itself: "A\B\C" gives "A" and "A\B".
std::vector<std::string> folded_prefixes(const std::string& folded) {
    std::vector<std::string> out;
    for (size_t p = folded.find('\\'); p != std::string::npos; p = folded.find('\\', p + 1)) out.push_back(folded.substr(0, p));
    return out;
}

// "name~N.ext": the suffix goes before the extension so the file keeps its type.
std::string with_suffix(const std::string& name, int n) {
    size_t start = name.rfind('\\');
    start = start == std::string::npos ? 0 : start + 1;
    size_t dot = name.rfind('.');
    std::string tag = std::to_string(n);
    tag.insert(tag.begin(), '~');
    // A dot in a folder's name or at the start of the last component begins no extension: "a.b\c"
    // becomes "a.b\c~1" and ".rc" becomes ".rc~1", while "a.txt" becomes "a~1.txt".
    if (dot == std::string::npos || dot <= start) return name + tag;
    return name.substr(0, dot) + tag + name.substr(dot);
}

}  // namespace

std::string fold_name(const std::string& name, NameRules rules) {
    // Bytes from 0x80 up stay as they are here, so accented letters that differ in case remain
    // different names.
    if (rules != NameRules::windows) {
        std::string s = name;
        for (char& c : s) c = ascii_upper(c);
        return s;
    }
    std::string out;
    out.reserve(name.size());
    for (size_t i = 0; i < name.size();) {
        uint32_t c;
        size_t length;
        if (!decode_utf8(name, i, c, length)) {
            // A byte that starts no valid character passes through alone, and decoding resumes at
            // the next one, so the loop still advances.
            out += ascii_upper(name[i++]);
            continue;
        }
        encode_utf8(fold_key(c), out);
        i += length;
    }
    return out;
}

std::string component_problem(const std::string& part, NameRules rules) {
    for (unsigned char c : part) {
        if (c < 0x20 || c == 0x7F) return "the name holds a control character";
        // Tested before refused_character, which also refuses the backslash but would lead to the
        // less exact message.
        if (c == '\\') return "the name holds a backslash, which the archive takes for a folder separator";
        if (refused_character(c)) {
            std::string why = "the name holds the character ";
            why.push_back(char(c));
            return why.append(", which DOS names cannot hold");
        }
    }
    if (const char* kind = device_kind(part, rules); *kind) return part + " is a " + kind + " device name";
    if (rules == NameRules::windows && ends_windows_drops(part))
        return std::string("the name ends in a ") + (part.back() == '.' ? "dot" : "space") + ", which Windows drops";
    return "";
}

std::string map_component(const std::string& part, NameRules rules) {
    std::string out = part;
    for (char& c : out)
        if (refused_character(static_cast<unsigned char>(c))) c = '_';
    if (rules == NameRules::windows) {
        while (ends_windows_drops(out)) out.pop_back();
        // A component of dots and spaces alone, such as "...", is used up by the loop above.
        // Without the underscore it would leave an empty component, which stored_name_problem
        // refuses.
        if (out.empty()) out.push_back('_');
    }
    if (!*device_kind(out, rules)) return out;
    size_t stem = device_stem(out);
    // The underscore must go into the stem, as the extension plays no part in the device test:
    // "AUX.txt" becomes "AUX_.txt".
    return out.substr(0, stem) + "_" + out.substr(stem);
}

std::string stored_name_problem(const std::string& name, NameRules rules) {
    if (name.empty()) return "no name is left to store";
    if (name.size() > max_name) return "the name is longer than the " + std::to_string(max_name) + " bytes an archive name holds";
    size_t start = 0;
    while (true) {
        size_t end = name.find('\\', start);
        std::string part = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // This catches a leading, a closing and a doubled backslash.
        if (part.empty()) return "the name has an empty component";
        std::string why = component_problem(part, rules);
        if (!why.empty()) return why;
        if (end == std::string::npos) return "";
        start = end + 1;
    }
}

// Mapping can lengthen a name and can make two names equal, so the length and clashes have to be
// judged on the result.
std::string map_stored_name(const std::string& name, NameRules rules) {
    std::string out;
    for (size_t start = 0;;) {
        size_t end = name.find('\\', start);
        out += map_component(name.substr(start, end == std::string::npos ? std::string::npos : end - start), rules);
        if (end == std::string::npos) return out;
        out += '\\';
        start = end + 1;
    }
}

NamePlan plan_names(const std::vector<Source>& sources, bool rename, NameRules rules) {
    NamePlan plan;
    auto fold = [rules](const std::string& n) { return fold_name(n, rules); };
    // Every folder some entry needs, and who needs it first.
    std::map<std::string, size_t> folders;
    std::set<std::string> folder_entries;
    // Folders and own names are gathered from all sources before any file is placed, so a file
    // also gives way to a folder that comes later in the list.
    for (size_t i = 0; i < sources.size(); ++i) {
        std::string f = fold(sources[i].name);
        for (const std::string& p : folded_prefixes(f)) folders.emplace(p, i);
        if (sources[i].directory) folders.emplace(f, i);
    }
    // The names files have of their own, which mapped names do not take.
    std::map<std::string, size_t> own;
    for (size_t i = 0; i < sources.size(); ++i)
        if (!sources[i].directory && !sources[i].mapped) own.emplace(fold(sources[i].name), i);
    std::map<std::string, size_t> files;  // folded name -> index in sources
    std::vector<std::string> stored(sources.size());  // the name each file kept
    for (size_t i = 0; i < sources.size(); ++i) {
        const Source& s = sources[i];
        std::string f = fold(s.name);
        if (s.directory) {
            // A folder made twice is still one folder.
            if (!folder_entries.insert(f).second) continue;
            plan.kept.push_back(s);
            continue;
        }
        auto file = files.find(f);
        if (file != files.end()) {
            const Source& o = sources[file->second];
            // The same disk file under the same name is dropped without a clash; another file with
            // that name goes on to the clash handling.
            if (o.name == s.name && o.device == s.device && o.inode == s.inode) continue;  // given twice
        }
        size_t other = SIZE_MAX;
        bool folder = false;
        if (file != files.end()) {
            other = file->second;
        } else if (auto d = folders.find(f); d != folders.end()) {
            other = d->second;
            folder = true;
        } else if (auto n = own.find(f); s.mapped && n != own.end()) {
            other = n->second;
        }
        Source out = s;
        if (other != SIZE_MAX) {
            if (!rename) {
                // The refused file is not entered in `files`, so later names are not compared with
                // it.
                plan.clashes.push_back({s.disk_path, sources[other].disk_path, s.name, folder});
                continue;
            }
            for (int n = 1;; ++n) {
                std::string candidate = with_suffix(s.name, n);
                std::string cf = fold(candidate);
                // A suffixed name must be free among the files kept so far, all folders and all
                // own names: if "a~1.txt" is an own name, the clash gets "a~2.txt".
                if (!files.count(cf) && !folders.count(cf) && !own.count(cf)) {
                    out.name = candidate;
                    f = cf;
                    break;
                }
            }
            // `stored` is still empty for a file whose turn has not come, as when a mapped name
            // meets a later file's own name; its source name serves then.
            std::string as = folder ? s.name : stored[other].empty() ? sources[other].name : stored[other];
            // The size of `kept` is the index this entry is about to get, so the rename must be
            // recorded before the entry is added.
            plan.renames.push_back({plan.kept.size(), s.name, sources[other].disk_path, as});
        }
        stored[i] = out.name;
        // After a rename `f` is the new name's key, so later files are compared with the name
        // really kept.
        files.emplace(f, i);
        plan.kept.push_back(out);
    }
    return plan;
}

}  // namespace vaveza::pack
