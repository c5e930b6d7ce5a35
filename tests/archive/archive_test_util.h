// Helpers of the archive tests: byte streams in memory and fatal ends.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "archive/crc32.h"
#include "pack/writer.h"
#include "support/test_support.h"
#include "platform/platform.h"

// A read-only stream over bytes the caller keeps alive.
inline FILE* open_bytes(Bytes& bytes) {
#ifdef _WIN32
    // No memory streams here: a temporary file that goes when it is closed.
    FILE* f = tmpfile();
    if (f) {
        fwrite(bytes.data(), 1, bytes.size(), f);
        rewind(f);
    }
#else
    FILE* f = fmemopen(bytes.data(), bytes.size(), "rb");
#endif
    EXPECT_NE(f, nullptr);
    return f;
}

// Runs fn, which must end fatally with status 1; returns what it printed.
inline std::string fatal_output(const std::function<void()>& fn) {
    Trapped t = trapped(fn);
    EXPECT_EQ(t.status, 1) << "no fatal end; printed: " << t.out;
    return t.out;
}

// The message line a fatal end must close with.
inline bool ends_with_message(const std::string& out, const std::string& message) {
    std::string tail = "\n" + message + "\n";
    return out.size() >= tail.size() && out.compare(out.size() - tail.size(), tail.size(), tail) == 0;
}

// Header bytes exactly as given (fixed part, name, comment), framed with id,
// size word and a correct CRC, then no extended headers.
inline Bytes framed_header(const Bytes& body) {
    Bytes out;
    out.reserve(body.size() + 10);
    for (uint8_t b : {uint8_t(0x60), uint8_t(0xEA), uint8_t(body.size()), uint8_t(body.size() >> 8)}) out.push_back(b);
    for (uint8_t b : body) out.push_back(b);
    uint32_t crc = pack_crc32(body);
    for (int i = 0; i < 4; i++) out.push_back(uint8_t(crc >> (8 * i)));
    out.push_back(0);
    out.push_back(0);
    return out;
}

inline void append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }
