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
constexpr uint64_t POSITION_NODE = 0x8000;

// The entry's data is read from the archive stream in chunks of this size
// into the decoder's own buffer; what is read beyond the bytes the decoder
// takes is given back to the stream when the entry ends.
constexpr uint32_t INPUT_CHUNK = 32768;
// Room before a chunk for the few bytes not yet taken when the buffer is
// refilled, and after the entry's data for the zero bytes that follow it.
constexpr int INPUT_KEEP = 64;
constexpr int INPUT_PAD = 64;
// Room after the window for the part of a match that runs past its end.
constexpr int OUTPUT_SLACK = 512;

// The bit input. The word is refilled eight bytes at a time from the input
// buffer, so a symbol and its position are decoded without a refill per bit.
struct BitInput {
    uint64_t word;             // next unconsumed bits, first bit at the top; below `count`
                               // zeros or the stream bits that follow
    int count;                 // valid bits in word
    const uint8_t* next;       // first buffered byte not yet moved into word
    const uint8_t* end;        // end of the buffered bytes
    uint64_t base;             // bytes moved through the buffer before its first byte
    uint32_t left;             // entry bytes not yet read from the stream
    uint32_t start_size;       // the entry's compressed_size when the input started
    int64_t stream_start;      // stream position of the entry's first data byte, -1 if unknown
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
    // Direct lookup of the literal/length codes by the top 12 bits of the
    // input: symbol << 6 | length, or FAST_NODE | node for codes that go on
    // into the tree.
    uint16_t literal_table[4096];
    uint16_t small_table[256];  // the small alphabet in use, in the literal table's form
    uint16_t zero_branch[TREE_NODES];
    uint16_t one_branch[TREE_NODES];
    // The position codes by the top 8 bits: bits 0-4 the bits of the code
    // and its extra bits, 32-63 what the bits add up to the distance with;
    // or POSITION_NODE with the node in bits 16-31.
    uint64_t position_fast[256];
    uint16_t current;          // where the next produced byte goes in window
    uint32_t input_chunk = INPUT_CHUNK;  // bytes per read from the stream; tests make it small
    uint8_t input_buffer[INPUT_KEEP + INPUT_CHUNK + INPUT_PAD];
    // The window, with the window's previous contents before it, so that a
    // match reaches back without a wrap, and room for a match's overrun.
    uint8_t output[WINDOW_SIZE + WINDOW_SIZE + OUTPUT_SLACK];
    uint8_t* window = output + WINDOW_SIZE;
};
extern DecoderState decoder;

void decode_data();
// Starts the bit input on run.archive at the current entry's data.
void start_bit_input();
void skip_bits(int n);
uint16_t read_bits(int n);
// Builds a direct table and the tree nodes from code lengths; each entry is
// symbol << 6 | length, or FAST_NODE | node. Returns false when all lengths
// are 0 and the table was left as it was.
bool build_table(int symbol_count, const uint8_t* lengths, int table_bits, uint16_t* table);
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
