// Console dialogue: messages, banner, fatal errors, questions, progress.
#pragma once

#include <cstdint>
#include <string>

void msg(const char* format, ...) __attribute__((format(printf, 1, 2)));
void show_banner();
[[noreturn]] void fatal_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
// True for Yes, false for No; Quit ends the program with status 1.
bool ask_yes_no_quit();
void line_input(char* buffer, int size);
void comment_filter(const char* text);
uint16_t compression_ratio(uint32_t part, uint32_t whole);
void upper_case(char* text);
void trim(char* text);
void delay_seconds(int seconds);

// The module's own helpers of the dialogue.
namespace sfx {

// The banner and the "Processing archive" line with the own program path.
void show_heading();
// A comment of the archive or of an entry: as it stands when asked for (no
// character of it interpreted), otherwise through the comment filter.
void show_comment(const char* text, bool as_it_stands);
// A name as the console shows it: every control character (below 32, and
// 127) as '?'. Stored names come from the archive, and one holding an escape
// sequence, a carriage return or a line feed must not steer the terminal or
// break a row. Only the shown text changes; the name is used as stored.
std::string printable_name(const char* name);

}  // namespace sfx
