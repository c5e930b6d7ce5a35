// The name rule every host shares.

#include "platform/host.h"

bool host_name_refused(const char* name) {
    if (!name) return true;
    const char* last = name;
    if (name[0] && name[1] == ':') last = name + 2;  // the drive is no part of it
    for (const char* p = last; *p; p++)
        if (*p == '\\' || *p == '/') last = p + 1;
    // Tested a character at a time without a search of the list: asked for
    // every file a run makes.
    for (const char* p = last; *p; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        switch (c) {
        case '"':
        case '*':
        case ':':
        case '<':
        case '>':
        case '?':
        case '|':
        case 127: return true;
        default:
            if (c < 32) return true;
        }
    }
    return false;
}
