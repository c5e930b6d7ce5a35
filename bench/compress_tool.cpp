// Writes the compressed stream of one file at one level, so the packer's
// compressor can be timed as a whole process beside gzip and friends.
// Usage: compress_tool -LEVEL INPUT OUTPUT   (OUTPUT "-" for standard output)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pack/compressor.h"

int main(int argc, char** argv) {
    if (argc != 4 || argv[1][0] != '-' || argv[1][1] < '1' || argv[1][1] > '9' || argv[1][2]) {
        fprintf(stderr, "usage: compress_tool -1..-9 INPUT OUTPUT\n");
        return 2;
    }
    const int level = argv[1][1] - '0';
    FILE* in = fopen(argv[2], "rb");
    if (!in) {
        perror(argv[2]);
        return 1;
    }
    std::vector<uint8_t> data;
    uint8_t buf[1 << 16];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0) data.insert(data.end(), buf, buf + n);
    fclose(in);
    std::vector<uint8_t> out = compress_data(data.data(), data.size(), level);
    FILE* o = strcmp(argv[3], "-") == 0 ? stdout : fopen(argv[3], "wb");
    if (!o || fwrite(out.data(), 1, out.size(), o) != out.size() || (o != stdout && fclose(o) != 0)) {
        perror(argv[3]);
        return 1;
    }
    return 0;
}
