// The decoder and the stored copy over arbitrary entry data, plain and
// scrambled, through the test command's path.
#include "decode/decoder.h"
#include "decode/entry_data.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_start_input();
    if (size < 4) return 0;
    // Four bytes of set-up: method and flags, then the original size (up to
    // 256 KiB so that one input stays quick); the top six bits of the last
    // pick the decoder's read size, so that small inputs also run over
    // refills of its buffer (0: the normal size).
    uint8_t control = data[0];
    uint32_t original = (uint32_t(data[1]) | uint32_t(data[2]) << 8 | uint32_t(data[3] & 0x03) << 16);
    decoder.input_chunk = data[3] >> 2 ? uint32_t(data[3] >> 2) : INPUT_CHUNK;
    data += 4;
    size -= 4;
    run.archive = fuzz_stream(data, size);
    if (!run.archive) return 0;
    run.run_mode = RunMode::test;
    options.i = true;
    options.y = true;
    entry.method = (control & 3) == 0 ? 0 : 1;
    entry.host_os = HOST_MSDOS;
    entry.file_type = TYPE_BINARY;
    entry.garbled = (control & 4) != 0;
    entry.flags = entry.garbled ? FLAG_GARBLED : 0;
    entry.garble_modifier = uint8_t(control >> 3);
    if (entry.garbled) {
        options.g = true;
        options.password = "secret";
    }
    // Some inputs claim more data than there is, as a truncated file does.
    entry.compressed_size = uint32_t(size) + ((control & 0x80) ? 17 : 0);
    entry.original_size = original;
    strcpy(entry.name, "FUZZ.BIN");
    entry.base_name = entry.name;
    try {
        test_entry();
    } catch (const DosExitTrap&) {
    }
    return 0;
}
