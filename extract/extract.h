// Extraction and the overwrite policy.
#pragma once

#include <cstdio>

#include "archive/headers.h"
#include "decode/entry_data.h"

extern char partial_file_name[NAME_SIZE];

// Extracts the current entry; true when it was extracted (its data
// processed, whatever the CRC verdict). It takes or skips the data itself.
bool extract_entry();

enum class TargetDecision { write, skip };
// Whether the entry may be written to the target name, by the switches, the
// stamps and the user's answer. A skip has printed its reason; the caller
// reports it. Missing directories of a target to be written are made here.
TargetDecision overwrite_check(const char* target_name);
