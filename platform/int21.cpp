// The INT 21h services, DOS stamp arithmetic, the device names and the
// stream opens, over the host interface.
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/host.h"
#include "platform/platform.h"
#include "vaveza/vaveza.h"


// ---- stamps --------------------------------------------------------------------

static void dos_stamp_of(int64_t t, uint16_t& date, uint16_t& time_word) {
    struct tm tm;
    // tm_year counts from 1900, so 80 is 1980, where DOS dates begin. A time the host cannot
    // convert takes the same branch and also becomes 1 January 1980, midnight.
    if (!host_local_time(t, &tm) || tm.tm_year < 80) {
        date = (1 << 5) | 1;  // before 1980: the earliest DOS date
        time_word = 0;
        return;
    }
    // The year has seven bits, so 1980 + 127 = 2107 is the last it can hold. A later time becomes
    // 31 December 2107, 23:59:58; shifted as it is, its year would overflow the 16-bit word and
    // come out as an early one.
    if (tm.tm_year > 207) {
        date = uint16_t((127 << 9) | (12 << 5) | 31);
        time_word = uint16_t((23 << 11) | (59 << 5) | 29);
        return;
    }
    // For 15 March 2024, 13:45:31, the date is (44 << 9) | (3 << 5) | 15 = 0x586F and the time (13
    // << 11) | (45 << 5) | 15 = 0x6DAF. Seconds are stored halved, so 31 reads back as 30.
    date = uint16_t(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
    time_word = uint16_t((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
}

static int64_t time_of_dos(uint16_t date, uint16_t time_word) {
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    tm.tm_year = (date >> 9) + 80;
    tm.tm_mon = ((date >> 5) & 15) - 1;
    tm.tm_mday = date & 31;
    tm.tm_hour = time_word >> 11;
    tm.tm_min = (time_word >> 5) & 63;
    tm.tm_sec = (time_word & 31) * 2;
    // A DOS stamp does not say whether summer time was in force; -1 is the standard mark for not
    // known.
    tm.tm_isdst = -1;
    return host_make_local_time(&tm);
}

// ---- devices -------------------------------------------------------------------

static bool is_device(const char* name, const char* device) {
    // A name shorter than the device fails in the loop at its own NUL, so name[n] is read only
    // after n matching characters. "con" and "CON:" match; "CON.TXT" and "C:\CON" do not.
    size_t n = strlen(device);
    for (size_t i = 0; i < n; i++)
        if (vaveza::dos_lower(name[i]) != vaveza::dos_lower(device[i])) return false;
    return name[n] == 0 || (name[n] == ':' && name[n + 1] == 0);
}

// The streams take NUL and CON for the devices; the name services must not
// touch a host file of that name instead (the clean-up after an entry
// written to CON would delete it).
static bool names_device(const char* name) { return is_device(name, "NUL") || is_device(name, "CON"); }

// ---- names -----------------------------------------------------------------------

int dos_map_path(const char* dos_path, char* host_path, size_t host_size) {
    return host_map_path(dos_path, host_path, host_size);
}

void dos_path_from_host(const char* host_path, char* dos_path, size_t dos_size) {
    host_dos_path_of(host_path, dos_path, dos_size);
}

bool dos_path_leaves_through_link(const char* directory, const char* path) {
    return host_path_leaves_through_link(directory, path);
}

bool dos_name_is_special(const char* name) { return host_name_is_special(name); }

// ---- INT 21h ---------------------------------------------------------------------

static char* far_pointer(char* segment, uint16_t offset) {
    // A null segment stands for the start of the emulated memory, so the offset alone then
    // addresses low memory.
    return (segment ? segment : reinterpret_cast<char*>(machine.memory)) + offset;
}

// Only carry and AX change; the other registers keep what the caller passed or the service already
// stored.
static void fail(DosRegisters& r, int code) {
    r.carry = 1;
    r.ax = uint16_t(code);
}

// AX is left alone, so a service that returns something in AX must store it itself. After a plain
// finish it still holds the function number.
static void succeed(DosRegisters& r) { r.carry = 0; }

static void finish(DosRegisters& r, int error) {
    if (error)
        fail(r, error);
    else
        succeed(r);
}

// Copies a result name to a caller's buffer of DOS_NAME_BUFFER_SIZE bytes.
static bool put_name(DosRegisters& r, char* buffer, const std::string& name) {
    // The count includes the NUL: 511 characters fit the 512-byte buffer, 512 do not. The error is
    // already set on false, so callers just return; on true they still have to report success.
    if (name.size() + 1 > DOS_NAME_BUFFER_SIZE) {
        fail(r, DOS_PATH_NOT_FOUND);
        return false;
    }
    memcpy(buffer, name.c_str(), name.size() + 1);
    return true;
}

static void make_directory(DosRegisters& r, const char* name) { finish(r, host_make_directory(name)); }

static void delete_file(DosRegisters& r, const char* name) {
    if (names_device(name)) return fail(r, DOS_ACCESS_DENIED);
    finish(r, host_delete_file(name));
}

static void rename_file(DosRegisters& r, const char* old_name, const char* new_name) {
    if (names_device(old_name) || names_device(new_name)) return fail(r, DOS_ACCESS_DENIED);
    finish(r, host_rename_file(old_name, new_name));
}

static void attributes_call(DosRegisters& r, const char* name, bool set) {
    if (set) {
        // A name that does not map gives its own error before the device
        // test (host_set_attributes maps the others itself).
        if (names_device(name)) {
            int e = host_name_error(name);
            return fail(r, e ? e : DOS_ACCESS_DENIED);
        }
        return finish(r, host_set_attributes(name, r.cx));
    }
    // The device test guards only the setting of attributes; a query goes to the host under
    // whatever name it has. CX is overwritten only on success.
    uint16_t a = 0;
    int e = host_get_attributes(name, a);
    if (e) return fail(r, e);
    r.cx = a;
    succeed(r);
}

static void device_information(DosRegisters& r) {
    uint16_t info = 0;
    int e = host_device_information(r.bx, info);
    if (e) return fail(r, e);
    // Handle 0 is the standard input. 0xA0 sets bit 7, a character device, and bit 5, raw mode, on
    // top of what the host reported.
    if (r.bx == 0 && machine.raw_console) info |= 0xA0;
    r.dx = info;
    r.ax = info;
    succeed(r);
}

static void file_time(DosRegisters& r) {
    uint8_t al = uint8_t(r.ax);
    if (al == 0) {
        int64_t t = 0;
        int e = host_file_time(r.bx, t);
        if (e) return fail(r, e);
        uint16_t date, time_word;
        dos_stamp_of(t, date, time_word);
        r.cx = time_word;
        r.dx = date;
        return succeed(r);
    }
    // Setting takes the registers in the layout the query fills: the date in DX, the time in CX.
    if (al == 1) return finish(r, host_set_file_time(r.bx, time_of_dos(r.dx, r.cx)));
    fail(r, DOS_INVALID_FUNCTION);
}

static void volume_information(DosRegisters& r) {
    const char* root = far_pointer(r.ds, r.dx);
    int e = host_volume_root(root);
    if (e) return fail(r, e);
    // The five bytes are the four letters and their NUL. Without a buffer, or with a smaller one,
    // the name is left out and the call still succeeds.
    if (r.es && r.cx >= 5) memcpy(far_pointer(r.es, r.di), "VFAT", 5);
    r.bx = 0x4002;  // long names, case kept
    r.cx = 255;
    r.dx = 260;
    succeed(r);
}

static void true_name(DosRegisters& r) {
    uint8_t cl = uint8_t(r.cx);
    // CL 1 and 2 ask DOS for the short and the long form; here both reach the host as the same
    // true flag, and only 0 differs.
    if (cl > 2) return fail(r, DOS_INVALID_FUNCTION);
    std::string full;
    int e = host_true_name(far_pointer(r.ds, r.si), cl != 0, full);
    if (e) return fail(r, e);
    if (put_name(r, far_pointer(r.es, r.di), full)) {
        r.ax = 0;
        succeed(r);
    }
}

static void extended_open(DosRegisters& r) {
    // The low three bits of BX are the access mode; the sharing bits and flags above them are
    // dropped. DX says what to do when the file exists or is missing, and CX gives the attributes.
    int access = r.bx & 7;
    int handle = -1;
    uint16_t action_taken = 0;
    // The name is mapped first: a bad name reports that, whatever the access.
    int e = host_open_handle(far_pointer(r.ds, r.si), access, r.dx, r.cx, handle, action_taken);
    if (e) return fail(r, e);
    r.ax = uint16_t(handle);
    r.cx = action_taken;
    succeed(r);
}

static void long_name_call(DosRegisters& r) {
    // Tested before the subfunction, so under an older DOS version each 71h call gets the same
    // error as an unknown subfunction.
    if (machine.dos_major < 7 || !machine.long_name_services) return fail(r, DOS_LONG_NAMES_UNSUPPORTED);
    switch (r.ax) {
    case 0x7139: return make_directory(r, far_pointer(r.ds, r.dx));
    case 0x7141: return delete_file(r, far_pointer(r.ds, r.dx));
    case 0x7156: return rename_file(r, far_pointer(r.ds, r.dx), far_pointer(r.es, r.di));
    case 0x7143: {
        // AL is part of the function number 7143h, so BL chooses between query and set, as AL does
        // for 43h.
        uint8_t bl = uint8_t(r.bx);
        if (bl > 1) return fail(r, DOS_INVALID_FUNCTION);
        return attributes_call(r, far_pointer(r.ds, r.dx), bl == 1);
    }
    case 0x7160: return true_name(r);
    case 0x716C: return extended_open(r);
    case 0x71A0: return volume_information(r);
    default: return fail(r, DOS_LONG_NAMES_UNSUPPORTED);
    }
}

void dos_int21(DosRegisters& r) {
    // A pending break runs its handler before the service has changed anything; the handler may
    // end the program here.
    dos_check_break();
    if (machine.before_int21) machine.before_int21(r);
    uint8_t ah = uint8_t(r.ax >> 8);
    switch (ah) {
    case 0x19:
        r.ax = uint16_t(0x1900 | host_current_drive());
        return succeed(r);
    case 0x30:
        // The major version goes in AL and the minor in AH: 7.10 gives 0x0A07.
        r.ax = uint16_t(machine.dos_major | (machine.dos_minor << 8));
        r.bx = 0;
        r.cx = 0;
        return succeed(r);
    case 0x39: return make_directory(r, far_pointer(r.ds, r.dx));
    case 0x3B: return finish(r, host_change_directory(far_pointer(r.ds, r.dx)));
    case 0x3E: return finish(r, host_close_handle(r.bx));
    case 0x41: return delete_file(r, far_pointer(r.ds, r.dx));
    case 0x43:
        if (uint8_t(r.ax) > 1) return fail(r, DOS_INVALID_FUNCTION);
        return attributes_call(r, far_pointer(r.ds, r.dx), uint8_t(r.ax) == 1);
    case 0x44:
        if (uint8_t(r.ax) != 0) return fail(r, DOS_INVALID_FUNCTION);
        return device_information(r);
    case 0x47: {
        uint8_t drive = uint8_t(r.dx);
        // DL counts drives from 1, with 0 for the current one, while 19h counts from 0. With C:
        // current, 19h returns 2 and this accepts 0 or 3.
        if (drive != 0 && drive != host_current_drive() + 1) return fail(r, DOS_INVALID_DRIVE);
        std::string d;
        int e = host_current_directory(d);
        if (e) return fail(r, e);
        if (put_name(r, far_pointer(r.ds, r.si), d)) {
            r.ax = 0x0100;
            succeed(r);
        }
        return;
    }
    case 0x56: return rename_file(r, far_pointer(r.ds, r.dx), far_pointer(r.es, r.di));
    case 0x57: return file_time(r);
    case 0x62:
        r.bx = machine.psp_segment;
        return succeed(r);
    case 0x71: return long_name_call(r);
    default: return fail(r, DOS_INVALID_FUNCTION);
    }
}

// ---- streams -----------------------------------------------------------------

int dos_file_handle(FILE* f) { return host_stream_handle(f); }

FILE* dos_fopen(const char* dos_path, const char* mode) {
    dos_check_break();
    if (!dos_path || !mode || !strchr("rwa", mode[0])) {
        errno = EINVAL;
        return nullptr;
    }
    // 't' is dropped because text is already the default here: "rt+" becomes "r+". The absence of
    // 'b' marks text, and "rb+" counts as writing because of its '+'.
    std::string m;
    for (const char* c = mode; *c; c++)
        if (*c != 't') m += *c;
    bool writing = m[0] != 'r' || m.find('+') != std::string::npos;
    bool text = m.find('b') == std::string::npos;
    if (is_device(dos_path, "NUL")) return host_open_null(m);
    if (is_device(dos_path, "CON")) {
        // A second writer on the console: what stdout holds goes out first.
        dos_flush_stdout();
        return host_open_console(m);
    }
    return host_open_stream(dos_path, m, text, writing);
}

// -1: not asked since the start or the last reopening of stdout.
static int stdout_unwatched = -1;

void dos_show_now() {
    // The host is asked once and the answer kept, so frequent progress output costs one test.
    if (stdout_unwatched < 0) stdout_unwatched = host_stdout_unwatched() ? 1 : 0;
    if (!stdout_unwatched) dos_flush_stdout();
}

FILE* dos_freopen_stdout(const char* device) {
    dos_check_break();
    if (!device) return nullptr;
    // The order matters: the original output is kept before it is replaced, so that "CON" can find
    // it later, and buffered text is flushed while stdout still leads to its old destination. The
    // cached answer is then dropped, since the new destination may differ.
    host_keep_console();
    dos_flush_stdout();
    stdout_unwatched = -1;
    bool done;
    if (is_device(device, "NUL")) {
        done = host_stdout_to_null();
        // Output nobody is to see is not lost when there is nowhere to show it.
        if (done) dos_note_output_to_null();
    }
    else if (is_device(device, "CON"))
        done = host_stdout_to_console();
    else
        return nullptr;
    if (!done) return nullptr;
    // An error flag left from the old destination would make later flushes count output as lost
    // although the new one works.
    clearerr(stdout);
    return stdout;
}
