// File-system layer: plain DOS services and the long-file-name services.
#pragma once

#include <cstdint>
#include <cstdio>

#include "platform/platform.h"

// 1 while the long-name services serve every name (DOS 7 or later with
// support, and the j switch); fixed before the first entry.
extern uint16_t long_names;
// Error number of the file services, set by every failed service call:
// 2 no such file or directory (DOS 2, 3, 15, 18), 13 permission denied (5, 16).
extern int fs_error;

// The direction of fs_attributes and lfn_attributes.
namespace sfx {
constexpr bool FS_GET = false;
constexpr bool FS_SET = true;
}  // namespace sfx

void detect_long_names();
// One long-name service call with the carry preset; non-zero on failure.
int lfn_call(uint16_t ax, DosRegisters& r);
// Whether the volume of the root offers the long-name services.
bool lfn_volume_info(const char* root);
int lfn_short_name(const char* name, char* buffer, int buffer_size);
int lfn_make_dir(const char* name);
int lfn_delete(const char* name);
int lfn_attributes(const char* name, bool set, uint16_t attributes);
// The long-name create, write access; `action` as DX: LFN_CREATE_OR_TRUNCATE
// (0x12), or LFN_CREATE_NEW (0x10: fails with "file exists" when present).
constexpr uint16_t LFN_CREATE_NEW = 0x10;
constexpr uint16_t LFN_CREATE_OR_TRUNCATE = 0x12;
int lfn_create(const char* name, uint16_t action);
int lfn_rename(const char* old_name, const char* new_name);

// Names are DOS names, relative to the current directory; nothing is
// printed. Whether a file or directory of that name is there:
bool fs_exists(const char* name);
// The rest give 0 for success and -1 (or a DOS error code) for failure.
int fs_attributes(const char* name, bool set, uint16_t attributes);
int fs_set_attributes(const char* name, uint16_t attributes);
int fs_make_dir(const char* name);
void fs_delete(const char* name);
// Renames a file (56h, or 7156h under long names); a plain file already under
// the new name is replaced in one step. 0, or -1 on failure.
int fs_rename(const char* old_name, const char* new_name);
// Under long names a missing name opened for writing is made by the
// long-name create first; the stream is then opened by the short alias.
FILE* fs_open(const char* name, const char* mode);
// The DOS stamp (date in the high word), or 0 when the file cannot be opened.
uint32_t fs_file_stamp(const char* name);
int fs_set_stamp(const char* name, uint32_t dos_stamp);
// Upper-cases a to z in place, unless long names are in use.
void fs_fold_name(char* name);
