#include "decode/decoder.h"

#include <cstring>

#include "archive/headers.h"
#include "common/console.h"
#include "common/run_state.h"
#include "decode/progress.h"
#include "platform/platform.h"

DecoderState decoder;

namespace {

// Where the entry's data began in the archive stream (-1 when unknown), its
// compressed size then, and how many bytes the decoder has asked for.
int64_t stream_start;
uint32_t start_size;
uint32_t bytes_read;
bool input_finished;

// The archive stream as the decoder's source: the end of the file reads as
// 0xFF, and a garbled entry's bytes are unscrambled as they are taken.
size_t read_entry_data(void*, uint8_t* buffer, size_t n) {
    size_t got = run.archive ? fread(buffer, 1, n, run.archive) : 0;
    if (got < n) std::memset(buffer + got, 0xFF, n - got);
    if (entry.garbled) decoder_filter(buffer, n);
    bytes_read += uint32_t(n);
    return got;
}
const vaveza::detail::DecodeSource entry_data_source = {read_entry_data, nullptr};

// What a reader of compressed_size sees while the data is taken.
void show_bytes_left() { entry.compressed_size = start_size - vaveza::detail::bytes_taken(decoder); }

// Every full window: progress, then out to the writer. The last part-filled
// one goes out without a report, once the input is finished.
bool take_window(void*, const uint8_t* bytes, size_t count) {
    if (decoder.last_part) {
        finish_bit_input();
    } else {
        show_bytes_left();
        report_progress(entry.original_size - uint32_t(decoder.original_left));
    }
    decoder_sink(bytes, count);
    return true;
}
const vaveza::detail::DecodeSink window_sink = {take_window, nullptr};

void check_tables() {
    if (decoder.failed) table_error();
}

}  // namespace

void table_error() {
    if (entry.garbled) {
        delay_seconds(5);
        fatal_error("Bad file data or bad password");
    }
    fatal_error("Bad file data");
}

void start_bit_input() {
    stream_start = run.archive ? dos_ftell(run.archive) : -1;
    start_size = entry.compressed_size;
    bytes_read = 0;
    input_finished = false;
    vaveza::detail::start_input(decoder, entry.compressed_size, &entry_data_source);
    show_bytes_left();
}

void finish_bit_input() {
    vaveza::detail::finish_input(decoder);
    uint32_t taken = start_size - decoder.input.start_size;
    if (bytes_read != taken && run.archive) {
        if (stream_start >= 0)
            dos_fseek(run.archive, stream_start + int64_t(taken), SEEK_SET);
        else
            dos_fseek(run.archive, int64_t(taken) - int64_t(bytes_read), SEEK_CUR);  // may be forward
    }
    start_size = decoder.input.start_size;
    bytes_read = 0;
    input_finished = true;
    entry.compressed_size = decoder.input.left;
}

void skip_bits(int n) { vaveza::detail::skip_bits(decoder, n); }

uint16_t read_bits(int n) { return vaveza::detail::read_bits(decoder, n); }

bool build_table(int symbol_count, const uint8_t* lengths, int table_bits, uint16_t* table) {
    bool built = vaveza::detail::build_table(decoder, symbol_count, lengths, table_bits, table);
    check_tables();
    return built;
}

void read_small_lengths(int symbol_count, int count_bits, int zero_run_index) {
    vaveza::detail::read_small_lengths(decoder, symbol_count, count_bits, zero_run_index);
    check_tables();
}

void read_literal_lengths() {
    vaveza::detail::read_literal_lengths(decoder);
    check_tables();
}

uint16_t decode_symbol() {
    uint16_t s = vaveza::detail::decode_symbol(decoder);
    check_tables();
    return s;
}

uint16_t decode_position() {
    uint16_t p = vaveza::detail::decode_position(decoder);
    check_tables();
    return p;
}

void decode_data() {
    start_bit_input();
    report_progress(0);
    if (vaveza::detail::decode(decoder, entry.original_size, window_sink) != vaveza::detail::DecodeStatus::ok)
        table_error();  // the sink never stops it
    if (!input_finished) finish_bit_input();
}
