// One entry's data: refusal, stored copy or decoder, unscrambling, output
// with CRC, and the verdict. Built on the decoder (decode/decoder.h), whose
// window it borrows for the stored copy; the decoder reaches back here only
// through the filter and sink pointers it declares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct DecryptionState {
    const char* key_position;
    uint8_t key_modifier;
};
extern DecryptionState decryption;

// Where the entry's data goes; null while testing.
extern FILE* output_file;

bool refuse_entry();
int test_entry();
void process_entry_data();
void copy_stored();
void write_output(const uint8_t* bytes, size_t count);
void start_decryption(uint8_t modifier);
void decrypt_bytes(uint8_t* bytes, size_t count);
// Past the entry's data in the archive, unread.
void skip_entry_data();
void report_skipped();
