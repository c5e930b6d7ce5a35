/*
 * Answers the file services with fixed results and touches no disk: lookups find nothing, opens
 * give null, and fs_error stays zero because nothing here sets it.
 */
#include "extract/filesys.h"
// Stub: to be implemented.
uint16_t long_names;
int fs_error;
void detect_long_names() {}
int lfn_call(uint16_t, DosRegisters&) { return 1; }
int lfn_volume_info(const char*) { return 0; }
// The buffer gets the empty text even though the result is 0, so it needs room for one byte
// whatever size is passed.
int lfn_short_name(const char*, char* b, int) { b[0] = 0; return 0; }
int lfn_make_dir(const char*) { return -1; }
int lfn_delete(const char*) { return -1; }
int lfn_attributes(const char*, bool, uint16_t) { return -1; }
int lfn_create(const char*) { return -1; }
int fs_exists(const char*) { return 0; }
int fs_attributes(const char*, bool, uint16_t) { return -1; }
int fs_set_attributes(const char*, uint16_t) { return -1; }
int fs_make_dir(const char*) { return -1; }
void fs_delete(const char*) {}
FILE* fs_open(const char*, const char*) { return nullptr; }
uint32_t fs_file_stamp(const char*) { return 0; }
int fs_set_stamp(const char*, uint32_t) { return -1; }
void fs_fold_name(char*) {}
