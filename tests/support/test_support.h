// Shared helpers of the tests: scratch folders, files, and running the
// built module and packer as child processes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pack/writer.h"
#include "platform/platform.h"

struct ChildResult {
    std::string out;     // standard output, byte for byte
    std::string err;     // standard error (the module writes none)
    int status = -1;     // exit status, or -1 when ended by a signal
    int signal = 0;      // the signal that ended it, or 0
};

struct ChildOptions {
    std::vector<std::string> args;  // after the program itself
    std::string input;              // standard input
    bool close_input = false;       // no standard input at all (/dev/null when false and input empty)
    std::string tz = "UTC";         // empty: the zone of the test itself (Windows)
    std::string cwd;                // empty: the current directory
    int timeout_seconds = 60;
    // Sends interrupt_signal once this holds for the output so far and the
    // child's process id; asked as output comes and every few milliseconds.
    // A child that never gets there ends at the timeout. POSIX hosts only.
    std::function<bool(const ChildResult& so_far, int pid)> interrupt_when = nullptr;
    int interrupt_signal = 2;
};

// Whether process pid holds a regular file below folder open for writing,
// with at least that many bytes in it already: the point where a break finds
// work half done. Linux only (it reads /proc).
bool writes_below(int pid, const std::string& folder, uint64_t at_least = 1);

// A fresh empty folder below the test's scratch root, removed at exit.
std::string scratch_dir(const std::string& hint = "t");
void write_file(const std::string& path, const Bytes& data);
void write_file(const std::string& path, const std::string& text);
Bytes read_file(const std::string& path);
std::string read_text(const std::string& path);
bool file_exists(const std::string& path);
// A path named in UTF-8, on Windows too (where a narrow path is read in
// the ANSI code page).
std::filesystem::path utf8_path(const std::string& utf8);
Bytes bytes_of(const std::string& s);

// The built module's bytes.
const Bytes& module_bytes();
// Writes module + trailer + archive as an executable file and returns its path.
std::string make_sfx(const std::string& path, const Bytes& archive, const SfxOptions& o = {});
// A main header with sensible defaults (host MS-DOS, type 2).
PackHeader main_header(const std::string& comment = "");

ChildResult run_child(const std::string& program, const ChildOptions& o);
ChildResult run_sfx(const std::string& sfx_path, const ChildOptions& o);
ChildResult run_pack(const std::vector<std::string>& args, const std::string& cwd = "");

// The banner block the module prints first (three lines), for a program name.
std::string banner_text(const std::string& program_name);
// The DOS form of a host path (C:\...).
std::string dos_form(const std::string& host_path);

// Sends what this process writes to its standard output, through the stream
// or the descriptor, to a scratch file from construction until text().
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;
    // Ends the capture; what was written meanwhile.
    std::string text();

private:
    FILE* file_ = nullptr;
    int saved_ = -1;
};

// What a piece of the module printed, and the status of a fatal end it took
// (-1 when it returned normally).
struct Trapped {
    std::string out;
    int status = -1;
};

template <typename F>
Trapped trapped(F body) {
    machine.trap_exit = true;
    Trapped t;
    StdoutCapture capture;
    try {
        body();
    } catch (const DosExitTrap& e) {
        t.status = e.status;
    }
    t.out = capture.text();
    return t;
}
