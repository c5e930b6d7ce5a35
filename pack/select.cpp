/*
 * Decides which paths are left out, by matching patterns against runs of path components, and
 * splits list texts into items. is_excluded cuts a path at its slashes and hands each run to
 * match_at, which walks pattern and text together and calls itself to try the lengths a star can
 * take. Bracket sets are left to class_matches.
 */
#include "pack/select.h"

#include <algorithm>
#include <string_view>

namespace vaveza::pack {

namespace {

// A bracket expression at p[i] ('[' there); true with `end` past its ']'
// when it is well formed. An unclosed '[' matches itself.
bool class_matches(const std::string& p, size_t i, char c, bool& matched, size_t& end) {
    size_t k = i + 1;
    bool negate = k < p.size() && (p[k] == '!' || p[k] == '^');
    if (negate) ++k;
    bool hit = false;
    bool first = true;
    for (; k < p.size(); ++k) {
        // A ']' in first place is a member, not the end: "[]a]" matches ']' or 'a', and "[!]a]"
        // anything else but '/', which the caller bars.
        if (p[k] == ']' && !first) {
            matched = hit != negate;
            end = k + 1;
            return true;
        }
        first = false;
        char lo = p[k];
        if (lo == '\\' && k + 1 < p.size()) lo = p[++k];
        char hi = lo;
        // A '-' just before the ']' is an ordinary member, so "[a-]" matches 'a' or '-'.
        if (k + 2 < p.size() && p[k + 1] == '-' && p[k + 2] != ']') {
            hi = p[k + 2];
            if (hi == '\\' && k + 3 < p.size()) hi = p[k + 3], ++k;
            k += 2;
        }
        // Compared as unsigned, so bytes above 127 sort after ASCII even where char is signed.
        if (static_cast<unsigned char>(c) >= static_cast<unsigned char>(lo) &&
            static_cast<unsigned char>(c) <= static_cast<unsigned char>(hi))
            hit = true;
    }
    // No closing ']': matched and end are left unset, and the caller compares '[' as a plain
    // character.
    return false;
}

bool match_at(const std::string& p, size_t pi, std::string_view t, size_t ti) {
    while (pi < p.size()) {
        char pc = p[pi];
        if (pc == '*') {
            bool crosses = pi + 1 < p.size() && p[pi + 1] == '*';
            while (pi < p.size() && p[pi] == '*') ++pi;
            if (pi == p.size()) return crosses || t.find('/', ti) == std::string::npos;
            // k runs up to t.size() itself, so the star may take everything left.
            for (size_t k = ti; k <= t.size(); ++k) {
                if (match_at(p, pi, t, k)) return true;
                if (k < t.size() && t[k] == '/' && !crosses) return false;
            }
            return false;
        }
        if (ti == t.size()) return false;
        if (pc == '?') {
            if (t[ti] == '/') return false;
            ++pi, ++ti;
            continue;
        }
        if (pc == '[') {
            bool matched;
            size_t end;
            if (t[ti] != '/' && class_matches(p, pi, t[ti], matched, end)) {
                if (!matched) return false;
                pi = end, ++ti;
                continue;
            }
        }
        if (pc == '\\' && pi + 1 < p.size()) pc = p[++pi];
        if (pc != t[ti]) return false;
        ++pi, ++ti;
    }
    // Text left over is no match; is_excluded covers leading folders by passing shorter runs.
    return ti == t.size();
}

}  // namespace

bool pattern_matches(const std::string& pattern, const std::string& text) { return match_at(pattern, 0, text, 0); }

const std::vector<std::string>& vcs_names() {
    static const std::vector<std::string> names = {
        "CVS",    ".cvsignore", "RCS",           "SCCS",           ".git",  ".gitignore", ".gitattributes",
        ".gitmodules", ".svn",  ".arch-ids",     "{arch}",         "=RELEASE-ID", "=meta-update", "=update",
        ".bzr",   ".bzrignore", ".bzrtags",      ".hg",            ".hgignore",   ".hgtags",      "_darcs",
    };
    return names;
}

bool is_excluded(const ExcludeSet& set, const std::string& path) {
    if (path.empty() || (set.patterns.empty() && !set.vcs)) return false;
    // For "src/a.o" starts is {0, 4} and ends is {3, 7}, giving the runs "src", "src/a.o" and
    // "a.o"; "*.o" matches the last.
    std::vector<size_t> starts = {0}, ends;
    for (size_t i = 0; i < path.size(); ++i)
        if (path[i] == '/') ends.push_back(i), starts.push_back(i + 1);
    ends.push_back(path.size());
    const std::string_view whole = path;
    if (set.vcs) {
        const auto& vcs = vcs_names();
        for (size_t k = 0; k < starts.size(); ++k)
            if (std::find(vcs.begin(), vcs.end(), whole.substr(starts[k], ends[k] - starts[k])) != vcs.end()) return true;
    }
    for (const std::string& p : set.patterns) {
        // "/x" is anchored: it matches from the top only.
        bool anchored = !p.empty() && p[0] == '/';
        const std::string pattern = anchored ? p.substr(1) : p;
        for (size_t a = 0; a < (anchored ? 1 : starts.size()); ++a)
            for (size_t b = a; b < ends.size(); ++b)
                if (match_at(pattern, 0, whole.substr(starts[a], ends[b] - starts[a]), 0)) return true;
    }
    return false;
}

std::vector<std::string> split_list(const std::string& text, bool nul) {
    std::vector<std::string> out;
    const char end = nul ? '\0' : '\n';
    for (size_t at = 0; at < text.size();) {
        // The last item needs no terminator: npos is brought down to the text's size.
        size_t stop = std::min(text.find(end, at), text.size());
        std::string item = text.substr(at, stop - at);
        if (!nul && !item.empty() && item.back() == '\r') item.pop_back();
        if (!item.empty()) out.push_back(item);
        at = stop + 1;
    }
    return out;
}

}  // namespace vaveza::pack
