// CRC-32 internals shared with the module: the byte-table path on its own,
// and whether the folding path is in use.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vaveza::detail {

// The register over bytes by slicing-by-8 tables only.
uint32_t crc32_tables(uint32_t reg, const uint8_t* bytes, size_t count);
// True when the processor can fold long runs with carry-less multiplies
// (then crc32_register uses them for runs of 64 bytes and more).
bool crc32_can_fold();
// The register by folding where possible and the tables for the rest;
// `fold` false keeps every byte on the tables.
uint32_t crc32_run(uint32_t reg, const uint8_t* bytes, size_t count, bool fold);

}  // namespace vaveza::detail
