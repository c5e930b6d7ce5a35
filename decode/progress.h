// Progress of the entry whose data is being produced: the percentage field,
// or a call of the display program when one takes over the showing.
#pragma once

#include <cstdint>

// Original size of the entry whose data is being produced.
extern uint32_t progress_total;

constexpr const char* DISPLAY_PROGRAM = "ruvuvez.EXE";

void report_progress(uint32_t done);
void display_hand_off(uint32_t done);
