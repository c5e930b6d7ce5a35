#include "decode/entry_data.h"
// Stub: to be implemented.
DecryptionState decryption;
int refuse_entry() { return 0; }
int test_entry() { return 0; }
void process_entry_data() {}
void copy_stored() {}
void write_output(const uint8_t*, size_t) {}
void start_decryption(uint8_t) {}
void decrypt_bytes(uint8_t*, size_t) {}
