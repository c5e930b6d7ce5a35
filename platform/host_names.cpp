// The name rule every host shares.
#include <cstring>

#include "platform/host.h"

bool host_name_refused(const char* name) {
    if (!name) return true;
    const char* last = name;
    if (name[0] && name[1] == ':') last = name + 2;  // the drive is no part of it
    for (const char* p = last; *p; p++)
        if (*p == '\\' || *p == '/') last = p + 1;
    for (const char* p = last; *p; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < 32 || c == 127 || strchr("\"*:<>?|", c)) return true;
    }
    return false;
}
