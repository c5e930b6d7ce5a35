// The compressed-data decoder: block-wise LZ77 with static canonical
// Huffman codes over a 26,624-byte window. The decoding itself is the
// format library's; this is the module's record of it and its operations on
// the archive stream of the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "libvaveza/decoder.h"

using vaveza::detail::FAST_NODE;
using vaveza::detail::INPUT_CHUNK;
using vaveza::detail::INPUT_KEEP;
using vaveza::detail::INPUT_PAD;
using vaveza::detail::LENGTH_CODE_SYMBOLS;
using vaveza::detail::LITERAL_SYMBOLS;
using vaveza::detail::OUTPUT_SLACK;
using vaveza::detail::POSITION_NODE;
using vaveza::detail::POSITION_SYMBOLS;
using vaveza::detail::TREE_NODES;
using vaveza::detail::WINDOW_SIZE;

using BitInput = vaveza::detail::BitInput;
using DecoderState = vaveza::detail::DecoderState;
extern DecoderState decoder;

// The two operations the caller of the decoder supplies: the byte filter
// for a garbled entry's data, and the block sink for the produced bytes.
// They are the entry data handling's decrypt_bytes and write_output, which
// builds on the decoder, so the decoder reaches them only through these.
extern void (*const decoder_filter)(uint8_t* bytes, size_t count);
extern void (*const decoder_sink)(const uint8_t* bytes, size_t count);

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
