#include "support/test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

std::string scratch_root() {
    static std::string root = [] {
        char templ[] = "/tmp/vaveza-test-XXXXXX";
        const char* made = mkdtemp(templ);
        if (!made) throw std::runtime_error("mkdtemp failed");
        std::string r = made;
        static std::string keep = r;
        atexit([] {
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

}  // namespace

std::string scratch_dir(const std::string& hint) {
    static int counter = 0;
    std::string d = scratch_root() + "/" + hint + std::to_string(++counter);
    fs::create_directories(d);
    return d;
}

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

bool file_exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

const Bytes& module_bytes() {
    static Bytes m = read_file(VAVEZA_MODULE_PATH);
    return m;
}

std::string make_sfx(const std::string& path, const Bytes& archive, const SfxOptions& o) {
    write_file(path, write_sfx(module_bytes(), archive, o));
    chmod(path.c_str(), 0755);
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

ChildResult run_child(const std::string& program, const ChildOptions& o) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe(in_pipe) || pipe(out_pipe) || pipe(err_pipe)) throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        if (o.close_input) {
            close(0);
        } else {
            dup2(in_pipe[0], 0);
        }
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
        if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0) _exit(126);
        setenv("TZ", o.tz.c_str(), 1);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& a : o.args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    signal(SIGPIPE, SIG_IGN);

    ChildResult r;
    size_t written = 0;
    int in_fd = in_pipe[1];
    if (o.input.empty()) {
        close(in_fd);
        in_fd = -1;
    } else {
        fcntl(in_fd, F_SETFL, O_NONBLOCK);
    }
    auto start = std::chrono::steady_clock::now();
    bool interrupted = false, killed = false;
    int open_outputs = 2;
    int out_fd = out_pipe[0], err_fd = err_pipe[0];
    while (open_outputs > 0) {
        struct pollfd p[3];
        int n = 0;
        p[n++] = {out_fd, POLLIN, 0};
        p[n++] = {err_fd, POLLIN, 0};
        if (in_fd >= 0) p[n++] = {in_fd, POLLOUT, 0};
        poll(p, nfds_t(n), 20);
        char buf[65536];
        for (int i = 0; i < 2; ++i) {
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
            ssize_t put = write(in_fd, o.input.data() + written, o.input.size() - written);
            if (put > 0) written += size_t(put);
            if (put < 0 && errno != EAGAIN) written = o.input.size();
            if (written >= o.input.size()) {
                close(in_fd);
                in_fd = -1;
            }
        }
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        if (!interrupted && o.interrupt_after_ms >= 0 && ms >= o.interrupt_after_ms) {
            kill(pid, o.interrupt_signal);
            interrupted = true;
        }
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
    std::string d = "C:";
    for (char c : abs) d += (c == '/') ? '\\' : c;
    return d;
}
