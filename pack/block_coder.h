// One block of symbols in the stream: its codes planned from the symbol
// counts, its exact size, and its bits written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pack/bit_sink.h"
#include "pack/symbols.h"

namespace vaveza::pack {

// A literal/length length set as its length-code symbols, each with the run
// count bits of codes 1 and 2.
struct LengthItem {
    uint8_t code;
    uint16_t extra;
};

// How a literal/length length set of two or more used symbols goes out: its
// count, its run-length items and the length code that carries them.
struct LengthCodeSet {
    int n = 0;   // lengths sent (0: not made)
    std::vector<LengthItem> items;
    std::vector<uint8_t> lc_len;
    bool lc_single = false;
};

struct BlockCode {
    std::vector<uint8_t> lit_len, pos_len;
    LengthCodeSet lit_set;   // lit_len's, made with the plan (n 0: lit_len has one symbol or none)
    uint64_t bits = 0;       // the whole block as put_block writes it
    size_t covered = 0;      // bytes of data its symbols stand for
};

// `limits`: how many length limits below the usual one to try.
BlockCode plan_block(const Symbol* syms, size_t count, int limits);
// The same from the block's symbol counts: literal/length symbols, then
// position classes (literal_symbols + position_symbols counts).
BlockCode plan_counted_block(const uint32_t* counts, int limits);
// From such counts: the bytes of data the symbols stand for, and the extra
// bits their positions carry.
size_t counted_bytes(const uint32_t* counts);
uint64_t counted_extra_bits(const uint32_t* counts);

// Bits of `bytes` literals under the even 8-bit code, in as few blocks as
// the symbol count allows.
constexpr uint64_t literal_block_bits(size_t bytes) {
    return (16 + 10 + 9 + 10) * uint64_t((bytes + max_block_symbols - 1) / max_block_symbols) + 8 * uint64_t(bytes);
}

// A block of literals only, each byte its own 8-bit code: for data that does
// not compress, whose few chance matches would cost more than they save.
void put_literal_block(BitSink& s, const uint8_t* bytes, size_t count);

// The block as planned (its lengths are moved out of `plan`).
void put_block(BitSink& s, const Symbol* syms, size_t count, BlockCode& plan);

}  // namespace vaveza::pack
