#include "unpack/cli.h"

namespace unpack {

const char USAGE_TEXT[] =
    "Usage: vaveza-unpack [-l|-t|-x|-p] [options] FILE [PATTERN...]\n"
    "List, test or extract the entries of a self-extractor or QOV archive\n"
    "without running it.\n"
    "\n"
    "Commands:\n"
    "  -x, --extract          extract the entries (default)\n"
    "  -l, --list             list the entries\n"
    "  -t, --test             test the entries' data\n"
    "  -p, --pipe             write the entries' data to standard output\n"
    "\n"
    "Options:\n"
    "  -C, --directory DIR    extract into DIR (made when missing; default: .)\n"
    "  -i, --ignore-case      patterns match letters of either case\n"
    "  -n, --no-overwrite     never replace an existing file\n"
    "  -o, --overwrite        replace existing files without asking\n"
    "  -g, --password PASS    the password of scrambled entries\n"
    "      --password-file F  read the password from the first line of F\n"
    "      --json             the listing or test verdicts as JSON\n"
    "  -q, --quiet            no progress and no summary\n"
    "  -h, --help             this text\n"
    "      --version          the version\n"
    "\n"
    "PATTERNs choose entries by their path: * and ? do not match /, [...]\n"
    "is a set; a folder's pattern chooses what lies in it. Quote them.\n"
    "Exit status: 0 all good, 1 some entry failed, 2 usage or unreadable file.\n";

namespace {

bool set_mode(Options& o, Mode m, std::string& error) {
    if (o.mode_given && o.mode != m) {
        error = "only one of -l, -t, -x and -p may be given";
        return false;
    }
    o.mode = m;
    o.mode_given = true;
    return true;
}

}  // namespace

bool parse_command_line(const std::vector<std::string>& args, Options& o, std::string& error) {
    std::vector<std::string> operands;
    bool options_end = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (options_end || a.size() < 2 || a[0] != '-') {
            operands.push_back(a);
            continue;
        }
        if (a == "--") {
            options_end = true;
            continue;
        }
        // The value of an option: the rest of its argument or the next one.
        auto value = [&](const std::string& name, std::string inline_value, bool has_inline,
                         std::string& out) -> bool {
            if (has_inline) {
                out = inline_value;
                return true;
            }
            if (i + 1 >= args.size()) {
                error = "option " + name + " needs a value";
                return false;
            }
            out = args[++i];
            return true;
        };
        if (a[1] == '-') {
            std::string name = a, inline_value;
            size_t eq = a.find('=');
            bool has_inline = eq != std::string::npos;
            if (has_inline) {
                name = a.substr(0, eq);
                inline_value = a.substr(eq + 1);
            }
            bool ok = true;
            bool takes_value = name == "--directory" || name == "--password" || name == "--password-file";
            if (has_inline && !takes_value) {
                error = "option " + name + " takes no value";
                return false;
            }
            if (name == "--extract") ok = set_mode(o, Mode::extract, error);
            else if (name == "--list") ok = set_mode(o, Mode::list, error);
            else if (name == "--test") ok = set_mode(o, Mode::test, error);
            else if (name == "--pipe" || name == "--to-stdout") ok = set_mode(o, Mode::pipe, error);
            else if (name == "--directory") ok = value(name, inline_value, has_inline, o.directory);
            else if (name == "--ignore-case") o.ignore_case = true;
            else if (name == "--no-overwrite") o.overwrite = Overwrite::never;
            else if (name == "--overwrite") o.overwrite = Overwrite::always;
            else if (name == "--password") {
                ok = value(name, inline_value, has_inline, o.password);
                o.have_password = true;
            } else if (name == "--password-file") ok = value(name, inline_value, has_inline, o.password_file);
            else if (name == "--json") o.json = true;
            else if (name == "--quiet") o.quiet = true;
            else if (name == "--help") o.help = true;
            else if (name == "--version") o.version = true;
            else {
                error = "unknown option " + name;
                return false;
            }
            if (!ok) return false;
            continue;
        }
        for (size_t k = 1; k < a.size(); ++k) {
            char c = a[k];
            std::string rest = a.substr(k + 1);
            bool ok = true;
            switch (c) {
            case 'x': ok = set_mode(o, Mode::extract, error); break;
            case 'l': ok = set_mode(o, Mode::list, error); break;
            case 't': ok = set_mode(o, Mode::test, error); break;
            case 'p': ok = set_mode(o, Mode::pipe, error); break;
            case 'i': o.ignore_case = true; break;
            case 'n': o.overwrite = Overwrite::never; break;
            case 'o': o.overwrite = Overwrite::always; break;
            case 'q': o.quiet = true; break;
            case 'h': o.help = true; break;
            case 'C':
            case 'g': {
                std::string& target = c == 'C' ? o.directory : o.password;
                ok = value(std::string("-") + c, rest, !rest.empty(), target);
                if (c == 'g') o.have_password = true;
                k = a.size();
                break;
            }
            default:
                error = std::string("unknown option -") + c;
                return false;
            }
            if (!ok) return false;
        }
    }
    if (o.help || o.version) return true;
    if (!o.password_file.empty() && o.have_password) {
        error = "-g and --password-file exclude each other";
        return false;
    }
    if (o.json && o.mode != Mode::list && o.mode != Mode::test) {
        error = "--json goes with -l or -t";
        return false;
    }
    if (operands.empty()) {
        error = "no archive named";
        return false;
    }
    o.file = operands[0];
    o.patterns.assign(operands.begin() + 1, operands.end());
    return true;
}

}  // namespace unpack
