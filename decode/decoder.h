// The compressed-data decoder: block-wise LZ77 with static canonical
// Huffman codes over a 26,624-byte window.
#pragma once

#include <cstdint>

constexpr int WINDOW_SIZE = 26624;
constexpr int LITERAL_SYMBOLS = 510;
constexpr int LENGTH_CODE_SYMBOLS = 19;
constexpr int POSITION_SYMBOLS = 17;
constexpr int TREE_NODES = 1019;

struct DecoderState {
    uint16_t bit_buffer;
    uint8_t input_byte;
    int16_t input_bits;
    int32_t original_left;
    uint16_t block_left;
    uint8_t literal_lengths[LITERAL_SYMBOLS];
    uint8_t small_lengths[LENGTH_CODE_SYMBOLS];
    uint16_t literal_table[4096];
    uint16_t small_table[256];
    uint16_t zero_branch[TREE_NODES];
    uint16_t one_branch[TREE_NODES];
    uint16_t current;       // where the next produced byte goes in window
    uint8_t window[WINDOW_SIZE];
};
extern DecoderState decoder;

void decode_data();
void start_bit_input();
void skip_bits(int n);
uint16_t read_bits(int n);
void build_table(int symbol_count, const uint8_t* lengths, int table_bits, uint16_t* table, int table_size);
// zero_run_index < 0: no zero run.
void read_small_lengths(int symbol_count, int count_bits, int zero_run_index);
void read_literal_lengths();
uint16_t decode_symbol();
uint16_t decode_position();
