/*
 * Decides which entries a run works on by matching their paths against wildcard patterns. Pattern
 * and path are first turned into code points, then match_from walks both with two indexes and
 * in_set judges one bracket set. pattern_selects also tries the folders above an entry, and
 * selection_take asks it for each pattern of a Selection. selection_init must come first, since it
 * sizes the used marks to the patterns.
 */
#include "unpack/pattern.h"

#include <cstdint>

#include "unpack/text.h"

namespace unpack {

namespace {

// Code points of a UTF-8 text. A byte that starts no valid sequence stands
// for itself (as 0xDC00 + byte), so every name can be matched.
std::vector<uint32_t> code_points(const std::string& s) {
    std::vector<uint32_t> out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        size_t length = 0;
        uint32_t cp = utf8_decode(s, i, length);
        out.push_back(length ? cp : 0xDC00u + static_cast<unsigned char>(s[i]));
        i += length ? length : 1;
    }
    return out;
}

// Only ASCII letters fold, by the fixed distance of 32 between the cases: 'A' (65) becomes 'a'
// (97).
uint32_t folded(uint32_t c, bool fold_case) { return fold_case && c >= 'A' && c <= 'Z' ? c + 32 : c; }

// A set at p[i] (just past the '['); sets i past its ']' and tells whether c
// is in it. A '[' without its ']' is an ordinary character: ok is false then.
bool in_set(const std::vector<uint32_t>& p, size_t& i, uint32_t c, bool fold_case, bool& ok) {
    size_t j = i;
    bool negate = j < p.size() && (p[j] == '!' || p[j] == '^');
    if (negate) ++j;
    bool found = false;
    // A ']' right after the '[' or the negation is a member, not the end: "[]a]" holds ']' and
    // 'a'.
    bool first = true;
    c = folded(c, fold_case);
    while (j < p.size() && (p[j] != ']' || first)) {
        first = false;
        uint32_t lo = p[j];
        if (lo == '\\' && j + 1 < p.size()) lo = p[++j];
        ++j;
        uint32_t hi = lo;
        // A '-' makes a range only when a character other than the closing ']' follows, so "[a-]"
        // holds 'a' and '-'.
        if (j + 1 < p.size() && p[j] == '-' && p[j + 1] != ']') {
            hi = p[j + 1];
            if (hi == '\\' && j + 2 < p.size()) hi = p[++j + 1];
            j += 2;
        }
        lo = folded(lo, fold_case);
        hi = folded(hi, fold_case);
        if (lo <= c && c <= hi) found = true;
    }
    // Without a ']' the caller's i stays where it was, and the caller tries the '[' as a plain
    // character.
    if (j >= p.size()) {
        ok = false;
        return false;
    }
    ok = true;
    i = j + 1;
    return found != negate;
}

bool match_from(const std::vector<uint32_t>& p, size_t pi, const std::vector<uint32_t>& s, size_t si,
                bool fold_case) {
    // Backtracking only to the last '*': enough, since '*' never crosses '/'
    // and every other element matches one character.
    size_t star_p = SIZE_MAX, star_s = 0;
    while (si < s.size() || pi < p.size()) {
        if (pi < p.size()) {
            uint32_t c = p[pi];
            if (c == '*') {
                while (pi < p.size() && p[pi] == '*') ++pi;
                // With "*.txt" against "a.txt", star_p is 1 and star_s 0. The '.' fails against
                // 'a', star_s moves to 1, and from there the rest matches.
                star_p = pi;
                star_s = si;
                continue;
            }
            if (si < s.size()) {
                if (c == '?' && s[si] != '/') {
                    ++pi;
                    ++si;
                    continue;
                }
                if (c == '[' && s[si] != '/') {
                    size_t next = pi + 1;
                    bool ok = false;
                    bool in = in_set(p, next, s[si], fold_case, ok);
                    if (ok) {
                        if (in) {
                            pi = next;
                            ++si;
                            continue;
                        }
                    } else if (s[si] == '[') {
                        ++pi;
                        ++si;
                        continue;
                    }
                } else if (c != '?' && c != '[') {
                    uint32_t lit = c;
                    size_t step = 1;
                    if (c == '\\' && pi + 1 < p.size()) {
                        lit = p[pi + 1];
                        step = 2;
                    }
                    if (folded(lit, fold_case) == folded(s[si], fold_case)) {
                        pi += step;
                        ++si;
                        continue;
                    }
                }
            }
        }
        // Mismatch: let the last '*' take one more character, never a '/'.
        if (star_p != SIZE_MAX && star_s < s.size() && s[star_s] != '/') {
            ++star_s;
            pi = star_p;
            si = star_s;
            continue;
        }
        return false;
    }
    return true;
}

}  // namespace

bool pattern_matches(const std::string& pattern, const std::string& path, bool fold_case) {
    return match_from(code_points(pattern), 0, code_points(path), 0, fold_case);
}

bool pattern_selects(const std::string& pattern, const std::string& path, bool fold_case) {
    std::string p = pattern;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (pattern_matches(p, path, fold_case)) return true;
    // Each '/' ends a folder path to try: "docs/a/b.txt" is tried as "docs", then as "docs/a".
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
        if (pattern_matches(p, path.substr(0, slash), fold_case)) return true;
    return false;
}

void selection_init(Selection& s, std::vector<std::string> patterns, bool fold_case) {
    s.patterns = std::move(patterns);
    s.fold_case = fold_case;
    s.used.assign(s.patterns.size(), false);
}

bool selection_take(Selection& s, const std::string& path) {
    if (s.patterns.empty()) return true;
    bool selected = false;
    // The loop does not stop at the first match, or a later pattern that also selects the entry
    // would stay unmarked and look as if it matched nothing.
    for (size_t i = 0; i < s.patterns.size(); ++i)
        if (pattern_selects(s.patterns[i], path, s.fold_case)) {
            s.used[i] = true;
            selected = true;
        }
    return selected;
}

}  // namespace unpack
