// Program entry and the one run over the archive behind the module.
#include "run/run.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "archive/crc32.h"
#include "archive/headers.h"
#include "archive/selfcheck.h"
#include "archive/stamps.h"
#include "common/console.h"
#include "common/filesys.h"
#include "common/options.h"
#include "common/texts.h"
#include "decode/entry_data.h"
#include "decode/progress.h"
#include "extract/extract.h"
#include "extract/selection.h"
#include "listing/listing.h"
#include "platform/platform.h"

using sfx::printable_name;

namespace {

constexpr int ARCHIVE_BUFFER_SIZE = 2048;
constexpr int INSTALL_DIRECTORY_LENGTH = 497;  // typed characters of the install directory

char archive_buffer[ARCHIVE_BUFFER_SIZE];

// The module's message texts live in its image, which the self-check covers
// with the trailer's CRC; nothing is left to check separately here.

void settle_run_mode() {
    if (options.l) {
        run.run_mode = RunMode::list;
    } else if (options.v) {
        run.run_mode = RunMode::list;
        run.verbose = true;
    } else if (options.t) {
        run.run_mode = RunMode::test;
    } else {
        run.run_mode = RunMode::extract;
    }
}

void build_file_argument_list() {
    if (options.raw_file_count == 0) {
        options.raw_file_arguments[0] = "*.*";
        options.raw_file_count = 1;
    }
    fs_fold_name(options.target_directory);
    for (int i = 0; i < options.raw_file_count; ++i) {
        std::string copy = options.raw_file_arguments[i];
        fs_fold_name(copy.data());
        add_file_argument(copy.c_str());
    }
}

void ask_install_directory() {
    bool keep = false;
    if (options.target_directory[0]) {
        msg("\nOK to install to directory %s ? ", printable_name(options.target_directory).c_str());
        keep = ask_yes_no_quit();
    }
    if (keep) return;
    msg("\nEnter the install directory (blank = current): ");
    line_input(options.target_directory, INSTALL_DIRECTORY_LENGTH + 1);
    trim(options.target_directory);
    size_t length = strlen(options.target_directory);
    if (length == 0) return;  // the current directory
    if (options.target_directory[length - 1] != '\\') {
        options.target_directory[length] = '\\';
        options.target_directory[length + 1] = 0;
    }
    // Folded like a target given on the command line, with or without the
    // backslash typed.
    fs_fold_name(options.target_directory);
}

// The display program's start call, before anything else is known.
void display_start_call() {
    run.run_mode = RunMode::display_start;
    strcpy(entry.name, "+");
    entry.compressed_size = 0;
    progress_total = 0;
    report_progress(0);
}

// The end call carries the name and sizes the last entry left.
void display_end_call() {
    run.run_mode = RunMode::display_end;
    report_progress(0);
}

// Opens the own program file, has the module checked and leaves the stream
// at the archive's main header, read.
void open_archive() {
    run.archive = fs_open(run.own_program_path, "rb");
    if (!run.archive) fatal_error("Can't open %s", run.own_program_path);
    setvbuf(run.archive, archive_buffer, _IOFBF, sizeof archive_buffer);
    self_check();
    if (read_basic_header(true) == 0) fatal_error("%s", sfx::BAD_HEADER);
}

// The comment's options line stands in for an empty command line; gives the
// comment text to show.
const char* settle_comment_options() {
    if (options.arguments_given) return entry.comment;
    return apply_comment_options(entry.comment);
}

// Quiet output (* with y) and long names (j) take effect before anything of
// the run is shown.
void settle_output() {
    if (options.star && !options.y) options.star = false;
    if (options.star) dos_freopen_stdout("NUL");
    if (!options.j) long_names = 0;
}

void show_archive_heading(const char* comment) {
    sfx::show_heading();
    run.banner_shown = true;
    char date[32];
    format_stamp(date, entry.stamps);
    msg("Archive date      : %s\n", date);
    sfx::show_comment(comment, options.a);
}

void ask_run_questions() {
    if (run.run_mode == RunMode::extract && !options.y && !options.w) {
        msg("\nContinue extraction? ");
        if (!ask_yes_no_quit()) dos_exit(1);
    }
    if (options.b) ask_install_directory();
}

void check_envelope() {
    if (!archive_info.envelope_present || options.s) return;
    if (envelope_damaged(run.archive, archive_info.envelope_position, run.envelope_text, ENVELOPE_TEXT_SIZE)) {
        delay_seconds(5);
        fatal_error("\n*** Damaged QOV-SECURED archive!");
    }
}

void process_entries() {
    while (read_basic_header(false) == 1) {
        bool selected = match_file_arguments() != 0;
        if (!selected) {
            skip_entry_data();
            continue;
        }
        switch (run.run_mode) {
        case RunMode::extract:
            if (extract_entry()) ++run.entry_count;
            // A file that could not be opened for writing is someone else's; keep it.
            partial_file_name[0] = 0;
            break;
        case RunMode::list:
            list_entry();
            ++run.entry_count;
            skip_entry_data();
            break;
        case RunMode::test:
            if (test_entry() == 1) ++run.entry_count;
            break;
        default:
            skip_entry_data();
            break;
        }
    }
}


int change_directory(const char* path) {
    DosRegisters r;
    r.ax = 0x3B00;
    r.ds = const_cast<char*>(path);
    r.dx = 0;
    dos_int21(r);
    return r.carry ? -1 : 0;
}

// The current directory of the current drive, drive-qualified; false when
// DOS cannot tell it.
bool current_directory(char* buffer, size_t size) {
    DosRegisters drive;
    drive.ax = 0x1900;
    dos_int21(drive);
    char path[DOS_NAME_BUFFER_SIZE];
    DosRegisters r;
    r.ax = 0x4700;
    r.dx = 0;
    r.ds = path;
    r.si = 0;
    dos_int21(r);
    if (r.carry) return false;
    // A cut name would bring back some other directory.
    int length = snprintf(buffer, size, "%c:\\%s", 'A' + (drive.ax & 0xFF), path);
    return length >= 0 && size_t(length) < size;
}

void run_closing_command() {
    // The command comes from the command line or from the archive comment; the
    // question must show what will really run.
    std::string shown = printable_name(options.command);
    if (run.envelope_verified) {
        msg("\nExecuting the command \"%s\".\n", shown.c_str());
        delay_seconds(2);
    } else {
        msg("\nOK to execute the command \"%s\"? ", shown.c_str());
        if (!ask_yes_no_quit()) dos_exit(0);
    }
    run_command(options.command);
}

}  // namespace

void sfx::print_totals() {
    if (run.run_mode == RunMode::list && run.entry_count != 0) {
        unsigned ratio = sfx::totals_ratio();
        msg("------------ ---------- ---------- -----\n");
        // Unsigned 64-bit sums: a signed 32-bit conversion would turn them
        // negative from 2 GiB on, a 32-bit sum wrap at 4 GiB.
        msg(" %5d files %10llu %10llu %u.%03u\n", int(run.entry_count), (unsigned long long)total_original,
            (unsigned long long)total_compressed, ratio / 1000, ratio % 1000);
    } else {
        msg(" %5d file(s)\n", int(run.entry_count));
    }
}

bool envelope_damaged(FILE*, uint32_t, char*, int) { return false; }

void run_command(const char* command) {
    const char* target = options.target_directory;
    size_t length = strlen(target);
    bool change = length >= 4 && target[1] == ':' && (target[length - 1] == '\\' || target[length - 1] == '/');
    dos_flush_stdout();
    if (!change) {
        dos_run_command(command);
        return;
    }
    char previous[DOS_NAME_BUFFER_SIZE + 4];
    bool remembered = current_directory(previous, sizeof previous);
    std::string directory(target, length - 1);
    // Running the command somewhere other than where the user agreed to is
    // worse than not running it.
    if (change_directory(directory.c_str()) != 0) fatal_error("Can't change to directory %s", printable_name(directory.c_str()).c_str());
    dos_run_command(command);
    if (remembered) change_directory(previous);
}

void exit_cleanup() {
    if (output_file) {
        fclose(output_file);
        output_file = nullptr;
    }
    if (partial_file_name[0]) {
        fs_delete(partial_file_name);
        partial_file_name[0] = 0;
    }
    if (options.star) dos_freopen_stdout("CON");
}

void break_handler() {
    dos_restore_break_default();
    msg("\nBreak signaled!\n");
    dos_exit(1);
}

void run_archive() {
    if (options.d) display_start_call();
    open_archive();
    const char* comment = settle_comment_options();
    settle_output();
    show_archive_heading(comment);
    settle_run_mode();
    if (options.g && options.password[0] == 0) fatal_error("Password missing");
    build_file_argument_list();
    ask_run_questions();
    check_envelope();
    process_entries();
    sfx::print_totals();
    fclose(run.archive);
    run.archive = nullptr;
    if (options.d) display_end_call();
}

int vaveza_main(int argc, char** argv) {
    machine_start();
    crc32_make_table();
    detect_long_names();
    partial_file_name[0] = 0;
    options.target_directory[0] = 0;
    options.password = "";
    options.command = "";
    find_own_program_path(run.own_program_path);
    const char* last_backslash = strrchr(run.own_program_path, '\\');
    run.program_name = last_backslash ? last_backslash + 1 : run.own_program_path;
    dos_atexit(exit_cleanup);
    dos_set_break_handler(break_handler);

    options.switch_prefix = 0;
    for (int i = 1; i < argc; ++i) classify_argument(argv[i]);
    if (argc > 1) options.arguments_given = true;

    if (options.help) {
        show_banner();
        print_usage();
        dos_exit(0);
    }

    run_archive();

    if (run.error_count != 0) fatal_error("Found %5d error(s)!", int(run.error_count));
    if (options.bang && options.command[0]) run_closing_command();
    dos_exit(0);
}
