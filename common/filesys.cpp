// File-system layer: every name the extraction touches goes through here,
// served by the plain DOS services or, when long names are in use, by the
// long-file-name services (INT 21h AX=71xxh).
#include "common/filesys.h"

#include <cerrno>
#include <cstring>

#include "common/console.h"

using sfx::FS_GET;
using sfx::FS_SET;

uint16_t long_names;
int fs_error;

constexpr int SHORT_NAME_BUFFER = 512;

// The C library's error number for a DOS error code.
static void set_fs_error(uint16_t dos_error) {
    switch (dos_error) {
    case 2:
    case 3:
    case 15:
    case 18: fs_error = ENOENT; break;
    case 5:
    case 16: fs_error = EACCES; break;
    case 4: fs_error = EMFILE; break;
    case 6: fs_error = EBADF; break;
    case 8: fs_error = ENOMEM; break;
    case 80: fs_error = EEXIST; break;
    default: fs_error = EINVAL; break;
    }
}

// One service call, plain or long-name, with the carry set beforehand: a DOS
// that does not know the service returns without touching it, and that must
// read as a failure. True when the call failed.
static bool call_fails(uint16_t ax, DosRegisters& r) {
    r.ax = ax;
    r.carry = 1;
    dos_int21(r);
    if (r.carry) set_fs_error(r.ax);
    return r.carry != 0;
}

static char* seg(const char* p) { return const_cast<char*>(p); }

// Registers for a service that takes a name at DS:DX.
static DosRegisters naming(const char* name) {
    DosRegisters r;
    r.ds = seg(name);
    r.dx = 0;
    return r;
}

// Registers for a service that takes a second name at ES:DI (rename).
static DosRegisters naming(const char* old_name, const char* new_name) {
    DosRegisters r = naming(old_name);
    r.es = seg(new_name);
    r.di = 0;
    return r;
}

void detect_long_names() {
    DosRegisters r;
    r.ax = 0x3000;
    dos_int21(r);
    uint8_t major = uint8_t(r.ax);
    long_names = major >= 7 && lfn_volume_info("C:") ? 1 : 0;
}

int lfn_call(uint16_t ax, DosRegisters& r) { return call_fails(ax, r) ? 1 : 0; }

bool lfn_volume_info(const char* root) {
    char file_system[40];
    DosRegisters r = naming(root);
    r.es = file_system;
    r.di = 0;
    r.cx = sizeof file_system;
    return !lfn_call(0x71A0, r) && (r.bx & 0x4000);
}

int lfn_short_name(const char* name, char* buffer, int buffer_size) {
    if (buffer_size < 80) return 0;
    // The service may write a name of up to DOS_NAME_BUFFER_SIZE bytes; one
    // that does not fit the caller's buffer counts as a failed query.
    char alias[DOS_NAME_BUFFER_SIZE];
    alias[0] = 0;
    DosRegisters r;
    r.cx = 0x0001;  // CL 1: short name, CH 0
    r.ds = seg(name);
    r.si = 0;
    r.es = alias;
    r.di = 0;
    size_t n = lfn_call(0x7160, r) ? 0 : strnlen(alias, sizeof alias);
    if (n == 0 || n >= sizeof alias || n + 1 > size_t(buffer_size)) {
        buffer[0] = 0;
        return 0;
    }
    memcpy(buffer, alias, n + 1);
    return int(n);
}

int lfn_make_dir(const char* name) {
    DosRegisters r = naming(name);
    return lfn_call(0x7139, r) ? -1 : 0;
}

int lfn_delete(const char* name) {
    DosRegisters r = naming(name);
    r.si = 0;  // no wildcards
    r.cx = 0x25;
    return lfn_call(0x7141, r) ? -1 : 0;
}

int lfn_rename(const char* old_name, const char* new_name) {
    DosRegisters r = naming(old_name, new_name);
    return lfn_call(0x7156, r) ? -1 : 0;
}

int lfn_attributes(const char* name, bool set, uint16_t attributes) {
    DosRegisters r = naming(name);
    r.bx = set ? 1 : 0;
    r.cx = attributes;
    if (lfn_call(0x7143, r)) return -1;
    return r.cx;
}

int lfn_create(const char* name, uint16_t action) {
    DosRegisters r;
    r.ds = seg(name);
    r.si = 0;
    r.bx = 1;       // write access
    r.cx = 0x20;    // archive, for a new file
    r.dx = action;  // 0x10 create when absent, 0x02 truncate when present
    r.di = 1;       // alias hint
    if (lfn_call(0x716C, r)) return -1;
    return r.ax;
}

bool fs_exists(const char* name) {
    if (long_names) return lfn_attributes(name, FS_GET, 0) != -1;
    DosRegisters r = naming(name);
    return !call_fails(0x4300, r);
}

int fs_attributes(const char* name, bool set, uint16_t attributes) {
    if (long_names) return lfn_attributes(name, set, attributes);
    DosRegisters r = naming(name);
    r.cx = attributes;
    if (set) return call_fails(0x4301, r) ? r.ax : 0;
    return call_fails(0x4300, r) ? -1 : r.cx;
}

// A plain set that fails gives its DOS error code, not -1; that is a failure
// too. (A long-name set gives the attributes it applied.)
int fs_set_attributes(const char* name, uint16_t attributes) {
    int r = fs_attributes(name, FS_SET, attributes & 0x27);
    if (r == -1 || (!long_names && r != 0)) return -1;
    return 0;
}

int fs_make_dir(const char* name) {
    if (long_names) return lfn_make_dir(name);
    DosRegisters r = naming(name);
    return call_fails(0x3900, r) ? -1 : 0;
}

void fs_delete(const char* name) {
    if (long_names) {
        lfn_delete(name);
        return;
    }
    DosRegisters r = naming(name);
    call_fails(0x4100, r);
}

int fs_rename(const char* old_name, const char* new_name) {
    if (long_names) return lfn_rename(old_name, new_name);
    DosRegisters r = naming(old_name, new_name);
    return call_fails(0x5600, r) ? -1 : 0;
}

// A failed stream open leaves the host's error number, the same numbering.
static void set_fs_error_from_errno() { fs_error = errno; }

FILE* fs_open(const char* name, const char* mode) {
    char working[SHORT_NAME_BUFFER];
    // A name too long for the working buffer fails rather than being cut to
    // the name of some other file.
    if (strlen(name) >= sizeof working) {
        fs_error = ENOENT;
        return nullptr;
    }
    memcpy(working, name, strlen(name) + 1);
    bool created = false;
    // 'x': only a new file is opened, never one already there.
    char plain_mode[8];
    size_t mode_length = strnlen(mode, sizeof plain_mode - 1);
    memcpy(plain_mode, mode, mode_length);
    plain_mode[mode_length] = '\0';
    if (long_names) {
        // A new file gets its long name from the long-name create; it is then
        // written through its short alias like any other.
        // Only a mode that may make the file asks whether it is there; a
        // read-only open finds out by opening. 'x' asks nothing: it creates
        // only when absent, in the one service, so that a file appearing
        // between a question and a create-or-truncate is never emptied.
        bool exclusive = strchr(mode, 'x') != nullptr;
        bool may_create = exclusive || strchr(mode, 'a') || strchr(mode, 'w');
        if (may_create && (exclusive || lfn_attributes(name, FS_GET, 0) == -1)) {
            int handle = lfn_create(name, exclusive ? LFN_CREATE_NEW : LFN_CREATE_OR_TRUNCATE);
            if (handle == -1) {
                // A folder or a link at the name is refused as no file to
                // open, but the name is taken all the same.
                if (exclusive && fs_error == EACCES && lfn_attributes(name, FS_GET, 0) != -1) fs_error = EEXIST;
                return nullptr;
            }
            DosRegisters r;
            r.bx = uint16_t(handle);
            call_fails(0x3E00, r);
            created = true;
            // Made just now, by us: the open below takes it as it is.
            for (char* x; (x = strchr(plain_mode, 'x'));) memmove(x, x + 1, strlen(x));
        }
        lfn_short_name(name, working, sizeof working);
    }
    FILE* f = nullptr;
    if (!working[0])
        fs_error = ENOENT;
    else if (!(f = dos_fopen(working, plain_mode)))
        set_fs_error_from_errno();
    if (!f && created) {
        // The empty file made above is no use to anyone; the caller reports
        // the failed open.
        int e = fs_error;
        lfn_delete(name);
        fs_error = e;
    }
    return f;
}

uint32_t fs_file_stamp(const char* name) {
    FILE* f = fs_open(name, "rb");
    if (!f) return 0;
    DosRegisters r;
    r.bx = uint16_t(dos_file_handle(f));
    bool failed = call_fails(0x5700, r);
    fclose(f);
    if (failed) return 0;
    return (uint32_t(r.dx) << 16) | r.cx;
}

int fs_set_stamp(const char* name, uint32_t dos_stamp) {
    // The plain open, also under long names: the host reaches the file by
    // the name as given.
    FILE* f = dos_fopen(name, "rb+");
    if (!f) {
        set_fs_error_from_errno();
        return -1;
    }
    DosRegisters r;
    r.bx = uint16_t(dos_file_handle(f));
    r.cx = uint16_t(dos_stamp);
    r.dx = uint16_t(dos_stamp >> 16);
    int result = call_fails(0x5701, r) ? r.ax : 0;
    fclose(f);
    return result;
}

void fs_fold_name(char* name) {
    if (!long_names) upper_case(name);
}
