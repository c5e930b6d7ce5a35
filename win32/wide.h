// Text and paths between our UTF-8 and the Windows UTF-16 API, shared by the
// module's host, the packer and the reader on Windows. May include only the
// system's headers.
#pragma once

#include <string>
#include <string_view>

namespace vaveza::win32 {

// UTF-8 to UTF-16; bytes that are not UTF-8 become U+FFFD.
std::wstring wide(std::string_view text);
// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string narrow(std::wstring_view text);
// The plain full path of path (D:\x\y or \\server\share\x, . and ..
// resolved), as the system makes it; false when it cannot.
bool full_path(const std::wstring& path, std::wstring& out);
// The \\?\ form the file API takes at any length (\\?\UNC\ for a share).
// Everything in that form is taken literally, so the name is made full, with
// . and .. resolved, first. A path already in that form, or one the system
// cannot make full, is returned as it is.
std::wstring long_path(const std::wstring& path);
// The same for a path that is full already: only the prefix is put in front.
std::wstring with_long_prefix(const std::wstring& full);
// The long form without its prefix: D:\x or \\server\share\x.
std::wstring without_long_prefix(const std::wstring& path);
// The system's text for an error code, without its closing full stop or line
// end ("error N" when the system has none).
std::string system_message(unsigned long code);

// One argument put on a command line as the C runtime's parser reads it
// back: quoted when needed, backslashes doubled only before a quote.
void append_quoted(std::wstring& line, const std::wstring& argument);

}  // namespace vaveza::win32
