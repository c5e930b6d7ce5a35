// The DOS error codes the stand-in gives back (in AX with the carry set),
// named as DOS names them. The host reports its failures in these terms.
#pragma once

enum DosError : int {
    DOS_INVALID_FUNCTION = 1,
    DOS_FILE_NOT_FOUND = 2,
    DOS_PATH_NOT_FOUND = 3,
    DOS_TOO_MANY_OPEN_FILES = 4,
    DOS_ACCESS_DENIED = 5,
    DOS_INVALID_HANDLE = 6,
    DOS_INVALID_ACCESS = 12,
    DOS_INVALID_DRIVE = 15,
    DOS_NOT_SAME_DEVICE = 17,
    DOS_FILE_EXISTS = 80,
    // AX of a long-name call (71xxh) that DOS without those services leaves
    // unserved: the function number, AL zero.
    DOS_LONG_NAMES_UNSUPPORTED = 0x7100,
};
