// The compressed-data decoder over a source and a sink: block-wise LZ77 with
// static canonical Huffman codes over a 26,624-byte window. One state serves
// the module (a process-wide record) and the library's entry reader.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vaveza/vaveza.h"

namespace vaveza::detail {

constexpr int WINDOW_SIZE = int(window_size);
constexpr int LITERAL_SYMBOLS = 510;
constexpr int LENGTH_CODE_SYMBOLS = 19;
constexpr int POSITION_SYMBOLS = 17;
constexpr int TREE_NODES = 1019;
constexpr uint16_t FAST_NODE = 0x8000;
constexpr uint64_t POSITION_NODE = 0x8000;
constexpr uint64_t POSITION_BITLESS = 0x4000;

// The entry's data is taken from the source in chunks of this size into the
// decoder's own buffer; the caller learns afterwards how many of its bytes
// the decoder actually took.
constexpr uint32_t INPUT_CHUNK = 32768;
// Room before a chunk for the few bytes not yet taken when the buffer is
// refilled, and after the entry's data for the zero bytes that follow it:
// enough of those that the decoding loop's last steps of an entry go in a
// few long runs, not many short ones.
constexpr int INPUT_KEEP = 64;
constexpr int INPUT_PAD = 1024;
// Room after the window for the part of a match that runs past its end.
constexpr int OUTPUT_SLACK = 512;
// Windows the output holds after the history before it moves to the front.
constexpr int OUTPUT_WINDOWS = 4;

// Fills all `size` bytes of `buffer` with the next bytes of the entry's data,
// unscrambled; returns how many of them came from the data (fewer when the
// file ends: the rest is the source's filler). A plain function and its
// context: the decoder is part of the module, which has no room to spare.
struct DecodeSource {
    size_t (*read)(void* context, uint8_t* buffer, size_t size);
    void* context;
    size_t operator()(uint8_t* buffer, size_t size) const { return read(context, buffer, size); }
};
// Takes produced bytes; false stops the decoding.
struct DecodeSink {
    bool (*write)(void* context, const uint8_t* bytes, size_t size);
    void* context;
    bool operator()(const uint8_t* bytes, size_t size) const { return write(context, bytes, size); }
};
// Either over a callable object that outlives it.
template <class F>
DecodeSource source_of(F& f) {
    return {[](void* c, uint8_t* b, size_t n) -> size_t { return (*static_cast<F*>(c))(b, n); }, &f};
}
template <class F>
DecodeSink sink_of(F& f) {
    return {[](void* c, const uint8_t* b, size_t n) -> bool { return (*static_cast<F*>(c))(b, n); }, &f};
}

// The bit input. The word is refilled eight bytes at a time from the input
// buffer, so a symbol and its position are decoded without a refill per bit.
struct BitInput {
    uint64_t word;             // next unconsumed bits, first bit at the top; below `count`
                               // zeros or the stream bits that follow
    int count;                 // valid bits in word
    const uint8_t* next;       // first buffered byte not yet moved into word
    const uint8_t* end;        // end of the buffered bytes
    uint64_t base;             // bytes moved through the buffer before its first byte
    uint32_t left;             // entry bytes not yet asked of the source
    uint32_t start_size;       // the entry's compressed size when the input started
    const DecodeSource* source;
    bool short_input;          // the source ran out before the entry's data did
};

struct DecoderState {
    uint16_t bit_buffer;       // the next 16 bits (top of input.word), for the table readers
    BitInput input;
    int32_t original_left;
    uint16_t block_left;
    bool failed;               // the stream was refused as inconsistent
    bool last_part;            // the sink is being given the entry's last, part-filled window
    bool literal_bytes;        // the literal table was built from the 256 literals at 8 bits
                               // each and nothing else: each byte is its own code
    uint8_t literal_lengths[LITERAL_SYMBOLS];
    uint8_t small_lengths[LENGTH_CODE_SYMBOLS];
    // Direct lookup of the literal/length codes by the top literal_bits bits
    // of the input: symbol << 6 | length, or FAST_NODE | node for codes that
    // go on into the tree. Only as wide as the longest code needs, up to 12
    // bits: a small block's set fills fewer entries.
    uint16_t literal_table[4096];
    uint8_t literal_bits = 12;
    uint16_t small_table[256];  // the small alphabet in use, in the literal table's form
    uint16_t zero_branch[TREE_NODES];
    uint16_t one_branch[TREE_NODES];
    // The position codes by the top 8 bits: bits 0-5 the bits of the code
    // and its extra bits (no other bit below 32 set), 32-63 what the bits
    // add up to the distance with (signed); or POSITION_NODE with the node in
    // bits 16-31, or with POSITION_BITLESS and the distance there for a class
    // that takes no bits (such entries read as a distance beyond the window).
    uint64_t position_fast[256];
    uint16_t current;          // where the next produced byte goes in window
    uint32_t input_chunk = INPUT_CHUNK;  // bytes per source call; tests make it small
    uint8_t input_buffer[INPUT_KEEP + INPUT_CHUNK + INPUT_PAD];
    // Between entries `window` is the window as kept in place (what the next
    // entry's matches may reach back to, and the stored copy's buffer). An
    // entry is decoded into the window after it, with the kept one as its
    // history, so that a match reaches back without a wrap; room follows
    // for a match's overrun. The window moves on through the output from
    // one full window to the next (see decode), so that the history is
    // rarely copied.
    uint8_t output[WINDOW_SIZE * (OUTPUT_WINDOWS + 1) + OUTPUT_SLACK];
    uint8_t* window = output + WINDOW_SIZE;
};

enum class DecodeStatus { ok, bad_data, cancelled };

// Starts the bit input over `compressed_size` bytes from `source` (kept by
// pointer; null reads as a file that has ended).
void start_input(DecoderState& d, uint32_t compressed_size, const DecodeSource* source);
// Bytes a byte-wise reader would have taken by now: the two look-ahead bytes
// and every byte whose bits were used, at most the compressed size.
uint32_t bytes_taken(const DecoderState& d);
// Ends the bit input: the unread rest of the entry's data becomes the next
// input's size, as a byte-wise reader would have left it.
void finish_input(DecoderState& d);

void skip_bits(DecoderState& d, int n);
uint16_t read_bits(DecoderState& d, int n);
// Builds a direct table and the tree nodes from code lengths; each entry is
// symbol << 6 | length, or FAST_NODE | node. Returns false when all lengths
// are 0 and the table was left as it was, or the lengths were refused
// (d.failed).
bool build_table(DecoderState& d, int symbol_count, const uint8_t* lengths, int table_bits, uint16_t* table);
// zero_run_index < 0: no zero run.
void read_small_lengths(DecoderState& d, int symbol_count, int count_bits, int zero_run_index);
void read_literal_lengths(DecoderState& d);
uint16_t decode_symbol(DecoderState& d);
uint16_t decode_position(DecoderState& d);

// Decodes `original_size` bytes from the input started by start_input into
// the sink: every full window, then the part-filled last one (d.last_part
// set). While the sink runs, d.original_left and bytes_taken are up to date.
// The window is not cleared: a match reaching back before the entry's first
// byte copies what earlier entries left. The input stays as the decoding
// left it, for bytes_taken and finish_input.
DecodeStatus decode(DecoderState& d, uint32_t original_size, const DecodeSink& sink);

}  // namespace vaveza::detail
