// File-system layer: plain DOS services and the long-file-name services.
#pragma once

#include <cstdint>
#include <cstdio>

#include "platform/platform.h"

extern uint16_t long_names;
// Error number of the file services: 2 no such file or directory, 13 permission denied.
extern int fs_error;

constexpr bool FS_GET = false;
constexpr bool FS_SET = true;

void detect_long_names();
int lfn_call(uint16_t ax, DosRegisters& r);
int lfn_volume_info(const char* root);
int lfn_short_name(const char* name, char* buffer, int buffer_size);
int lfn_make_dir(const char* name);
int lfn_delete(const char* name);
int lfn_attributes(const char* name, bool set, uint16_t attributes);
int lfn_create(const char* name);

int fs_exists(const char* name);
int fs_attributes(const char* name, bool set, uint16_t attributes);
int fs_set_attributes(const char* name, uint16_t attributes);
int fs_make_dir(const char* name);
void fs_delete(const char* name);
FILE* fs_open(const char* name, const char* mode);
uint32_t fs_file_stamp(const char* name);
int fs_set_stamp(const char* name, uint32_t dos_stamp);
void fs_fold_name(char* name);
