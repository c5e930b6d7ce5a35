#include "decode/entry_data.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <string_view>

#include "archive/crc32.h"
#include "archive/headers.h"
#include "common/console.h"
#include "common/filesys.h"
#include "common/options.h"
#include "common/run_state.h"
#include "common/texts.h"
#include "decode/decoder.h"
#include "decode/progress.h"
#include "platform/platform.h"
#include "vaveza/vaveza.h"

DecryptionState decryption;
FILE* output_file;

bool refuse_entry() {
    if (entry.garbled && !options.g) {
        msg("File is encrypted, ");
        report_skipped();
        return true;
    }
    if (entry.host_os == HOST_WIN95 && !long_names && !options.j) {
        msg("Requires WIN95 DOS support or -j option, ");
        report_skipped();
        return true;
    }
    return false;
}

void skip_entry_data() { dos_fseek(run.archive, int64_t(entry.compressed_size), SEEK_CUR); }

void report_skipped() {
    msg("Skipped %s\n", sfx::printable_name(entry.name).c_str());
    skip_entry_data();
}

int test_entry() {
    if (refuse_entry()) return 0;
    msg("Testing %s, ", sfx::printable_name(entry.name).c_str());
    output_file = nullptr;
    process_entry_data();
    return 1;
}

static bool has_data(uint16_t file_type) { return file_type != TYPE_DIRECTORY && file_type != TYPE_NO_DATA; }

// The output file's buffer: a window goes out in one or two large writes
// instead of several small ones through the stream's default buffer. Only
// one output file is open at a time.
static char output_buffer[65536];

void process_entry_data() {
    if (options.k) msg("%10ld bytes, ", long(entry.original_size));
    crc_register = 0xFFFFFFFF;
    if (has_data(entry.file_type)) {
        // Nothing has been written to the file yet, so its buffer may change.
        if (output_file) setvbuf(output_file, output_buffer, _IOFBF, sizeof output_buffer);
        start_decryption(entry.garble_modifier);
        progress_total = entry.original_size;
        if (entry.method == 0)
            copy_stored();
        else
            decode_data();
        // What the buffer still holds is written before the verdict, so a
        // full disk is not reported as OK.
        if (output_file && fflush(output_file) != 0) fatal_error("%s", sfx::WRITE_ERROR);
    }
    report_progress(progress_total);
    if (~crc_register == entry.file_crc) {
        msg("OK   \n");
    } else {
        msg("Data error!\n");
        run.error_count++;
    }
}

void copy_stored() {
    report_progress(0);
    uint32_t done = 0;
    uint32_t chunk = entry.compressed_size < uint32_t(WINDOW_SIZE) ? entry.compressed_size : uint32_t(WINDOW_SIZE);
    while (entry.compressed_size != 0) {
        if (fread(decoder.window, 1, chunk, run.archive) != chunk) fatal_error("%s", sfx::READ_ERROR);
        if (entry.garbled) decrypt_bytes(decoder.window, chunk);
        done += chunk;
        report_progress(done);
        entry.compressed_size -= chunk;
        write_output(decoder.window, chunk);
        chunk = entry.compressed_size < uint32_t(WINDOW_SIZE) ? entry.compressed_size : uint32_t(WINDOW_SIZE);
    }
}

void (*const decoder_filter)(uint8_t*, size_t) = decrypt_bytes;
void (*const decoder_sink)(const uint8_t*, size_t) = write_output;

void write_output(const uint8_t* bytes, size_t count) {
    // Every block goes out through a service call, where a pending Ctrl-C is
    // noticed, so a break stops a long entry at once.
    dos_check_break();
    // The CRC covers the bytes as produced, before any change for text output.
    crc32_update(bytes, count);
    if (!output_file) return;
    if (entry.file_type == TYPE_TEXT && entry.host_os != HOST_MSDOS) {
        // Text from other systems may carry 8-bit characters that mean
        // nothing here; only the 7-bit part is kept.
        for (size_t k = 0; k < count; k++)
            if (putc(bytes[k] & 0x7F, output_file) == EOF) fatal_error("%s", sfx::WRITE_ERROR);
    } else if (fwrite(bytes, 1, count, output_file) != count) {
        fatal_error("%s", sfx::WRITE_ERROR);
    }
}

void start_decryption(uint8_t modifier) {
    decryption.key_modifier = modifier;
    decryption.key_position = options.password ? options.password : "";
}

void decrypt_bytes(uint8_t* bytes, size_t count) {
    const char* key = options.password ? options.password : "";
    size_t length = std::strlen(key);
    uint8_t modifier = decryption.key_modifier;
    if (length == 0) {
        // No password: the key is its terminating zero, raised by the modifier.
        for (size_t k = 0; k < count; k++) bytes[k] ^= modifier;
        return;
    }
    // Where the key stands in the password; the first character when the
    // position belongs to no password of this run.
    const char* p = decryption.key_position;
    size_t at = p && std::less_equal<const char*>()(key, p) && std::less<const char*>()(p, key + length) ? size_t(p - key) : 0;
    vaveza::garble(bytes, count, at, std::string_view(key, length), modifier);
    decryption.key_position = key + (at + count) % length;
}
