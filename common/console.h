// Console dialogue: messages, banner, fatal errors, questions, progress.
#pragma once

#include <cstdint>

void msg(const char* format, ...) __attribute__((format(printf, 1, 2)));
void show_banner();
[[noreturn]] void fatal_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
// 1 for Yes, 0 for No; Quit ends the program with status 1.
int ask_yes_no_quit();
void line_input(char* buffer, int size);
void comment_filter(const char* text);
uint16_t compression_ratio(uint32_t part, uint32_t whole);
void upper_case(char* text);
void trim(char* text);
void delay_seconds(int seconds);
