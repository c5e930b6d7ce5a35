#include "decode/decoder.h"
// Stub: to be implemented.
DecoderState decoder;
void decode_data() {}
void start_bit_input() {}
void skip_bits(int) {}
uint16_t read_bits(int) { return 0; }
void build_table(int, const uint8_t*, int, uint16_t*, int) {}
void read_small_lengths(int, int, int) {}
void read_literal_lengths() {}
uint16_t decode_symbol() { return 0; }
uint16_t decode_position() { return 0; }
