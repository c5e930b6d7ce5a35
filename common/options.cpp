// Command line and switches, the options line of an archive comment, and
// the file-argument list that entry selection matches against.
#include "common/options.h"

#include <cstdlib>
#include <cstring>

#include "common/console.h"
#include "common/names.h"
#include "platform/platform.h"
#include "vaveza/vaveza.h"

using sfx::same_ignoring_case;

// Sorts program arguments into switches, one target directory and file names, all kept in the
// shared options record. An archive comment that opens with an options line is cut into tokens,
// and these pass through the same sorting as typed arguments. Call order matters: the first switch
// fixes the prefix character, a doubled prefix ends switches for good, and a directory is accepted
// only before the first file name. The list that entry selection matches against is filled
// separately, one name per call.
Options options;
char* file_arguments[MAX_FILE_ARGUMENTS];
int file_argument_count;

namespace {

// The flag of a letter of "ELTVXABCDFGIJKMNOPSUWY*?H!" (upper case), or null
// for any other character.
bool* flag_of(char letter) {
    switch (letter) {
    case 'E': return &options.e;
    case 'L': return &options.l;
    case 'T': return &options.t;
    case 'V': return &options.v;
    case 'X': return &options.x;
    case 'A': return &options.a;
    case 'B': return &options.b;
    case 'C': return &options.c;
    case 'D': return &options.d;
    case 'F': return &options.f;
    case 'G': return &options.g;
    case 'I': return &options.i;
    case 'J': return &options.j;
    case 'K': return &options.k;
    case 'M': return &options.m;
    case 'N': return &options.n;
    case 'O': return &options.o;
    case 'P': return &options.p;
    case 'S': return &options.s;
    case 'U': return &options.u;
    case 'W': return &options.w;
    case 'Y': return &options.y;
    case '*': return &options.star;
    case '?':
    case 'H': return &options.help;
    case '!': return &options.bang;
    default: return nullptr;
    }
}

// The caller has matched argument[0] as the prefix, so letters start at index 1 and may be joined:
// "-xo" sets x and o. A lone "-" sets no flag.
void parse_switch_argument(const char* argument) {
    if (strlen(argument) == 2 && argument[0] == argument[1]) {
        options.end_of_switches = true;
        return;
    }
    for (const char* p = argument + 1; *p; ++p) {
        char letter = vaveza::dos_upper(*p);
        bool* flag = flag_of(letter);
        if (!flag) {
            show_banner();
            msg("Bad switch or command: %c\n\n", letter);
            print_usage();
            // This call must not return, because flag is null here and is written through below.
            dos_exit(1);
        }
        *flag = true;
        // The rest of the argument becomes the password with its case kept: "-xgAbc" sets x and g
        // and points at "Abc". A bare "-g" leaves the password as it was.
        if (letter == 'G' && p[1]) {
            options.password = p + 1;
            return;
        }
        if (letter == '!') {
            options.command = p + 1;
            return;
        }
    }
}

// Tokens of the options line; they stay referenced by `options` for the run.
char options_line[2 * OPTIONS_LINE_STEPS + 2];

}  // namespace

void classify_argument(const char* argument) {
    if (!options.end_of_switches) {
        char first = argument[0];
        // Once "-x" has fixed the prefix as '-', a later "/y" is no switch and is handled as a
        // name.
        if (options.switch_prefix == 0 && (first == '-' || first == '/')) {
            options.switch_prefix = first;
            parse_switch_argument(argument);
            return;
        }
        if (options.switch_prefix != 0 && first == options.switch_prefix) {
            parse_switch_argument(argument);
            return;
        }
    }
    size_t length = strlen(argument);
    char last = length ? argument[length - 1] : 0;
    if ((last == '\\' || last == ':' || last == '/') && options.raw_file_count == 0 &&
        options.target_directory[0] == 0) {
        // Cutting the name would send the files somewhere else.
        if (length >= sizeof options.target_directory) fatal_error("Directory name too long");
        // The length check above leaves room for the NUL that length + 1 includes.
        memcpy(options.target_directory, argument, length + 1);
        return;
    }
    if (options.raw_file_count >= MAX_FILE_ARGUMENTS) fatal_error("Too many arguments");
    // Just the pointer is kept, so the argument's text must outlive its use through options.
    options.raw_file_arguments[options.raw_file_count++] = argument;
}

const char* apply_comment_options(const char* comment) {
    if (comment[0] != ')' || comment[1] != ')') return comment;
    const char* p = comment + 2;
    char* out = options_line;
    bool quoted = false;
    // A step writes at most two bytes, so 126 steps fill at most 252 of the buffer's 254 and the
    // final NUL fits.
    for (int step = 0; step < OPTIONS_LINE_STEPS && *p; ++step) {
        char c = *p++;
        if (c == '\\') {
            char next = *p;
            if (next == 0) {
                *out++ = '\\';
                break;
            }
            ++p;
            if (next == '"' || next == '\\') {
                *out++ = next;
                continue;
            }
            *out++ = '\\';
            if (next == ' ' && !quoted) {
                *out++ = 0;
            } else {
                *out++ = next;  // a line feed here belongs to the token
            }
            continue;
        }
        // The line feed is already consumed, so the returned text begins on the next line; an open
        // quote does not prevent this.
        if (c == '\n') break;
        if (c == '"') {
            quoted = !quoted;
        } else if (c == ' ' && !quoted) {
            *out++ = 0;
        } else {
            *out++ = c;
        }
    }
    *out = 0;
    // Repeated spaces leave empty tokens between the NULs, which are passed over.
    for (char* token = options_line; token < out; token += strlen(token) + 1)
        if (*token) classify_argument(token);
    return p;
}

void add_file_argument(const char* text) {
    for (int i = 0; i < file_argument_count; ++i)
        if (same_ignoring_case(file_arguments[i], text)) return;
    // The list owns its copies; null stands for a full list as well as a failed allocation, so
    // both end in the same message.
    char* copy = file_argument_count < MAX_FILE_ARGUMENTS ? strdup(text) : nullptr;
    if (!copy) fatal_error("Out of memory");
    file_arguments[file_argument_count++] = copy;
}

void print_usage() {
    msg("%s",
        "Usage: VAVEZA [-command] [-switch(s)] [directory\\] [file(s)]\n"
        "\n"
        "Commands:\n"
        "e: Extract files                   v: Verbosely list contents\n"
        "l: List contents                   x: eXtract files with pathname (default)\n"
        "t: Test contents\n"
        "\n"
        "Switches:\n"
        "a: show ANSI comments              m: Make directories\n"
        "b: prompt for directory            n: only New files\n"
        "c: skip time stamp Check           o: Overwrite files\n"
        "d: display program option          p: match with Pathname\n"
        "f: Freshen existing files          s: skip virus/Security check\n"
        "g: unGarble with password          u: Update files\n"
        "i: no progress Indicator           w: skip extract prompt\n"
        "j: process Win95 archive           y: assume Yes on queries\n"
        "k: long extract messages           !: execute command option\n");
}
