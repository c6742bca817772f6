// Reading and validating app.yaml. The manifest comes with a downloaded app, so it is treated
// as hostile: every yaml-cpp call stays inside ParseAppYaml, behind limits on size, flow
// collections, nesting, node count and alias expansion.

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <spanstream>
#include <stdexcept>

#include "common/files.hpp"
#include "common/output.hpp"
#include "common/text.hpp"
#include "records/tavrikapps.hpp"

namespace kelposmgr::tavrikapps {
namespace {

// yaml-cpp keeps every token of an open flow collection ("[...]", "{...}") in memory, about
// 270 bytes each, so their separators are counted before parsing.
constexpr size_t kMaxFlowMarks = 10000;
// Nodes of the document, aliases included; a real manifest has a few hundred.
constexpr size_t kMaxNodes = 20000;
// The manifest's own shape is four levels deep; yaml-cpp itself stops at 500.
constexpr int kMaxDepth = 64;

// A separate type lets the void callbacks of LimitCheck stop the parser midway; ParseAppYaml
// catches it and returns a Syntax error.
struct LimitExceeded : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A first pass over the parser's events, before any node is built, so that memory stays small.
class LimitCheck : public YAML::EventHandler {
  public:
    // The handler interface is abstract, so these two must be defined, although a document's start
    // and end count as no node.
    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark&, YAML::anchor_t) override { Count(); }
    // An alias counts as one node here, however large its target is; Decoder's budget covers the
    // expansion.
    void OnAlias(const YAML::Mark&, YAML::anchor_t) override { Count(); }
    void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  const std::string&) override {
        Count();
    }
    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                         YAML::EmitterStyle::value) override {
        Open();
    }
    // Closing a collection gives its level back, so siblings do not add up and only the
    // collections still open count towards kMaxDepth.
    void OnSequenceEnd() override { --depth_; }
    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                    YAML::EmitterStyle::value) override {
        Open();
    }
    void OnMapEnd() override { --depth_; }

  private:
    void Count() {
        // The count is raised before the comparison: node 20000 passes and node 20001 throws.
        if (++nodes_ > kMaxNodes) throw LimitExceeded("yaml: document has too many nodes");
    }
    void Open() {
        Count();
        // Collections 64 levels deep pass, and opening the 65th throws.
        if (++depth_ > kMaxDepth) throw LimitExceeded("yaml: document nested too deeply");
    }
    size_t nodes_ = 0;
    int depth_ = 0;
};

// Names a node's kind for error messages. Numbers and booleans are also "!!str", because scalars
// are not resolved any further; null and undefined nodes share the default.
std::string_view KindName(const YAML::Node& node) {
    switch (node.Type()) {
        case YAML::NodeType::Scalar:
            return "!!str";
        case YAML::NodeType::Sequence:
            return "!!seq";
        case YAML::NodeType::Map:
            return "!!map";
        default:
            return "!!null";
    }
}

// Converts nodes into the manifest's records. Aliases share nodes, so a small document can
// stand for a huge one: every node visited and every byte of text copied is paid from a budget
// that an alias-free document never exhausts.
class Decoder {
  public:
    explicit Decoder(size_t text_size) : bytes_left_(text_size) {}

    // A null node leaves out untouched, so a fresh record keeps its empty string. Scalars are
    // taken as written, never as numbers: version: 1.10 gives "1.10" and not "1.1".
    Error Decode(const YAML::Node& node, std::string_view field, std::string& out) {
        if (Error err = Visit(node)) return err;
        if (node.IsNull()) return {};
        if (!node.IsScalar()) return WrongKind(node, field, "text");
        return Take(node.Scalar(), out);
    }

    Error Decode(const YAML::Node& node, std::string_view field, std::vector<std::string>& out) {
        if (Error err = Visit(node)) return err;
        if (node.IsNull()) return {};
        if (!node.IsSequence()) return WrongKind(node, field, "a list");
        out.clear();
        for (const auto& item : node) {
            // The element is added before it is decoded, so a null item stays as an empty string:
            // [a, ~, b] gives three elements, the middle one empty.
            if (Error err = Decode(item, field, out.emplace_back())) return err;
        }
        return {};
    }

    template <class V>
    Error Decode(const YAML::Node& node, std::string_view field, std::map<std::string, V>& out) {
        return Entries(node, field, [&](const YAML::Node& key, const YAML::Node& value) {
            std::string name;
            if (Error err = Decode(key, field, name)) return err;
            // Indexing creates the record first, so a name with a null value still gets an entry
            // with default content, and a repeated name is decoded into the record already there.
            return Decode(value, field, out[std::move(name)]);
        });
    }

    Error Decode(const YAML::Node& node, std::string_view field,
                 std::map<int64_t, std::string>& out) {
        return Entries(node, field, [&](const YAML::Node& key, const YAML::Node& value) {
            std::string text;
            if (Error err = Decode(key, field, text)) return err;
            auto n = text::ParseInt(text);
            // The error is raised on the key node, so it reports the key's own line. Keys that
            // parse to the same integer share one entry.
            if (!n) return WrongKind(key, field, "an integer key");
            return Decode(value, field, out[*n]);
        });
    }

    Error Decode(const YAML::Node& node, std::string_view field, TavrikCommand& out) {
        return Fields(node, field, [&](std::string_view key, const YAML::Node& value) -> Error {
            // Each value is decoded with its own key as the field, so an error names the inner
            // key, such as "environment", and not the enclosing record.
            if (key == "command") return Decode(value, key, out.Command);
            if (key == "stop-command") return Decode(value, key, out.StopCommand);
            if (key == "start-command") return Decode(value, key, out.StartCommand);
            if (key == "environment") return Decode(value, key, out.Environment);
            if (key == "environmentfiles") return Decode(value, key, out.Environment_files);
            return {};
        });
    }

    Error Decode(const YAML::Node& node, std::string_view field, TavrikVolume& out) {
        return Fields(node, field, [&](std::string_view key, const YAML::Node& value) -> Error {
            if (key == "name") return Decode(value, key, out.Name);
            if (key == "driver") return Decode(value, key, out.Driver);
            if (key == "source") return Decode(value, key, out.Source);
            if (key == "destination") return Decode(value, key, out.Destination);
            if (key == "type") return Decode(value, key, out.Type);
            if (key == "options") return Decode(value, key, out.Options);
            return {};
        });
    }

    Error Decode(const YAML::Node& node, std::string_view field, TavrikApp& out) {
        // The format is the system's to set; a value in the file is not read.
        return Fields(node, field, [&](std::string_view key, const YAML::Node& value) -> Error {
            if (key == "name") return Decode(value, key, out.Name);
            if (key == "version") return Decode(value, key, out.Version);
            if (key == "description") return Decode(value, key, out.Description);
            if (key == "url") return Decode(value, key, out.Url);
            if (key == "apps") return Decode(value, key, out.Apps);
            if (key == "cmds") return Decode(value, key, out.Cmds);
            if (key == "volumes") return Decode(value, key, out.Volumes);
            if (key == "appsorder") return Decode(value, key, out.AppsOrder);
            if (key == "health-check") return Decode(value, key, out.HealthCheck);
            return {};
        });
    }

  private:
    // Calls on_entry(key node, value node) for each pair of a mapping.
    template <class F>
    Error Entries(const YAML::Node& node, std::string_view field, F&& on_entry) {
        // This pays for the mapping node alone; the callbacks pay for the keys and values they
        // look at.
        if (Error err = Visit(node)) return err;
        // A key with nothing after it is a null node and is accepted as an empty mapping.
        if (node.IsNull()) return {};
        if (!node.IsMap()) return WrongKind(node, field, "a mapping");
        for (const auto& pair : node) {
            if (Error err = on_entry(pair.first, pair.second)) return err;
        }
        return {};
    }

    // A record: keys are matched exactly; unknown keys are skipped without being walked.
    template <class F>
    Error Fields(const YAML::Node& node, std::string_view field, F&& on_field) {
        return Entries(node, field, [&](const YAML::Node& key, const YAML::Node& value) {
            // The key does not go through Decode, so its visit is paid here. Its text is only
            // compared, not copied, and costs no bytes.
            if (Error err = Visit(key)) return err;
            // A null key can match no field, so the pair is skipped. Error() is spelled out
            // because this lambda's return type is deduced, and a bare {} has no type to deduce
            // from.
            if (key.IsNull()) return Error();
            if (!key.IsScalar()) return WrongKind(key, field, "a text key");
            return on_field(key.Scalar(), value);
        });
    }

    Error Visit(const YAML::Node&) {
        // The budget is shared by the whole decode. A list of 1000 scalars costs 1001 visits each
        // time an alias leads to it, so reaching it 20 times would need 20020 and fails.
        if (nodes_left_ == 0) return Expanded();
        --nodes_left_;
        return {};
    }

    Error Take(const std::string& text, std::string& out) {
        // Comparing before subtracting keeps the unsigned counter from wrapping. In a 1000-byte
        // document, a 300-byte scalar can be copied three times; the fourth copy finds 100 bytes
        // left and fails.
        if (text.size() > bytes_left_) return Expanded();
        bytes_left_ -= text.size();
        out = text;
        return {};
    }

    static Error Expanded() {
        return Error("yaml: document expands beyond its limits (aliases)", ErrorKind::Syntax);
    }

    static Error WrongKind(const YAML::Node& node, std::string_view field, std::string_view want) {
        return Error(fmt::format("yaml: line {}: cannot unmarshal {} into {} ({})",
                                 node.Mark().line + 1, KindName(node), field, want),
                     ErrorKind::Type);
    }

    // The same number as in LimitCheck: without aliases a node is visited at most once, so a
    // document that passed the first pass cannot run out here.
    size_t nodes_left_ = kMaxNodes;
    size_t bytes_left_;
};

}  // namespace

// A leading '-' could be read as an option on a command line, and "." and ".." name directories.
// With '/' outside the allowed set, a name cannot hold a path. The character ranges are spelled
// out so that the result does not depend on the locale.
bool IsSafeUnitName(std::string_view name) {
    if (name.empty() || name.size() > kMaxUnitNameLength || name == "." || name == ".." ||
        name.starts_with('-')) {
        return false;
    }
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               c == '_' || c == '.' || c == '-';
    });
}

namespace {

using text::HasControl;

Error CheckUnits(const CommandMap& units) {
    for (const auto& [name, unit] : units) {
        if (!IsSafeUnitName(name)) return Error("Unit name not valid");
        // A line break inside one of these texts would begin a new line in a unit file, so a
        // single control character rejects the whole manifest.
        bool control = HasControl(unit.Command) || HasControl(unit.StartCommand) ||
                       HasControl(unit.StopCommand);
        for (const auto& [key, value] : unit.Environment) {
            control = control || HasControl(key) || HasControl(value);
        }
        for (const auto& file : unit.Environment_files) control = control || HasControl(file);
        if (control) return Error("Control character in a command or its environment");
    }
    return {};
}

}  // namespace

// The checks run from cheap to costly, and each one bounds the next: size, separator count, an
// event pass without nodes, then the node tree and its decoding. Moving YAML::Load earlier would
// build the tree before its size is known. Failures are returned as errors, not thrown.
Expected<TavrikApp> ParseAppYaml(std::string_view text) {
    if (text.size() > MaxManifestBytes) {
        return Fail(fmt::format("yaml: document larger than {} bytes", MaxManifestBytes),
                    ErrorKind::Syntax);
    }
    // This counts raw characters, including those in quoted or plain text, so it can overstate the
    // flow entries but not miss a separator. count_if returns a signed type, hence the cast of the
    // limit.
    if (std::count_if(text.begin(), text.end(), [](char c) {
            return c == ',' || c == '[' || c == '{';
        }) > static_cast<std::ptrdiff_t>(kMaxFlowMarks)) {
        return Fail("yaml: document has too many flow collection entries", ErrorKind::Syntax);
    }
    const std::span<const char> bytes(text.data(), text.size());
    try {
        {
            // The first pass consumes its stream, so YAML::Load gets a new one over the same
            // bytes. The inner scope frees the parser before the tree is built.
            std::ispanstream in(bytes);
            YAML::Parser parser(in);
            LimitCheck check;
            parser.HandleNextDocument(check);
        }
        std::ispanstream in(bytes);
        const YAML::Node root = YAML::Load(in);
        TavrikApp app;
        Decoder decoder(text.size());
        // An empty document has a null root and decodes without error to a default TavrikApp;
        // ValidateTavrikApp turns it down later, as Apps is empty.
        if (Error err = decoder.Decode(root, "the manifest", app)) return Fail(std::move(err));
        return app;
    } catch (const LimitExceeded& e) {
        // The two specific types must come before std::exception, which would catch them as well
        // and put a second prefix before their messages.
        return Fail(e.what(), ErrorKind::Syntax);
    } catch (const YAML::Exception& e) {
        return Fail(e.what(), ErrorKind::Syntax);
    } catch (const std::exception& e) {
        return Fail(std::string("yaml: ") + e.what(), ErrorKind::Syntax);
    }
}

// Rewraps errors with text for the user but keeps the kind, and for a failed read also the errno
// value, so callers can still tell the causes apart.
Expected<TavrikApp> AppYamlToStruct(const std::string& path) {
    auto text = files::ReadRegularNoFollow(path, MaxManifestBytes);
    if (!text) {
        const Error& err = text.error();
        return Fail(fmt::format("Error: can not find app.yaml: {}\n", err.message()), err.kind(),
                    err.errnum());
    }
    auto app = ParseAppYaml(*text);
    if (!app) {
        return Fail(fmt::format("Error: failed to Unmarshall Wrong App.Yaml format: {}\n",
                                app.error().message()),
                    app.error().kind());
    }
    return app;
}

// Has three outcomes: false for an empty map, true when each entry fits, and an error for the
// first that does not. An empty Command is an error, while the start and stop commands may be
// empty.
Expected<bool> ValidateTavrikAppCmds(const CommandMap& cmds) {
    if (cmds.empty()) return false;
    for (const auto& [name, cmd] : cmds) {
        if (cmd.Command.empty() || cmd.Command.size() > MaxCommandLength) {
            return Fail("Command too long");
        }
        if (cmd.StartCommand.size() > MaxCommandLength) return Fail("Start Command too long");
        if (cmd.StopCommand.size() > MaxCommandLength) return Fail("Stop Command too long");
    }
    return true;
}

// May change app: without "cmds", Cmds becomes a copy of Apps, so after success Cmds is never
// empty. The name is checked first because the later messages quote it.
Error ValidateTavrikApp(TavrikApp& app) {
    if (!IsValidAppName(app.Name)) return Error("Error: failed Wrong app.yaml Name\n");
    if (app.Apps.empty() || app.Apps.size() > MaxAppUnits) {
        return Error(
            fmt::format("Error: App '{}': failed too much Commands in app.yaml\n", app.Name));
    }
    auto app_error = [&](const Error& err) {
        return Error(fmt::format("Error: App '{}': {}\n", app.Name, err.message()));
    };
    auto had_cmds = ValidateTavrikAppCmds(app.Cmds);
    if (!had_cmds) return app_error(had_cmds.error());
    // The line above tested for an error; this tests the value, where false means that no cmds
    // were given.
    if (!*had_cmds) {
        // The value needs no look here: Apps is known to be non-empty, so the result is either
        // true or an error.
        if (auto apps = ValidateTavrikAppCmds(app.Apps); !apps) return app_error(apps.error());
        app.Cmds = app.Apps;
    }
    // Both dictionaries reach unit files and systemctl, whichever passed the length checks.
    if (Error err = CheckUnits(app.Apps)) return app_error(err);
    if (Error err = CheckUnits(app.Cmds)) return app_error(err);
    if (app.Version.size() > MaxVersionHardLength) {
        return Error(fmt::format("Version App '{}' app.yaml too long\n", app.Name));
    }
    // Past the hard limit above, a missing or long version only causes a warning and the app is
    // still accepted.
    if (app.Version.empty() || app.Version.size() > MaxVersionLength) {
        Print("Warning: App '{}' Version is not set appropriatly or too long", app.Name);
    }
    return {};
}

}  // namespace kelposmgr::tavrikapps
