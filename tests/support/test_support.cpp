/*
 * Gives the tests scratch folders, file helpers, child processes, capture of standard output and
 * fresh global state. Folders are made on demand below one root for the process, which an exit
 * handler removes. A listener registered before main saves the module's records at program start
 * and writes them back before the second and later tests. run_child carries run_sfx and run_pack:
 * on Windows the child's streams are files read after its end, elsewhere pipes served by one poll
 * loop.
 */
#include "support/test_support.h"

#include "archive/crc32.h"
#include "archive/headers.h"
#include "common/filesys.h"
#include "common/options.h"
#include "common/run_state.h"
#include "decode/decoder.h"
#include "decode/entry_data.h"
#include "decode/progress.h"
#include "extract/extract.h"
#include "listing/listing.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include "win32/wide.h"
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <type_traits>

namespace fs = std::filesystem;

namespace {

// The static's initialiser runs once, at the first call, so a process that asks for no scratch
// folder makes none.
std::string scratch_root() {
    static std::string root = [] {
#ifdef _WIN32
        LARGE_INTEGER now;
        QueryPerformanceCounter(&now);
        fs::path base = fs::temp_directory_path() /
                        ("vaveza-test-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(now.QuadPart));
        fs::create_directories(base);
        std::string r = base.generic_string();
#else
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
        char templ[] = "/tmp/vaveza-test-XXXXXX";
        const char* made = mkdtemp(templ);
        if (!made) throw std::runtime_error("mkdtemp failed");
        std::string r = made;
#endif
        // The handler cannot capture, since atexit takes a plain function, so it reads this
        // static. keep is built before the handler is registered and is therefore destroyed after
        // the handler has run.
        static std::string keep = r;
        atexit([] {
            // Errors go to ec and are dropped: an exception leaving an exit handler would end the
            // process through std::terminate.
            std::error_code ec;
            // Read-only files and folders are made writable so they can go.
            for (auto it = fs::recursive_directory_iterator(keep, ec); it != fs::recursive_directory_iterator(); it.increment(ec))
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
            fs::remove_all(keep, ec);
        });
        return r;
    }();
    return root;
}

// Every test starts from the module's records as the program starts, as it
// would in a process of its own (ctest runs one test a process; a whole test
// program or a shuffled run must give the same verdicts): the records and the
// working directory are kept before the first test and put back before each.
class FreshRecords : public testing::EmptyTestEventListener {
    // The address, size and starting bytes of one global record. Copies of a Kept refer to the
    // same global, so the vector may move them freely.
    struct Kept {
        void* record;
        size_t size;
        std::vector<unsigned char> value;  // empty: all zero (the DOS memory, 1 MiB, is)
        template <typename T>
        explicit Kept(T& r) : record(&r), size(sizeof r) {
            // Saving and restoring copy raw bytes, which would break a type that owns memory, such
            // as std::string.
            static_assert(std::is_trivially_copyable_v<T>);
            const unsigned char* p = reinterpret_cast<const unsigned char*>(&r);
            // A block is all zero when its first byte is zero and each byte equals the next, which
            // comparing it with itself shifted by one tests: 00 00 05 fails at the second pair.
            if (p[0] != 0 || memcmp(p, p + 1, size - 1) != 0) value.assign(p, p + size);
        }
        void restore() const {
            if (value.empty())
                memset(record, 0, size);
            else
                memcpy(record, value.data(), size);
        }
    };
    std::vector<Kept> kept_;
    fs::path cwd_;
    bool first_ = true;  // nothing to put back yet (ctest runs only this one)

    // A global that tests change has to be listed here, or its value carries over into the next
    // test.
    void OnTestProgramStart(const testing::UnitTest&) override {
        // Those of the layers this test program links.
        kept_ = {Kept(machine), Kept(dos_low_memory)};
#ifdef VAVEZA_TEST_COMMON_RECORDS
        for (Kept k : {Kept(run), Kept(options), Kept(file_arguments), Kept(file_argument_count), Kept(long_names),
                       Kept(fs_error)})
            kept_.push_back(k);
#endif
#ifdef VAVEZA_TEST_ARCHIVE_RECORDS
        for (Kept k : {Kept(crc_register), Kept(crc32_folding), Kept(entry), Kept(archive_info)}) kept_.push_back(k);
#endif
#ifdef VAVEZA_TEST_DECODE_RECORDS
        for (Kept k : {Kept(decoder), Kept(decryption), Kept(output_file), Kept(progress_total)}) kept_.push_back(k);
#endif
#ifdef VAVEZA_TEST_EXTRACT_RECORDS
        kept_.push_back(Kept(partial_file_name));
#endif
#ifdef VAVEZA_TEST_LISTING_RECORDS
        kept_.push_back(Kept(total_original));
        kept_.push_back(Kept(total_compressed));
#endif
        cwd_ = fs::current_path();
    }
    // gtest calls this before it builds the test's fixture, so SetUp works on restored records. It
    // also undoes the machine.trap_exit that trapped() leaves set. What SetUpTestSuite stores in a
    // record is overwritten here, except before the program's first test.
    void OnTestStart(const testing::TestInfo&) override {
        if (first_) {
            first_ = false;
            return;
        }
        for (const Kept& k : kept_) k.restore();
        std::error_code ec;
        fs::current_path(cwd_, ec);
    }
};

// Initialising this constant appends the listener early enough for it to get OnTestProgramStart.
// gtest owns the object from then on.
const bool fresh_records = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new FreshRecords);
    return true;
}();

}  // namespace

// One counter serves all hints: scratch_dir("a") and then scratch_dir("b") give folders a1 and b2.
std::string scratch_dir(const std::string& hint) {
    static int counter = 0;
    std::string d = scratch_root() + "/" + hint + std::to_string(++counter);
    fs::create_directories(d);
    return d;
}

#ifdef _WIN32
// Removed when closed ('D').
FILE* vaveza_test_tmpfile() { return fopen((scratch_dir("tmp") + "/file").c_str(), "w+bD"); }
#endif

// Replaces what the file held. The folder must exist already, or the open fails and this throws.
void write_file(const std::string& path, const Bytes& data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot write " + path);
    f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

void write_file(const std::string& path, const std::string& text) { write_file(path, bytes_of(text)); }

Bytes read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + path);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::string read_text(const std::string& path) {
    Bytes b = read_file(path);
    return std::string(b.begin(), b.end());
}

std::filesystem::path utf8_path(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// Looks at a symbolic link itself, not at its target, so a dangling link counts as existing.
bool file_exists(const std::string& path) {
#ifdef _WIN32
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
#else
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
#endif
}

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Read at the first call and kept, so later archives cost no further read of the module.
const Bytes& module_bytes() {
    static Bytes m = read_file(VAVEZA_MODULE_PATH);
    return m;
}

std::string make_sfx(const std::string& path, const Bytes& archive, const SfxOptions& o) {
    write_file(path, write_sfx(module_bytes(), archive, o));
#ifndef _WIN32
    // A file made by ofstream has no execute permission, and posix_spawn would refuse to start it.
    chmod(path.c_str(), 0755);
#endif
    return path;
}

PackHeader main_header(const std::string& comment) {
    PackHeader h;
    h.file_type = 2;
    h.name = "TEST.QOV";
    h.comment = comment;
    h.stamp = 0x5A6B3C2D;
    return h;
}

#ifdef _WIN32
namespace {

using vaveza::win32::append_quoted;
using vaveza::win32::wide;

// The TRUE marks the handle as inheritable; without it the child could not use the file as a
// standard stream.
HANDLE inheritable_file(const std::string& path, DWORD access, DWORD disposition) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    return CreateFileW(wide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, disposition,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

// Standard input, output and error go through files: the child's whole
// output is read after it ends. Breaks cannot be sent to a child here.
ChildResult run_child(const std::string& program, const ChildOptions& o) {
    std::string dir = scratch_dir("child");
    write_file(dir + "/in", o.input);
    HANDLE in = o.close_input ? nullptr : inheritable_file(dir + "/in", GENERIC_READ, OPEN_EXISTING);
    HANDLE out = inheritable_file(dir + "/out", GENERIC_WRITE, CREATE_ALWAYS);
    HANDLE err = inheritable_file(dir + "/err", GENERIC_WRITE, CREATE_ALWAYS);
    STARTUPINFOW si;
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = out;
    si.hStdError = err;
    std::wstring line;
    append_quoted(line, wide(program));
    for (const auto& a : o.args) {
        line += L' ';
        append_quoted(line, wide(a));
    }
    // The child's environment: ours with TZ as asked.
    std::wstring env;
    wchar_t* block = GetEnvironmentStringsW();
    // The block is a run of zero-terminated strings closed by an empty one. Our own TZ is left out
    // when o.tz gives another.
    for (const wchar_t* p = block; *p; p += wcslen(p) + 1)
        if (o.tz.empty() || _wcsnicmp(p, L"TZ=", 3) != 0) env.append(p).push_back(L'\0');
    FreeEnvironmentStringsW(block);
    if (!o.tz.empty()) env.append(L"TZ=" + wide(o.tz)).push_back(L'\0');
    env.push_back(L'\0');
    std::wstring cwd = wide(o.cwd);
    PROCESS_INFORMATION pi;
    BOOL started = FALSE;
    DWORD error = 0;
    // Under heavy parallel load wine now and then fails one start of many
    // (the sweep runs hundreds); a failed start is tried again a few times,
    // and the error is kept for the test's message.
    for (int attempt = 0; attempt < 5 && !started; attempt++) {
        // The waits grow: 100, 200, 300 and 400 ms before the second to fifth attempts, one second
        // in all.
        if (attempt) Sleep(100 * attempt);
        // Handle inheritance must be on for the three files to reach the child. CreateProcessW may
        // write into the command line, so it gets the string's own buffer.
        started = CreateProcessW(wide(program).c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                                 env.data(), cwd.empty() ? nullptr : cwd.c_str(), &si, &pi);
        if (!started) error = GetLastError();
    }
    if (in) CloseHandle(in);
    CloseHandle(out);
    CloseHandle(err);
    ChildResult r;
    if (!started) {
        r.err = "CreateProcessW failed with error " + std::to_string(error);
        return r;
    }
    CloseHandle(pi.hThread);
    if (WaitForSingleObject(pi.hProcess, DWORD(o.timeout_seconds) * 1000) != WAIT_OBJECT_0) {
        // TerminateProcess does not wait for the end, so the second wait makes sure the child is
        // gone before its exit code and files are read.
        TerminateProcess(pi.hProcess, 255);
        WaitForSingleObject(pi.hProcess, INFINITE);
    }
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    r.status = int(code);
    r.out = read_text(dir + "/out");
    r.err = read_text(dir + "/err");
    return r;
}
#else
// Started with posix_spawn, which copies nothing of this process: the sweeps
// start thousands of children, and a fork would copy the test's memory map
// for each only to throw it away at the exec.
ChildResult run_child(const std::string& program, const ChildOptions& o) {
    // Index 0 of a pipe is its reading end and 1 its writing end: the child gets in_pipe[0],
    // out_pipe[1] and err_pipe[1], this process keeps the other three.
    int in_pipe[2], out_pipe[2], err_pipe[2];
    // Close-on-exec: the child keeps only the ends moved to 0, 1 and 2.
    if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (o.close_input)
        posix_spawn_file_actions_addclose(&actions, 0);
    else
        posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    if (!o.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, o.cwd.c_str());
    // A child gets SIGPIPE's default action whatever this process does with it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    // Our environment with TZ as asked.
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e)
        if (strncmp(*e, "TZ=", 3) != 0) env_strings.push_back(*e);
    env_strings.push_back("TZ=" + o.tz);
    // The pointers are collected once env_strings is complete: adding a string could move the
    // others and leave earlier pointers dangling.
    std::vector<char*> envp;
    for (std::string& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : o.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // The error is the return value, not errno.
    int spawn_error = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawn_error) {
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
        ChildResult failed;
        // As a shell says it: 127 for a program that cannot be found or run.
        failed.status = 127;
        failed.err = "cannot start " + program + ": " + strerror(spawn_error);
        return failed;
    }
    // The child has its own copies. If a writing end of the output pipes stayed open here, read
    // would never report the end and the loop below would not finish.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    // Writing to a child that has closed its input would otherwise end the test by SIGPIPE; now
    // the write fails with EPIPE. The setting stays for the whole process.
    signal(SIGPIPE, SIG_IGN);

    ChildResult r;
    size_t written = 0;
    int in_fd = in_pipe[1];
    // With nothing to send, closing the pipe at once lets the child read end of file.
    if (o.input.empty()) {
        close(in_fd);
        in_fd = -1;
    } else {
        // A blocking write could wait for the child to read while the child waits for its full
        // output pipe to be emptied, and neither would go on.
        fcntl(in_fd, F_SETFL, O_NONBLOCK);
    }
    auto start = std::chrono::steady_clock::now();
    bool interrupted = false, killed = false;
    int open_outputs = 2;
    int out_fd = out_pipe[0], err_fd = err_pipe[0];
    while (open_outputs > 0) {
        struct pollfd p[3];
        int n = 0;
        // poll skips a negative descriptor, so a closed output keeps its slot: 0 is output, 1 is
        // error and 2, when present, is input.
        p[n++] = {out_fd, POLLIN, 0};
        p[n++] = {err_fd, POLLIN, 0};
        if (in_fd >= 0) p[n++] = {in_fd, POLLOUT, 0};
        // Returns after 20 ms even if the child is silent, so that interrupt_when and the timeout
        // are still checked.
        poll(p, nfds_t(n), 20);
        char buf[65536];
        for (int i = 0; i < 2; ++i) {
            // Once the child's end is closed and the pipe is empty, poll can report POLLHUP
            // without POLLIN; the read then gives 0 and the output is closed.
            if (p[i].fd >= 0 && (p[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                ssize_t got = read(p[i].fd, buf, sizeof buf);
                if (got > 0) {
                    (i == 0 ? r.out : r.err).append(buf, size_t(got));
                } else if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
                    close(p[i].fd);
                    (i == 0 ? out_fd : err_fd) = -1;
                    --open_outputs;
                }
            }
        }
        if (in_fd >= 0 && (p[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            // May take just part of the input: of 100000 bytes, a pipe with room for 65536 leaves
            // 34464 for later passes.
            ssize_t put = write(in_fd, o.input.data() + written, o.input.size() - written);
            if (put > 0) written += size_t(put);
            // The child no longer reads, as after EPIPE: the rest counts as written, so the pipe
            // is closed below.
            if (put < 0 && errno != EAGAIN) written = o.input.size();
            if (written >= o.input.size()) {
                close(in_fd);
                in_fd = -1;
            }
        }
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        if (!interrupted && o.interrupt_when && o.interrupt_when(r, int(pid))) {
            kill(pid, o.interrupt_signal);
            interrupted = true;
        }
        // The loop goes on after the kill to collect what was already written. A child ended this
        // way has signal SIGKILL and status -1.
        if (!killed && ms > o.timeout_seconds * 1000L) {
            kill(pid, SIGKILL);
            killed = true;
        }
    }
    if (in_fd >= 0) close(in_fd);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) {
        r.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        r.signal = WTERMSIG(status);
    }
    return r;
}

bool writes_below(int pid, const std::string& folder, uint64_t at_least) {
    std::error_code ec;
    // The links in /proc show resolved paths, so the folder is resolved too. The final slash keeps
    // /a/out from matching /a/outer/f.
    std::string below = fs::weakly_canonical(folder, ec).string() + "/";
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    // The child opens and closes files meanwhile: every step may fail.
    for (auto it = fs::directory_iterator(fds, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::directory_entry& e = *it;
        // A file already unlinked reads as "PATH (deleted)", still below.
        std::string target = fs::read_symlink(e.path(), ec).string();
        // An error in ec does not end the loop here: increment() clears it before the loop
        // condition looks at it.
        if (ec || target.compare(0, below.size(), below) != 0) continue;
        std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + e.path().filename().string());
        std::string key;
        // fdinfo gives one name and value a line, the flags in octal: 0100001 masked with
        // O_ACCMODE is O_WRONLY.
        unsigned long flags = 0;
        while (info >> key && key != "flags:") info.ignore(1 << 20, '\n');
        if (!(info >> std::oct >> flags) || (flags & O_ACCMODE) == O_RDONLY) continue;
        struct stat st;
        // stat follows the link to the open file itself, so the size is found even after the file
        // was unlinked.
        if (stat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) >= at_least) return true;
    }
    return false;
}

#endif

StdoutCapture::StdoutCapture() {
    // Text printed earlier and still buffered would otherwise land in the capture.
    fflush(stdout);
    file_ = tmpfile();
    if (!file_) throw std::runtime_error("no scratch file for standard output");
#ifdef _WIN32
    // Text mode, as the standard output itself: line ends read back as written.
    _setmode(_fileno(file_), _O_TEXT);
    saved_ = _dup(1);
    _dup2(_fileno(file_), 1);
#else
    saved_ = dup(1);
    dup2(fileno(file_), 1);
#endif
}

std::string StdoutCapture::text() {
    std::string got;
    // A null file_ means the capture has ended: a second call, such as the destructor's after
    // text(), gives an empty string and leaves descriptor 1 alone.
    if (!file_) return got;
    // Has to come before descriptor 1 is put back, or the buffered rest would go to the real
    // output.
    fflush(stdout);
#ifdef _WIN32
    _dup2(saved_, 1);
    _close(saved_);
#else
    dup2(saved_, 1);
    close(saved_);
#endif
    rewind(file_);
    char buf[65536];
    for (size_t n; (n = fread(buf, 1, sizeof buf, file_)) > 0;) got.append(buf, n);
    fclose(file_);
    file_ = nullptr;
    return got;
}

// Puts the output back when an exception skips text(), as when the body given to trapped() throws
// something other than DosExitTrap.
StdoutCapture::~StdoutCapture() { text(); }

ChildResult run_sfx(const std::string& sfx_path, const ChildOptions& o) { return run_child(sfx_path, o); }

ChildResult run_pack(const std::vector<std::string>& args, const std::string& cwd) {
    ChildOptions o;
    o.args = args;
    o.cwd = cwd;
    return run_child(VAVEZA_PACK_PATH, o);
}

std::string banner_text(const std::string& program_name) {
    return "VAVEZA 2.78 - QOV Archive Self-Extractor. " + program_name +
           " -? for help.\n"
           "Free software, provided as is, without warranty of any kind.\n"
           "\n";
}

std::string dos_form(const std::string& host_path) {
    std::string abs = fs::absolute(host_path).lexically_normal().string();
#ifdef _WIN32
    std::string d;  // Windows paths are DOS paths, drive letter and all
#else
    std::string d = "C:";
#endif
    for (char c : abs) d += (c == '/') ? '\\' : c;
    return d;
}
