// The Windows host's names: DOS names are Windows paths (drive letters pass
// through), taken as UTF-8 or, where they are not, in the OEM code page, and
// opened through the UTF-16 API with \\?\ long paths; links out of the
// run's target folder, and the names Windows gives a meaning of their own.
#include "platform/host_win32.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "vaveza/vaveza.h"

namespace win32_host {

// The system's DOS (OEM) code page. CP_OEMCP will not do: the manifest makes
// UTF-8 the program's OEM code page as well, and bytes that are not UTF-8
// would all become U+FFFD (two names one file).
UINT dos_code_page() {
    static UINT page = 0;
    if (page == 0) {
        DWORD value = 0;
        if (GetLocaleInfoW(LOCALE_SYSTEM_DEFAULT, LOCALE_IDEFAULTCODEPAGE | LOCALE_RETURN_NUMBER,
                           reinterpret_cast<LPWSTR>(&value), sizeof value / sizeof(wchar_t)) &&
            value != 0 && value != CP_UTF8 && IsValidCodePage(value))
            page = value;
        else
            page = 437;  // the DOS code page where the system names none
    }
    return page;
}

std::wstring wide(const char* text) {
    if (!text || !*text) return std::wstring();
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
    UINT page = CP_UTF8;
    DWORD flags = MB_ERR_INVALID_CHARS;
    if (n <= 0) {
        page = dos_code_page();
        flags = 0;
        n = MultiByteToWideChar(page, flags, text, -1, nullptr, 0);
        if (n <= 0) return std::wstring();
    }
    std::wstring out(size_t(n), L'\0');
    MultiByteToWideChar(page, flags, text, -1, out.data(), n);
    out.resize(size_t(n - 1));
    return out;
}

bool same_folded(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

using vaveza::win32::full_path;

bool drive_exists(wchar_t letter) {
    wchar_t root[] = {letter, L':', L'\\', 0};
    return GetDriveTypeW(root) != DRIVE_NO_ROOT_DIR;
}

int map_full(const char* dos_path, std::wstring& out) {
    if (!dos_path || !*dos_path) return DOS_PATH_NOT_FOUND;
    std::wstring w = wide(dos_path);
    if (w.empty()) return DOS_PATH_NOT_FOUND;
    for (wchar_t& c : w)
        if (c == L'/') c = L'\\';
    if (w.size() >= 2 && w[1] == L':') {
        wchar_t letter = fold(w[0]);
        if (letter < L'A' || letter > L'Z' || !drive_exists(letter)) return DOS_INVALID_DRIVE;
    }
    if (!full_path(w, out)) return DOS_PATH_NOT_FOUND;
    return 0;
}

int map_path(const char* dos_path, std::wstring& out) {
    std::wstring full;
    if (int e = map_full(dos_path, full)) return e;
    out = long_form(full);
    return 0;
}

std::string dos_form_of_wide(const std::wstring& host_path) {
    std::wstring full;
    if (!full_path(vaveza::win32::without_long_prefix(host_path), full)) full = vaveza::win32::without_long_prefix(host_path);
    while (full.size() > 3 && is_separator(full.back())) full.pop_back();
    return narrow(full);
}

static std::wstring final_path(const std::wstring& path) {
    HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::wstring();
    std::wstring out(32768, L'\0');
    DWORD n = GetFinalPathNameByHandleW(h, out.data(), DWORD(out.size()), FILE_NAME_NORMALIZED);
    CloseHandle(h);
    if (n == 0 || n >= out.size()) return std::wstring();
    out.resize(n);
    return vaveza::win32::without_long_prefix(out);
}

static bool below(const std::wstring& path, const std::wstring& base) {
    if (same_folded(path, base)) return true;
    std::wstring inside = base;
    if (!is_separator(inside.back())) inside += L'\\';
    return path.size() > inside.size() && same_folded(path.substr(0, inside.size()), inside);
}

// The target folder the last check was about (full path, and the system's
// final path of it): a stream opened below it must come out inside it,
// checked on the open handle, so a link swapped in after the check is no way
// out either.
static std::wstring confined_full, confined_final;

// The system's final path of an open handle, plain form; empty when unknown.
static std::wstring handle_path(HANDLE h) {
    std::wstring out(32768, L'\0');
    DWORD n = GetFinalPathNameByHandleW(h, out.data(), DWORD(out.size()), FILE_NAME_NORMALIZED);
    if (n == 0 || n >= out.size()) return std::wstring();
    out.resize(n);
    return vaveza::win32::without_long_prefix(out);
}

void forget_target() {
    confined_full.clear();
    confined_final.clear();
}

bool outside_target(const std::wstring& full, HANDLE h) {
    if (confined_full.empty() || !below(full, confined_full) || same_folded(full, confined_full)) return false;
    std::wstring opened = handle_path(h);
    return opened.empty() || !below(opened, confined_final);
}

}  // namespace win32_host

using namespace win32_host;

int host_map_path(const char* dos_path, char* host_path, size_t host_size) {
    std::wstring out;
    if (int e = map_path(dos_path, out)) return e;
    std::string n = narrow(out);
    if (n.size() + 1 > host_size) return DOS_PATH_NOT_FOUND;
    memcpy(host_path, n.c_str(), n.size() + 1);
    return 0;
}

void host_dos_path_of(const char* host_path, char* dos_path, size_t dos_size) {
    if (dos_size == 0) return;
    std::string d = dos_form_of_wide(wide(host_path ? host_path : ""));
    snprintf(dos_path, dos_size, "%s", d.c_str());
}

bool host_path_leaves_through_link(const char* directory, const char* path) {
    std::wstring base_full, full;
    if (directory && *directory) {
        if (map_full(directory, base_full) != 0) return false;
    } else if (!full_path(L".", base_full)) {
        return false;
    }
    if (map_full(path, full) != 0) return false;
    while (base_full.size() > 3 && is_separator(base_full.back())) base_full.pop_back();
    if (!below(full, base_full)) return true;
    std::wstring base = final_path(long_form(base_full));
    if (base.empty()) return false;  // no directory yet: everything below it is made fresh
    confined_full = base_full;
    confined_final = base;
    // Junctions and symbolic links are reparse points; one below the target
    // must lead to a place inside it.
    std::wstring current = base_full;
    for (size_t p = base_full.size(); p < full.size();) {
        while (p < full.size() && is_separator(full[p])) p++;
        if (p == full.size()) break;
        size_t end = full.find(L'\\', p);
        if (end == std::wstring::npos) end = full.size();
        if (!is_separator(current.back())) current += L'\\';
        current.append(full, p, end - p);
        p = end;
        DWORD a = GetFileAttributesW(long_form(current).c_str());
        if (a == INVALID_FILE_ATTRIBUTES) return false;  // the rest is made fresh
        if (!(a & FILE_ATTRIBUTE_REPARSE_POINT)) continue;
        std::wstring target = final_path(long_form(current));
        if (target.empty()) return true;  // dangling: a create would make its target
        if (!below(target, base)) return true;
    }
    return false;
}

// Reserved device names are devices in any folder and with any extension;
// a trailing dot or space is dropped by Windows, so the file made would not
// be the one named; a colon opens an alternate data stream.
bool host_name_is_special(const char* name) {
    const char* component = name;
    for (const char* p = name;; ++p) {
        if (*p != '\0' && *p != '\\' && *p != '/') continue;
        size_t length = size_t(p - component);
        bool dots = (length == 1 && component[0] == '.') || (length == 2 && component[0] == '.' && component[1] == '.');
        if (length > 0 && !dots) {
            if (component[length - 1] == '.' || component[length - 1] == ' ') return true;
            if (memchr(component, ':', length)) return true;
            if (vaveza::is_windows_device_name(std::string_view(component, length))) return true;
        }
        if (*p == '\0') return false;
        component = p + 1;
    }
}
