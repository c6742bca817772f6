/*
 * Follows an app manifest from YAML text to an accepted TavrikApp record. ParseAppYaml judges
 * syntax, shape and size, and is fed complete, empty, misshapen and oversized documents.
 * AppYamlToStruct adds the reading of a file and puts its own message in front of the parser's.
 * ValidateTavrikApp then works on the finished record: it checks names, counts and command
 * lengths, prints a warning for a doubtful version, and fills in Cmds when none are given.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "common/files.hpp"
#include "records/tavrikapps.hpp"

namespace kelposmgr::tavrikapps {
namespace {

TEST(Manifest, ReadsEveryKey) {
    // One document covers several reading rules. The version stays text, so 1.10 does not shrink
    // to 1.1; the alias *env is resolved into the unit; a key without a value gives an empty
    // string; a null cmds reads as none. The keys appformat, unknown and common leave no trace of
    // their own in the record.
    auto app = ParseAppYaml(R"(
name: web
version: 1.10
description: "a <small> app"
url: https://example.com/web.tgz
appformat: docker          # the system's to set
unknown: {deep: [1, 2, {x: y}]}
common: &env
  PORT: 8080
  EMPTY:
apps:
  server:
    command: /bin/server --port 8080
    stop-command: /bin/stop
    start-command: /bin/prepare
    environment: *env
    environmentfiles: [/etc/a.env, /etc/b.env]
  worker:
    command: /bin/worker
cmds: ~
volumes:
  data: {name: data, driver: local, source: /s, destination: /d, type: bind, options: rw}
appsorder:
  1: server
  -2: worker
health-check:
  command: /bin/check
)");
    ASSERT_TRUE(app.has_value()) << app.error().message();
    TavrikApp want;
    want.Name = "web";
    want.Version = "1.10";
    want.Description = "a <small> app";
    want.Url = "https://example.com/web.tgz";
    want.Apps["server"] = {"/bin/server --port 8080",
                           "/bin/stop",
                           "/bin/prepare",
                           {{"PORT", "8080"}, {"EMPTY", ""}},
                           {"/etc/a.env", "/etc/b.env"}};
    want.Apps["worker"].Command = "/bin/worker";
    want.Volumes["data"] = {"data", "local", "/s", "/d", "bind", "rw"};
    // The keys are integers, and negative ones are allowed.
    want.AppsOrder = {{1, "server"}, {-2, "worker"}};
    want.HealthCheck.Command = "/bin/check";
    // Comparing the whole record also catches a field that was filled when it should have stayed
    // at its default.
    EXPECT_EQ(*app, want);

    // A document holding only a comment is no error: it gives a default record, and the missing
    // name is left for validation to refuse.
    auto empty = ParseAppYaml("# nothing here\n");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(*empty, TavrikApp{});
}

TEST(Manifest, WrongShapesAreDecodingErrors) {
    const std::pair<std::string, std::string> cases[] = {
        {"just text", "yaml: line 1: cannot unmarshal !!str into the manifest (a mapping)"},
        {"- name: web", "yaml: line 1: cannot unmarshal !!seq into the manifest (a mapping)"},
        {"apps:\n  - command: x", "yaml: line 2: cannot unmarshal !!seq into apps (a mapping)"},
        {"apps:\n  s:\n    command: {a: b}",
         "yaml: line 3: cannot unmarshal !!map into command (text)"},
        {"apps: {s: /bin/x}", "yaml: line 1: cannot unmarshal !!str into apps (a mapping)"},
        {"cmds: {s: {environment: [A]}}",
         "yaml: line 1: cannot unmarshal !!seq into environment (a mapping)"},
        {"apps: {s: {environmentfiles: /e}}",
         "yaml: line 1: cannot unmarshal !!str into environmentfiles (a list)"},
        {"appsorder: {first: x}",
         "yaml: line 1: cannot unmarshal !!str into appsorder (an integer key)"},
        {"name: [web]", "yaml: line 1: cannot unmarshal !!seq into name (text)"},
        {"? [a]\n: b", "yaml: line 1: cannot unmarshal !!seq into the manifest (a text key)"},
    };
    for (const auto& [text, message] : cases) {
        auto app = ParseAppYaml(text);
        ASSERT_FALSE(app.has_value()) << text;
        EXPECT_EQ(app.error().message(), message);
        EXPECT_EQ(app.error().kind(), ErrorKind::Type) << text;
    }
    // These texts break YAML itself, so the kind is Syntax and not Type. Only the start of the
    // message is compared, leaving yaml-cpp's own wording and position open.
    for (const char* text : {"apps: [", "name: 'open", "a: b\n c: d: e", "\t- x"}) {
        auto app = ParseAppYaml(text);
        ASSERT_FALSE(app.has_value()) << text;
        EXPECT_TRUE(app.error().message().starts_with("yaml-cpp: error at line ")) << text;
        EXPECT_EQ(app.error().kind(), ErrorKind::Syntax) << text;
    }
}

// Each refusal must come quickly and without building the document in memory.
TEST(Manifest, HostileDocumentsAreRefused) {
    // Each letter from b to j lists the one before it ten times. The ten strings of a would become
    // 10^10 at j if the aliases were written out.
    std::string laughs = "a: &a [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
    for (char c = 'b'; c <= 'j'; ++c) {
        std::string prev(1, static_cast<char>(c - 1));
        laughs += std::string(1, c) + ": &" + c + " [";
        for (int i = 0; i < 10; ++i) laughs += (i ? ", *" : "*") + prev;
        laughs += "]\n";
    }
    // The copy is taken before a known key refers to j, so here the same lists are reachable only
    // through unknown keys.
    const std::string unused_laughs = laughs + "lol: *j\n";
    laughs += "apps: {s: {environmentfiles: *j}}\n";

    // Aliases that fit the record's shape: a wide environment referenced from many units.
    std::string wide = "e: &e {";
    // An environment of 2001 entries used by 2000 units would make about four million pairs,
    // though the text holds only a few thousand nodes. The limit therefore has to count what is
    // read through aliases.
    for (int i = 0; i < 2000; ++i) wide += "K" + std::to_string(i) + ": v, ";
    wide += "Z: v}\napps:\n";
    for (int i = 0; i < 2000; ++i) wide += "  u" + std::to_string(i) + ": {environment: *e}\n";

    // Each dash opens a sequence inside the previous one, giving 100000 levels on a single line.
    std::string block_deep;
    for (int i = 0; i < 100000; ++i) block_deep += "- ";
    block_deep += "x\n";

    // Line i is indented by i spaces, so every key nests in the one above. A hundred levels are
    // refused although the text is only about 5 kB.
    std::string indent_deep;
    for (int i = 0; i < 100; ++i) indent_deep += std::string(i, ' ') + "k:\n";

    // This list is wide but only one level deep. It meets the same limit as the 100000 nested
    // brackets in the table below.
    std::string flow_wide = "x: [";
    for (int i = 0; i < 20000; ++i) flow_wide += "a,";
    flow_wide += "a]\n";

    // Block style keeps clear of the flow limit, and the text of under 300 kB is below the size
    // limit, so the count of nodes is what refuses it.
    std::string many_nodes;
    for (int i = 0; i < 30000; ++i) many_nodes += "k" + std::to_string(i) + ": v\n";

    // An empty message marks a document that has to parse. The others name the limit that stopped
    // them, so a refusal for another reason fails the test too.
    const std::pair<std::string, std::string> cases[] = {
        {laughs, "yaml: line 9: cannot unmarshal !!seq into environmentfiles (text)"},
        {unused_laughs, ""},  // yaml-cpp shares aliased nodes; unknown keys are not walked
        {wide, "yaml: document expands beyond its limits (aliases)"},
        {"apps: &a {s: *a}", ""},  // a cycle stops at the record's shape
        {std::string(100000, '[') + std::string(100000, ']'),
         "yaml: document has too many flow collection entries"},
        {block_deep, "yaml: document nested too deeply"},
        {indent_deep, "yaml: document nested too deeply"},
        {flow_wide, "yaml: document has too many flow collection entries"},
        {many_nodes, "yaml: document has too many nodes"},
        {"description: " + std::string(3 << 20, 'x'), "yaml: document larger than 1048576 bytes"},
    };
    for (const auto& [text, message] : cases) {
        auto app = ParseAppYaml(text);
        if (message.empty()) {
            // GoogleTest evaluates the streamed part only on failure, so error() is not asked of a
            // successful result.
            EXPECT_TRUE(app.has_value()) << app.error().message();
            continue;
        }
        // Some of these documents run to megabytes; the first 40 characters are enough to tell
        // them apart in a failure report.
        ASSERT_FALSE(app.has_value()) << text.substr(0, 40);
        EXPECT_EQ(app.error().message(), message);
    }

    // Within the limits, size alone is no reason to refuse.
    auto big = ParseAppYaml("name: web\ndescription: " + std::string(MaxManifestBytes - 40, 'x'));
    // The two keys and their punctuation take 23 bytes, so the document ends 17 bytes below the
    // limit.
    ASSERT_TRUE(big.has_value()) << big.error().message();
    EXPECT_EQ(big->Name, "web");
}

class ManifestFile : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test programs running side by side out of each other's directory.
        // Tests within one process reuse the path, hence the removal in TearDown.
        dir_ = std::filesystem::temp_directory_path() /
               ("kelpos-manifest-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string Write(std::string_view text) {
        const std::string path = (dir_ / "app.yaml").string();
        // ASSERT_FALSE would not compile here, because it returns without a value from a function
        // that has to return the path.
        EXPECT_FALSE(files::WriteFile(path, text, 0644));
        return path;
    }
    std::filesystem::path dir_;
};

TEST_F(ManifestFile, ErrorsCarryTheirMessages) {
    // A file that cannot be opened and one that is too large share the "can not find" wording; a
    // file that was read but misparsed gets a different one.
    const std::string missing = (dir_ / "none.yaml").string();
    auto app = AppYamlToStruct(missing);
    ASSERT_FALSE(app.has_value());
    EXPECT_EQ(app.error().message(),
              "Error: can not find app.yaml: open " + missing + ": no such file or directory\n");

    // The content is one long YAML comment, valid in itself and a single byte over the limit, so
    // nothing but the size can refuse it.
    std::string path = Write(std::string(MaxManifestBytes + 1, '#'));
    app = AppYamlToStruct(path);
    ASSERT_FALSE(app.has_value());
    EXPECT_EQ(app.error().message(),
              "Error: can not find app.yaml: read " + path + ": file too large\n");

    app = AppYamlToStruct(Write("apps: [x]\n"));
    ASSERT_FALSE(app.has_value());
    EXPECT_EQ(app.error().message(),
              "Error: failed to Unmarshall Wrong App.Yaml format: yaml: line 1: cannot unmarshal "
              "!!seq into apps (a mapping)\n");

    app = AppYamlToStruct(Write("name: web\napps: {web: {command: /bin/web}}\n"));
    ASSERT_TRUE(app.has_value());
    EXPECT_EQ(app->Apps.at("web").Command, "/bin/web");
}

// The baseline passes validation without printing, so whatever a case reports comes from its own
// change.
TavrikApp ValidApp() {
    TavrikApp app;
    app.Name = "web";
    app.Version = "1.0";
    app.Apps["server"].Command = "/bin/server";
    return app;
}

TEST(ManifestValidation, Cases) {
    using Change = void (*)(TavrikApp&);
    // The error is the returned message and printed is the expected standard output. Both empty
    // means silent acceptance; only printed filled means accepted with a warning.
    struct Case {
        Change change;
        std::string error;
        std::string printed;
    };
    const std::string bad_name = "Error: failed Wrong app.yaml Name\n";
    const std::string bad_count = "Error: App 'web': failed too much Commands in app.yaml\n";
    const std::string warning = "Warning: App 'web' Version is not set appropriatly or too long";
    // The rows sit close to the limits. A name of one character or of 65 is refused. A version is
    // quiet at 64 characters, draws a warning when empty or at 100 and 128, and is refused at 129.
    const Case cases[] = {
        {[](TavrikApp&) {}, "", ""},
        {[](TavrikApp& a) { a.Name = "my-app_2.0"; }, "", ""},
        {[](TavrikApp& a) { a.Name = ""; }, bad_name, ""},
        {[](TavrikApp& a) { a.Name = "w"; }, bad_name, ""},
        {[](TavrikApp& a) { a.Name = std::string(65, 'w'); }, bad_name, ""},
        {[](TavrikApp& a) { a.Name = ".."; }, bad_name, ""},
        {[](TavrikApp& a) { a.Name = "my app"; }, bad_name, ""},
        {[](TavrikApp& a) { a.Name = "a/b"; }, bad_name, ""},
        {[](TavrikApp& a) { a.Name = "app!"; }, bad_name, ""},
        {[](TavrikApp& a) { a.Apps.clear(); }, bad_count, ""},
        {[](TavrikApp& a) {
             // Together with the baseline's own unit this makes eleven, one too many.
             for (int i = 0; i < 10; ++i) a.Apps["u" + std::to_string(i)].Command = "/x";
         },
         bad_count, ""},
        {[](TavrikApp& a) {
             // Nine more make ten units, the largest number accepted.
             for (int i = 0; i < 9; ++i) a.Apps["u" + std::to_string(i)].Command = "/x";
         },
         "", ""},
        {[](TavrikApp& a) { a.Apps["server"].Command = ""; },
         "Error: App 'web': Command too long\n", ""},
        {[](TavrikApp& a) { a.Apps["server"].Command = std::string(1025, 'c'); },
         "Error: App 'web': Command too long\n", ""},
        {[](TavrikApp& a) {
             // All three commands sit exactly at the limit of 1024; the rows around this one go
             // one character over.
             a.Apps["server"] = {
                 std::string(1024, 'c'), std::string(1024, 's'), std::string(1024, 'p'), {}, {}};
         },
         "", ""},
        {[](TavrikApp& a) { a.Apps["server"].StartCommand = std::string(1025, 'p'); },
         "Error: App 'web': Start Command too long\n", ""},
        {[](TavrikApp& a) { a.Apps["server"].StopCommand = std::string(1025, 's'); },
         "Error: App 'web': Stop Command too long\n", ""},
        {[](TavrikApp& a) {
             // Two mistakes at once show the order of checks: the command is reported before the
             // stop command is looked at.
             a.Apps["server"].Command = "";
             a.Apps["server"].StopCommand = std::string(1025, 's');
         },
         "Error: App 'web': Command too long\n", ""},
        // cmds, when given, are checked instead of apps
        {[](TavrikApp& a) {
             // The overlong command in Apps goes unnoticed because Cmds is present. The row after
             // this one sets only a start command in Cmds, so the empty command beside it is what
             // gets reported.
             a.Apps["server"].Command = std::string(2000, 'c');
             a.Cmds["server"].Command = "/bin/server";
         },
         "", ""},
        {[](TavrikApp& a) { a.Cmds["server"].StartCommand = std::string(1025, 'p'); },
         "Error: App 'web': Command too long\n", ""},
        {[](TavrikApp& a) { a.Version = std::string(64, 'v'); }, "", ""},
        {[](TavrikApp& a) { a.Version = std::string(100, 'v'); }, "", warning},
        {[](TavrikApp& a) { a.Version = std::string(128, 'v'); }, "", warning},
        {[](TavrikApp& a) { a.Version = ""; }, "", warning},
        {[](TavrikApp& a) { a.Version = std::string(129, 'v'); },
         "Version App 'web' app.yaml too long\n", ""},
        // unit names become file names and systemctl arguments, commands lines of unit files
        {[](TavrikApp& a) { a.Apps["../../etc/x"].Command = "/x"; },
         "Error: App 'web': Unit name not valid\n", ""},
        {[](TavrikApp& a) { a.Apps["--help"].Command = "/x"; },
         "Error: App 'web': Unit name not valid\n", ""},
        {[](TavrikApp& a) { a.Cmds["a@b"].Command = "/x"; },
         "Error: App 'web': Unit name not valid\n", ""},
        {[](TavrikApp& a) { a.Apps["a"].Command = "/x"; }, "", ""},
        {[](TavrikApp& a) { a.Apps["server"].Command = "/x\nUser=root"; },
         "Error: App 'web': Control character in a command or its environment\n", ""},
        {[](TavrikApp& a) {
             // The length check skips Apps once Cmds is given, but the control character check
             // does not: the line break in the Apps environment is still refused. A tab, as in the
             // next row, is allowed.
             a.Apps["server"].Command = std::string(2000, 'c');
             a.Cmds["server"].Command = "/x";
             a.Apps["server"].Environment["K"] = "v\r\n[Service]";
         },
         "Error: App 'web': Control character in a command or its environment\n", ""},
        {[](TavrikApp& a) { a.Apps["server"].Command = "/x\targ"; }, "", ""},
    };
    int i = 0;
    for (const auto& c : cases) {
        // A new record for each case, because validation writes into the one it is given.
        TavrikApp app = ValidApp();
        c.change(app);
        ::testing::internal::CaptureStdout();
        Error err = ValidateTavrikApp(app);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed) << "case " << i;
        EXPECT_EQ(err.message(), c.error) << "case " << i;
        // The error's truth value has to agree with its message, since callers test the former.
        EXPECT_EQ(static_cast<bool>(err), !c.error.empty()) << "case " << i;
        ++i;
    }
}

TEST(ManifestValidation, MissingCmdsBecomeTheApps) {
    TavrikApp app = ValidApp();
    app.Apps["worker"].Command = "/bin/worker";
    // Validation changes its argument: with no Cmds given, it copies Apps into them.
    ASSERT_FALSE(ValidateTavrikApp(app));
    EXPECT_EQ(app.Cmds, app.Apps);

    TavrikApp own = ValidApp();
    // Given commands are kept as they are; the units from Apps are not merged in.
    own.Cmds["other"].Command = "/bin/other";
    ASSERT_FALSE(ValidateTavrikApp(own));
    EXPECT_EQ(own.Cmds.size(), 1u);
    EXPECT_TRUE(own.Cmds.contains("other"));

    // No commands at all is a success holding false, which is distinct from a refusal.
    auto none = ValidateTavrikAppCmds({});
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace kelposmgr::tavrikapps
