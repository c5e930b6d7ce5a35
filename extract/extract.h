// Extraction and the overwrite policy.
#pragma once

#include <cstdio>

#include "archive/headers.h"
#include "decode/entry_data.h"

extern char partial_file_name[NAME_SIZE];

int extract_entry();
int overwrite_check(const char* target_name);
