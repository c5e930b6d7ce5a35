#include "pack/names.h"

#include <cstring>
#include <map>
#include <set>

#include "vaveza/vaveza.h"

namespace {

constexpr size_t max_name = vaveza::module_name_limit;

// DOS takes these for devices whatever the extension: CON.TXT is CON.
bool is_device_name(const std::string& component) { return vaveza::is_device_name(component); }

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
    if (dot == std::string::npos || dot <= start) return name + tag;
    return name.substr(0, dot) + tag + name.substr(dot);
}

}  // namespace

std::string fold_name(const std::string& name) {
    std::string s = name;
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return s;
}

std::string stored_name_problem(const std::string& name) {
    if (name.empty()) return "no name is left to store";
    if (name.size() > max_name) return "the name is longer than the " + std::to_string(max_name) + " bytes an archive name holds";
    size_t start = 0;
    while (true) {
        size_t end = name.find('\\', start);
        std::string part = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part.empty()) return "the name has an empty component";
        for (unsigned char c : part) {
            if (c < 0x20 || c == 0x7F) return "the name holds a control character";
            if (strchr("\"*:<>?|", c)) {
                std::string why = "the name holds the character ";
                why.push_back(char(c));
                return why.append(", which DOS names cannot hold");
            }
        }
        if (is_device_name(part)) return part + " is a DOS device name";
        if (end == std::string::npos) return "";
        start = end + 1;
    }
}

NamePlan plan_names(const std::vector<Source>& sources, bool rename) {
    NamePlan plan;
    // Every folder some entry needs, and who needs it first.
    std::map<std::string, size_t> folders;
    std::set<std::string> folder_entries;
    for (size_t i = 0; i < sources.size(); ++i) {
        std::string f = fold_name(sources[i].name);
        for (const std::string& p : folded_prefixes(f)) folders.emplace(p, i);
        if (sources[i].directory) folders.emplace(f, i);
    }
    std::map<std::string, size_t> files;  // folded name -> index in sources
    for (size_t i = 0; i < sources.size(); ++i) {
        const Source& s = sources[i];
        std::string f = fold_name(s.name);
        if (s.directory) {
            // A folder made twice is still one folder.
            if (!folder_entries.insert(f).second) continue;
            plan.kept.push_back(s);
            continue;
        }
        auto file = files.find(f);
        if (file != files.end()) {
            const Source& o = sources[file->second];
            if (o.name == s.name && o.device == s.device && o.inode == s.inode) continue;  // given twice
        }
        size_t other = SIZE_MAX;
        bool folder = false;
        if (file != files.end()) {
            other = file->second;
        } else if (auto d = folders.find(f); d != folders.end()) {
            other = d->second;
            folder = true;
        }
        Source out = s;
        if (other != SIZE_MAX) {
            if (!rename) {
                plan.clashes.push_back({s.host_path, sources[other].host_path, s.name, folder});
                continue;
            }
            for (int n = 1;; ++n) {
                std::string candidate = with_suffix(s.name, n);
                std::string cf = fold_name(candidate);
                if (!files.count(cf) && !folders.count(cf)) {
                    out.name = candidate;
                    f = cf;
                    break;
                }
            }
            plan.renames.push_back({plan.kept.size(), s.name, sources[other].host_path});
        }
        files.emplace(f, i);
        plan.kept.push_back(out);
    }
    return plan;
}
