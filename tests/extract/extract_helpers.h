// Helpers of the extraction unit tests: a scratch folder as the current
// directory, answers on standard input, switches by letter, captured output.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>

#include "common/options.h"
#include "platform/platform.h"
#include "support/test_support.h"

// Makes a fresh scratch folder the current directory, fixes the time zone and
// traps the module's exits. Returns the folder.
inline std::string enter_scratch(const std::string& hint = "x") {
    machine.trap_exit = true;
    setenv("TZ", "UTC", 1);
    tzset();
    std::string dir = scratch_dir(hint);
    if (chdir(dir.c_str()) != 0) ADD_FAILURE() << "chdir " << dir;
    return dir;
}

// The standard input from now on holds exactly `text`.
inline void feed_stdin(const std::string& text) {
    std::string path = scratch_dir("stdin") + "/in.txt";
    write_file(path, text);
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    dup2(fd, 0);
    close(fd);
    __fpurge(stdin);  // nothing read from an earlier input may linger
    clearerr(stdin);
}

inline void set_switches(const std::string& letters) {
    options = Options{};
    options.password = "";
    options.command = "";
    for (char c : letters) {
        switch (c) {
            case 'c': options.c = true; break;
            case 'f': options.f = true; break;
            case 'j': options.j = true; break;
            case 'k': options.k = true; break;
            case 'm': options.m = true; break;
            case 'n': options.n = true; break;
            case 'o': options.o = true; break;
            case 'u': options.u = true; break;
            case 'y': options.y = true; break;
            default: ADD_FAILURE() << "unknown switch " << c;
        }
    }
}

struct Captured {
    std::string out;
    int result = -1;
    int exit_status = -1;  // set when the call ended the program
};

// Runs `call` with standard output captured; a trapped exit is recorded.
inline Captured capture(const std::function<int()>& call) {
    Captured c;
    Trapped t = trapped([&] { c.result = call(); });
    c.out = t.out;
    c.exit_status = t.status;
    return c;
}

inline bool is_directory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
