// Shared set-up of the fuzz targets: a fatal end of the module returns here
// as a DosExitTrap instead of ending the process, the process-wide records
// start fresh for every input, and the module's output goes to /dev/null.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archive/headers.h"
#include "common/options.h"
#include "platform/platform.h"
#include "run/run.h"

inline void fuzz_start_input() {
    static bool once = [] {
        if (!freopen("/dev/null", "w", stdout)) abort();
        return true;
    }();
    (void)once;
    machine.trap_exit = true;
    machine.fake_ticks = true;  // the waits of the module pass at once
    for (int i = 0; i < file_argument_count; ++i) {
        free(file_arguments[i]);
        file_arguments[i] = nullptr;
    }
    file_argument_count = 0;
    options = Options{};
    options.password = "";
    options.command = "";
    entry = EntryHeader{};
    archive_info = ArchiveInfo{};
    FILE* keep = run.archive;
    run = RunState{};
    if (keep) fclose(keep);
}

// A read-only stream over the fuzz input; fmemopen refuses an empty buffer,
// so an empty input reads from an empty file instead.
inline FILE* fuzz_stream(const uint8_t* data, size_t size) {
    if (size == 0) return fopen("/dev/null", "rb");
    return fmemopen(const_cast<uint8_t*>(data), size, "rb");
}
