// The compressed-data decoder: block-wise LZ77 with static canonical
// Huffman codes over a 26,624-byte window.
#pragma once

#include <cstdint>
#include <cstdio>

constexpr int WINDOW_SIZE = 26624;
constexpr int LITERAL_SYMBOLS = 510;
constexpr int LENGTH_CODE_SYMBOLS = 19;
constexpr int POSITION_SYMBOLS = 17;
constexpr int TREE_NODES = 1019;
constexpr uint16_t FAST_NODE = 0x8000;

// The bit input. Bits come in whole bytes ahead of need, so a symbol and its
// position are decoded from one word without a refill per bit; the bytes read
// ahead are given back to the stream when the entry's data ends.
struct BitInput {
    uint64_t word;             // next unconsumed bits, first bit at the top; zeros below `count`
    int count;                 // valid bits in word
    uint32_t left;             // entry bytes not yet read from the stream
    uint32_t start_size;       // the entry's compressed_size when the input started
    uint64_t bytes_in;         // bytes moved into word, zero bytes past the data included
    long stream_start;         // stream position of the entry's first data byte, -1 if unknown
    FILE* stream;
    bool garbled;
};

struct DecoderState {
    uint16_t bit_buffer;       // the next 16 bits (top of input.word), for the table readers
    BitInput input;
    int32_t original_left;
    uint16_t block_left;
    uint8_t literal_lengths[LITERAL_SYMBOLS];
    uint8_t small_lengths[LENGTH_CODE_SYMBOLS];
    uint16_t literal_table[4096];
    uint16_t small_table[256];
    uint16_t zero_branch[TREE_NODES];
    uint16_t one_branch[TREE_NODES];
    // The direct tables again with each symbol's code length beside it, so
    // the decoding loop needs one lookup per code: symbol | length << 9, or
    // FAST_NODE | node for codes that go on into the tree.
    uint16_t literal_fast[4096];
    uint16_t position_fast[256];
    uint16_t current;          // where the next produced byte goes in window
    uint8_t window[WINDOW_SIZE];
};
extern DecoderState decoder;

void decode_data();
// Starts the bit input on run.archive at the current entry's data.
void start_bit_input();
void skip_bits(int n);
uint16_t read_bits(int n);
void build_table(int symbol_count, const uint8_t* lengths, int table_bits, uint16_t* table, int table_size);
// zero_run_index < 0: no zero run.
void read_small_lengths(int symbol_count, int count_bits, int zero_run_index);
void read_literal_lengths();
uint16_t decode_symbol();
uint16_t decode_position();
// Ends the bit input: leaves the stream and entry.compressed_size where the
// byte-wise input would have left them (2 + bits used / 8, rounded up).
void finish_bit_input();
// Refuses an inconsistent stream; does not return.
[[noreturn]] void table_error();
