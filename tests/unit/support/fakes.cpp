/*
 * Lets a test script the replies of fake system programs, read back the calls they logged and wipe
 * the sandbox in between. The file system is the sole channel: Script turns a rule into a small
 * directory under rules/<program> in the fakes directory, and ReadCallLog parses calls.log beside
 * it. LineParser reverses the encoding that AppendJsonString writes, so arguments with quotes,
 * newlines or control bytes survive the trip. Setup errors end in Die, while ReadCallLog and
 * SandboxProblem hand their message back. ResetSandbox deletes real paths, so it must pass
 * SandboxProblem first.
 */
#include "support/fakes.hpp"

#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace kelposmgr::testing {
namespace {

namespace fs = std::filesystem;

// Two lines are read from it: the host's mount namespace link text, then its UTS one.
// SandboxProblem compares both with this process's own links.
constexpr const char* kMarker = "/run/kelpos-sandbox";
constexpr const char* kSandboxHostname = "kelpos-test";
// What statfs reports in f_type for a tmpfs.
constexpr long kTmpfsMagic = 0x01021994;

// Places the agent writes; the sandbox mounts a fresh tmpfs on each.
constexpr const char* kAgentDirs[] = {
    "/data",
    "/boot",
    "/run/kelpos-manager",
    "/etc/systemd/system",
    "/etc/kelpos",
    "/etc/wpa_supplicant",
    "/sys/class/leds",
};

// Aborts instead of throwing, so the void helpers need no error result and a test cannot carry on
// with a half-made setup.
[[noreturn]] void Die(const std::string& message) {
    std::fprintf(stderr, "kelposmgr::testing: %s\n", message.c_str());
    std::fflush(stderr);
    std::abort();
}

// Folds an unset variable and an empty one into the same case, so callers test for empty() alone.
std::string FakesDirOrEmpty() {
    const char* dir = std::getenv("KELPOS_FAKES");
    return dir == nullptr ? std::string() : std::string(dir);
}

fs::path RequireFakesDir() {
    std::string dir = FakesDirOrEmpty();
    std::error_code ec;
    // With the error code overload, a path that cannot be examined counts as not a directory
    // instead of throwing.
    if (dir.empty() || !fs::is_directory(dir, ec)) {
        Die("KELPOS_FAKES is not set to a directory: run the tests under scripts/sandbox");
    }
    return dir;
}

std::expected<std::string, std::string> ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::unexpected("cannot read " + path.string());
    }
    std::ostringstream content;
    // Inserting from an empty file sets failbit on content, which does no harm here: str() still
    // returns an empty string.
    content << in.rdbuf();
    return content.str();
}

// Returns the error message, so an empty string means success; callers must not read the result as
// content.
std::string WriteFile(const fs::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Closed before the check below so that a failure to flush the buffered bytes is also
    // reported.
    out.close();
    return out ? std::string() : "cannot write " + path.string();
}

// The fakes' encoding of one text: '"', '\', newline and tab escaped as in
// JSON, other control bytes as \u00xx, every other byte as it is.
void AppendJsonString(std::string& out, std::string_view text) {
    out += '"';
    for (char c : text) {
        // char may be signed: the byte 0xe2 would then be negative, fall below 0x20 and be escaped
        // instead of copied.
        auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    out += '"';
}

// Writes a compact array with no spaces: show and -p become ["show","-p"], and an empty list
// becomes [].
std::string EncodeArgs(const std::vector<std::string>& args) {
    std::string out = "[";
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i != 0) out += ',';
        AppendJsonString(out, args[i]);
    }
    out += ']';
    return out;
}

// Encodes one code point in one to four bytes. For 0xe9 the second branch gives 0xc0|3 = 0xc3 and
// 0x80|0x29 = 0xa9. The last branch is reached through a combined surrogate pair, since Hex4
// yields at most 0xffff.
void AppendUtf8(std::string& out, unsigned code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xc0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3f));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xe0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (code & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (code & 0x3f));
    }
}

// Parses one log line: a JSON array of strings.
class LineParser {
  public:
    // Keeps a view, so the text must outlive the parser. pos_ is not rewound, so one parser serves
    // one Parse.
    explicit LineParser(std::string_view line) : line_(line) {}

    std::expected<Call, std::string> Parse() {
        Call call;
        if (!Eat('[')) return Fail("expected '['");
        // An empty array goes to Finish as well, which rejects it for lacking a program name.
        if (Eat(']')) return Finish(std::move(call));
        while (true) {
            std::string item;
            if (!String(item)) return Fail("bad string");
            call.push_back(std::move(item));
            if (Eat(']')) return Finish(std::move(call));
            // After a comma the loop demands another string, so a trailing comma as in ["a",]
            // fails as a bad string.
            if (!Eat(',')) return Fail("expected ',' or ']'");
        }
    }

  private:
    // Advances on a match and leaves pos_ alone otherwise, so callers can try one character after
    // another.
    bool Eat(char c) {
        if (pos_ < line_.size() && line_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    bool Hex4(unsigned& value) {
        // Checked once for all four digits, so the loop below can index without further tests.
        if (pos_ + 4 > line_.size()) return false;
        value = 0;
        for (int i = 0; i < 4; ++i) {
            char c = line_[pos_++];
            value <<= 4;
            if (c >= '0' && c <= '9')
                value |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                value |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                value |= static_cast<unsigned>(c - 'A' + 10);
            else
                return false;
        }
        return true;
    }

    // Reads a quoted string and appends its decoded bytes to out. Running off the end without a
    // closing quote returns false, and Parse then drops the partial text.
    bool String(std::string& out) {
        if (!Eat('"')) return false;
        while (pos_ < line_.size()) {
            char c = line_[pos_++];
            if (c == '"') return true;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (pos_ >= line_.size()) return false;
            switch (char e = line_[pos_++]) {
                case '"':
                case '\\':
                case '/':
                    out += e;
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'u': {
                    unsigned code = 0;
                    if (!Hex4(code)) return false;
                    if (code >= 0xd800 && code < 0xdc00 && Eat('\\') && Eat('u')) {
                        unsigned low = 0;
                        if (!Hex4(low) || low < 0xdc00 || low >= 0xe000) return false;
                        // Joins a surrogate pair into one code point: d83d and de00 give 0x10000 +
                        // (0x3d << 10) + 0x200 = 0x1f600.
                        code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
                    }
                    AppendUtf8(out, code);
                    break;
                }
                default:
                    return false;
            }
        }
        return false;
    }

    // Each successful parse ends here, which guarantees that a Call has at least its program name;
    // Calls relies on that when it takes front().
    std::expected<Call, std::string> Finish(Call call) {
        if (pos_ != line_.size()) return Fail("text after ']'");
        if (call.empty()) return Fail("no program name");
        return call;
    }

    std::unexpected<std::string> Fail(const std::string& what) {
        return std::unexpected(what + " at byte " + std::to_string(pos_) + " of call log line '" +
                               std::string(line_) + "'");
    }

    std::string_view line_;
    std::size_t pos_ = 0;
};

// Gives the suffix of a rule's directory name. The return after the switch covers a value outside
// the enum.
const char* KindName(Match match) {
    switch (match) {
        case Match::kExact:
            return "exact";
        case Match::kPrefix:
            return "prefix";
        case Match::kGlob:
            return "glob";
        case Match::kDefault:
            return "default";
    }
    return "exact";
}

// Rules are directories named by a 10-digit sequence number and their kind;
// the fake reads them in name order, so later rules are newer.
unsigned long NextSequence(const fs::path& dir) {
    // Stays 1 when the directory is empty or cannot be listed. With 0000000001.exact and
    // 0000000007.glob present the result is 8.
    unsigned long next = 1;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        // The length test comes first because the next checks index up to the eleventh character.
        // Staging directories start with a dot and so fail the digit test.
        if (name.size() > 10 && name[10] == '.' &&
            std::all_of(name.begin(), name.begin() + 10,
                        [](char c) { return c >= '0' && c <= '9'; })) {
            next = std::max(next, std::strtoul(name.substr(0, 10).c_str(), nullptr, 10) + 1);
        }
    }
    return next;
}

// Empties the directory but keeps the directory itself, which is a mount point in the sandbox.
std::string ClearDirectory(const fs::path& dir) {
    // Collect first: removing while iterating would skip entries.
    std::vector<fs::path> entries;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        entries.push_back(it->path());
    }
    // Catches a failed open as well as a failed step, since both end the loop with ec set.
    if (ec) return "cannot list " + dir.string() + ": " + ec.message();
    for (const auto& entry : entries) {
        fs::remove_all(entry, ec);
        if (ec) return "cannot remove " + entry.string() + ": " + ec.message();
    }
    return "";
}

}  // namespace

// Returns the first problem found. ResetSandbox depends on this being strict, because it deletes
// whatever lies in the agent's directories.
std::string SandboxProblem() {
    std::string fakes = FakesDirOrEmpty();
    std::error_code ec;
    if (fakes.empty() || !fs::is_directory(fakes, ec)) {
        return "KELPOS_FAKES is not set to a directory";
    }
    auto marker = ReadFile(kMarker);
    if (!marker) return "no sandbox marker " + std::string(kMarker);
    std::istringstream lines(*marker);
    // If the marker has fewer than two lines, the missing one stays empty and is refused below.
    std::string host_mnt, host_uts;
    std::getline(lines, host_mnt);
    std::getline(lines, host_uts);
    for (const auto& [link, host] :
         {std::pair{"/proc/self/ns/mnt", host_mnt}, std::pair{"/proc/self/ns/uts", host_uts}}) {
        fs::path own = fs::read_symlink(link, ec);
        // The link text names the namespace, so equal text means the process still shares it with
        // the host.
        if (ec || host.empty() || own.string() == host) {
            return std::string("not in a namespace of its own: ") + link;
        }
    }
    for (const char* dir : kAgentDirs) {
        struct statfs info {};
        // The cast is there because the type of f_type differs between architectures.
        if (::statfs(dir, &info) != 0 || static_cast<long>(info.f_type) != kTmpfsMagic) {
            return std::string(dir) + " is not a tmpfs";
        }
    }
    return "";
}

bool InSandbox() {
    return SandboxProblem().empty();
}

std::string FakesDir() {
    return RequireFakesDir().string();
}

// Checks the rule before touching the disk, builds it in a staging directory and renames that to
// its final numbered name.
void Script(const Rule& rule) {
    fs::path fakes = RequireFakesDir();
    // The name becomes a path component: a slash would put the rule in another directory, and a
    // leading one would discard the fakes path altogether.
    if (rule.program.empty() || rule.program.find('/') != std::string::npos) {
        Die("bad program name '" + rule.program + "'");
    }
    if (rule.reply.status < 0 || rule.reply.status > 255) {
        Die("exit status out of range for " + rule.program + ": " +
            std::to_string(rule.reply.status));
    }
    if (rule.times < 0) Die("negative use count for " + rule.program);

    std::string args;
    // Exact and prefix rules store one encoded line, the same form EncodeArgs gives for a logged
    // array. Glob patterns are stored raw, one per line.
    if (rule.match == Match::kExact || rule.match == Match::kPrefix) {
        args = EncodeArgs(rule.args) + "\n";
    } else if (rule.match == Match::kGlob) {
        for (const auto& pattern : rule.args) {
            // With one pattern per line, a line break would turn one pattern into two.
            if (pattern.find('\n') != std::string::npos) {
                Die("glob pattern with a line break for " + rule.program);
            }
            args += pattern + "\n";
        }
    }

    // Written under a hidden name, then renamed: a fake running meanwhile
    // never sees half a rule.
    static std::atomic<unsigned> counter{0};
    fs::path dir = fakes / "rules" / rule.program;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) Die("cannot create " + dir.string() + ": " + ec.message());
    // The process id and the counter keep concurrent writers apart. Staging inside dir keeps the
    // rename within one parent directory.
    fs::path staging =
        dir / (".new-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::create_directory(staging, ec);
    if (ec) Die("cannot create " + staging.string() + ": " + ec.message());

    std::string problem;
    // Keeps the first error and skips later writes, so one check after the last put is enough.
    auto put = [&](const char* name, std::string_view content) {
        if (problem.empty()) problem = WriteFile(staging / name, content);
    };
    if (rule.match != Match::kDefault) put("args", args);
    if (!rule.reply.out.empty()) put("stdout", rule.reply.out);
    if (!rule.reply.err.empty()) put("stderr", rule.reply.err);
    // Written for every rule, so a finished rule directory is never empty; the rename below relies
    // on that.
    put("status", std::to_string(rule.reply.status) + "\n");
    if (rule.times > 0) put("times", std::to_string(rule.times) + "\n");
    if (!problem.empty()) Die(problem);

    // Another writer may take the number between the scan and the rename. Renaming onto a
    // directory that has content fails, and the loop then tries the next number.
    for (unsigned long seq = NextSequence(dir);; ++seq) {
        char name[32];
        // Zero padding makes name order equal number order: 0000000009 sorts before 0000000010,
        // while a bare 9 would sort after 10.
        std::snprintf(name, sizeof name, "%010lu.%s", seq, KindName(rule.match));
        fs::path target = dir / name;
        if (fs::exists(target, ec)) continue;
        fs::rename(staging, target, ec);
        if (!ec) return;
        if (ec != std::errc::directory_not_empty && ec != std::errc::file_exists) {
            Die("cannot rename " + staging.string() + ": " + ec.message());
        }
    }
}

void ScriptProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::string& out, int status, const std::string& err) {
    // times keeps its default of 0 here and in the helpers below, so these rules do not retire.
    Script({program, Match::kExact, args, {out, status, err}});
}

void ScriptPrefix(const std::string& program, const std::vector<std::string>& args,
                  const std::string& out, int status, const std::string& err) {
    Script({program, Match::kPrefix, args, {out, status, err}});
}

void ScriptGlob(const std::string& program, const std::vector<std::string>& patterns,
                const std::string& out, int status, const std::string& err) {
    Script({program, Match::kGlob, patterns, {out, status, err}});
}

void ScriptDefault(const std::string& program, const std::string& out, int status,
                   const std::string& err) {
    Script({program, Match::kDefault, {}, {out, status, err}});
}

void ResetFakes() {
    fs::path fakes = RequireFakesDir();
    std::error_code ec;
    // Removing a directory that does not exist is not an error, so a reset before the first rule
    // works.
    fs::remove_all(fakes / "rules", ec);
    if (ec) Die("cannot remove rules: " + ec.message());
    std::string problem = WriteFile(fakes / "calls.log", "");
    if (!problem.empty()) Die(problem);
}

std::expected<std::vector<Call>, std::string> ReadCallLog() {
    fs::path log = RequireFakesDir() / "calls.log";
    std::error_code ec;
    // A log that does not exist yet means that nothing was called, not a failure.
    if (!fs::exists(log, ec)) return std::vector<Call>{};
    auto content = ReadFile(log);
    if (!content) return std::unexpected(content.error());
    std::vector<Call> calls;
    std::size_t start = 0;
    while (start < content->size()) {
        std::size_t end = content->find('\n', start);
        // A last line without its newline is reported instead of dropped, so a half-written call
        // cannot go unnoticed.
        if (end == std::string::npos) return std::unexpected("unterminated last line in call log");
        auto call = LineParser(std::string_view(*content).substr(start, end - start)).Parse();
        if (!call) return std::unexpected(call.error());
        calls.push_back(std::move(*call));
        start = end + 1;
    }
    return calls;
}

std::vector<Call> AllCalls() {
    auto calls = ReadCallLog();
    if (!calls) Die(calls.error());
    return std::move(*calls);
}

// Drops the program name: ip with link becomes {"link"}. A call without arguments still counts, as
// an empty list.
std::vector<std::vector<std::string>> Calls(std::string_view program) {
    std::vector<std::vector<std::string>> found;
    for (auto& call : AllCalls()) {
        if (call.front() == program) found.emplace_back(call.begin() + 1, call.end());
    }
    return found;
}

std::string ResetSandbox() {
    // Must stay ahead of every deletion; outside the sandbox the same paths belong to the host.
    if (std::string problem = SandboxProblem(); !problem.empty()) {
        return "refusing to reset outside the sandbox: " + problem;
    }
    for (const char* dir : kAgentDirs) {
        if (std::string problem = ClearDirectory(dir); !problem.empty()) return problem;
    }
    if (::sethostname(kSandboxHostname, std::char_traits<char>::length(kSandboxHostname)) != 0) {
        return "cannot set the host name";
    }
    // A new file rather than a rewrite: a test may have left a symlink or
    // odd mode behind.
    std::error_code ec;
    fs::remove("/etc/hostname", ec);
    if (std::string problem = WriteFile("/etc/hostname", std::string(kSandboxHostname) + "\n");
        !problem.empty()) {
        return problem;
    }
    // The mode at creation depends on the umask, which a test may have changed, so it is set
    // explicitly.
    fs::permissions("/etc/hostname", fs::perms(0644), ec);
    // Unlike the steps above, a failure in here aborts instead of being returned.
    ResetFakes();
    return "";
}

}  // namespace kelposmgr::testing
