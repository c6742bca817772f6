/*
 * Registers options bound to the caller's variables and fills those variables from the argument
 * list. Parse resolves each name with Find and writes the target at once, so options before a
 * faulty one keep their new values when it returns an error. Syntax errors go through Complain,
 * which prints the message and the usage before returning the message as an Error.
 */
#include "common/flags.hpp"

#include <unistd.h>

#include <algorithm>
#include <optional>

#include <fmt/format.h>

namespace kelposmgr::flags {
namespace {

void WriteStderr(std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n <= 0) return;
        text.remove_prefix(static_cast<size_t>(n));
    }
}

// Go's %q for the few texts a complaint quotes.
std::string Quote(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\x{:02x}", c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::optional<bool> ParseBool(std::string_view text) {
    for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
        if (text == t) return true;
    }
    for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
        if (text == f) return false;
    }
    return std::nullopt;
}

}  // namespace

bool IsHelpRequest(const Error& err) {
    return err && err.message() == kErrHelp;
}

void FlagSet::Bool(std::string name, bool* target, std::string usage) {
    // Exactly one of the two target pointers is set, and Parse and PrintUsage tell the option's
    // type from that.
    flags_.push_back(Flag{std::move(name), std::move(usage), target, nullptr, {}});
}

void FlagSet::String(std::string name, std::string* target, std::string usage) {
    // The default is copied at registration, so usage printed after parsing has changed the target
    // still shows the original.
    flags_.push_back(Flag{std::move(name), std::move(usage), nullptr, target, *target});
}

const FlagSet::Flag* FlagSet::Find(std::string_view name) const {
    for (const Flag& flag : flags_) {
        if (flag.name == name) return &flag;
    }
    return nullptr;
}

Error FlagSet::Complain(std::string message) const {
    WriteStderr(message + "\n");
    PrintUsage();
    return Error(std::move(message));
}

void FlagSet::PrintUsage() const {
    std::vector<const Flag*> sorted;
    sorted.reserve(flags_.size());
    for (const Flag& flag : flags_) sorted.push_back(&flag);
    // Pointers are sorted rather than flags_ itself, which keeps this method const.
    std::ranges::sort(sorted, {}, &Flag::name);
    std::string text = fmt::format("Usage of {}:\n", name_);
    for (const Flag* flag : sorted) {
        std::string line = "  -" + flag->name;
        if (flag->text) line += " string";
        // "  -v" is 4 characters long, so its usage follows on the same line; longer names, and
        // text options because of " string", move it to the next.
        line += line.size() <= 4 ? "\t" : "\n    \t";
        line += flag->usage;
        if (flag->text && !flag->default_text.empty()) {
            line += " (default " + Quote(flag->default_text) + ")";
        }
        text += line + "\n";
    }
    WriteStderr(text);
}

Error FlagSet::Parse(const std::vector<std::string>& args) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.size() < 2 || arg[0] != '-') break;
        if (arg == "--") break;
        const size_t dashes = arg[1] == '-' ? 2 : 1;
        std::string name = arg.substr(dashes);
        // Refuses "---x" and "--=x"; a bare "--" has already ended the loop.
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            return Complain("bad flag syntax: " + arg);
        }
        std::optional<std::string> value;
        // Splits at the first '=' only, so "-a=b=c" gives the name "a" and the value "b=c".
        if (auto eq = name.find('=', 1); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        const Flag* flag = Find(name);
        if (!flag) {
            // Reached only when the set has no such option, so a program can define its own -h or
            // -help.
            if (name == "help" || name == "h") {
                PrintUsage();
                return Error(std::string(kErrHelp));
            }
            return Complain("flag provided but not defined: -" + name);
        }
        if (flag->boolean) {
            // A boolean never consumes the next argument: "-v false" turns v on, and parsing then
            // stops at "false".
            bool on = true;
            if (value) {
                auto parsed = ParseBool(*value);
                if (!parsed) {
                    return Complain("invalid boolean value " + Quote(*value) + " for -" + name +
                                    ": parse error");
                }
                on = *parsed;
            }
            *flag->boolean = on;
            continue;
        }
        if (!value) {
            if (i + 1 >= args.size()) return Complain("flag needs an argument: -" + name);
            // The next argument is taken whatever it looks like, even with a leading dash.
            value = args[++i];
        }
        *flag->text = *value;
    }
    return {};
}

}  // namespace kelposmgr::flags
