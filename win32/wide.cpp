/*
 * Converts text between UTF-8 and UTF-16, builds and strips long-path prefixes, turns system error
 * codes into text and quotes command-line arguments. Conversions and path lookups call the system
 * twice, first for the size and then to fill a buffer. Relative paths are made full before they
 * get a prefix, and error text is narrowed to UTF-8 last.
 */
#include "win32/wide.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace vaveza::win32 {

std::wstring wide(std::string_view text) {
    if (text.empty()) return std::wstring();
    // The length is passed explicitly, so no terminator is needed in the input or counted in n.
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
    std::wstring out(size_t(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), out.data(), n);
    return out;
}

std::string narrow(std::wstring_view text) {
    if (text.empty()) return std::string();
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(size_t(n > 0 ? n : 0), '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

static bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool full_path(const std::wstring& path, std::wstring& out) {
    DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (n == 0) return false;
    std::wstring buffer(n, L'\0');
    DWORD got = GetFullPathNameW(path.c_str(), n, buffer.data(), nullptr);
    // The sizing call counts the terminator but a successful fill does not: C:\a gives n = 5, then
    // got = 4. A result of n or more means the path no longer fits, for instance after the current
    // directory changed between the calls.
    if (got == 0 || got >= n) return false;
    buffer.resize(got);
    out = buffer;
    return true;
}

std::wstring long_path(const std::wstring& path) {
    if (path.compare(0, 4, L"\\\\?\\") == 0) return path;
    std::wstring full;
    if (!full_path(path, full)) return path;
    return with_long_prefix(full);
}

std::wstring with_long_prefix(const std::wstring& full) {
    if (full.compare(0, 4, L"\\\\?\\") == 0) return full;
    if (full.size() >= 2 && is_separator(full[0]) && is_separator(full[1])) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

std::wstring without_long_prefix(const std::wstring& path) {
    // This test must come first, since the shorter prefix matches too and would leave
    // UNC\server\share instead of \\server\share.
    if (path.compare(0, 8, L"\\\\?\\UNC\\") == 0) return L"\\\\" + path.substr(8);
    if (path.compare(0, 4, L"\\\\?\\") == 0) return path.substr(4);
    return path;
}

std::string system_message(unsigned long code) {
    wchar_t* text = nullptr;
    // With ALLOCATE_BUFFER the system stores its own buffer's address in text, hence the cast and
    // the LocalFree below. IGNORE_INSERTS leaves %1 and the like unexpanded, as no arguments are
    // supplied.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, DWORD(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring w = n && text ? std::wstring(text, n) : L"error " + std::to_wstring(code);
    if (text) LocalFree(text);
    while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r' || w.back() == L'.' || w.back() == L' ')) w.pop_back();
    return narrow(w);
}

// One argument as the runtime's command-line parser reads it back: quoted
// when needed, backslashes doubled only where they precede a quote.
void append_quoted(std::wstring& line, const std::wstring& argument) {
    // An empty argument must still be quoted, or it would vanish from the line.
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += argument;
        return;
    }
    line += L'"';
    for (size_t i = 0;; ++i) {
        size_t backslashes = 0;
        while (i < argument.size() && argument[i] == L'\\') {
            ++i;
            ++backslashes;
        }
        if (i == argument.size()) {
            // The closing quote follows, so a trailing run is doubled: two backslashes become
            // four.
            line.append(backslashes * 2, L'\\');
            break;
        }
        if (argument[i] == L'"') {
            // One backslash before a quote becomes three: two for itself, one to escape the quote.
            line.append(backslashes * 2 + 1, L'\\');
            line += L'"';
        } else {
            line.append(backslashes, L'\\');
            line += argument[i];
        }
    }
    line += L'"';
}

}  // namespace vaveza::win32
