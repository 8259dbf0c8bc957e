// The programs' command lines as a person meets them: help, version, usage errors and the
// listings, run as the built programs with a home of their own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Services/Agents/AgentToolCatalog.hpp"
#include "platform/base/Version.hpp"
#include "tests/integration/mcp/ChildProcess.hpp"
#include "tests/support/LocalProcesses.hpp"
#include "tests/support/OwnHome.hpp"
#include "tests/support/TempDir.hpp"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Env = testing::EnvironmentChanges;

// Runs one program at a time with its input closed and compares exit status, stdout and stderr.
// The statuses carry meaning: 0 is success, 2 a wrong command line or a refused request, 1 a
// failure such as a service that is not running, and 3 a helper that tessary-fanctl cannot reach.
// Every test has a fresh home and a helper path inside it, so runs within one test share only the
// files there. Tests that need the service start it with startService() and end it themselves with
// SIGTERM.
const fs::path kBin = fs::path(TESSARY_BUILD_DIR) / "bin";
const fs::path kService = fs::path(TESSARY_BUILD_DIR) / "Tessary.app" / "Contents" / "MacOS" / "Tessary";
// Each name must be a file in the bin folder, where run() looks. The service lives in the
// application bundle and is not in this list.
const std::vector<std::string> kPrograms{
    "tessary",         "tessary-widget-host",         "tessary-fanctl", "tessary-open", "tessary-demo-host",
    "tessary-smc-sim", "com.orvane.Tessary.SMCHelper"};
// Kept by hand: the listing test checks that these keys appear, not that there are no others, so a
// new setting is covered only once it is added here.
const std::vector<std::string> kSettings{"allowAgents", "groupProcessesByApp", "temperatureUnit",
                                         "publicIPURL", "fanCurves",           "metricsListen"};

// A status of -1 means the child yielded no exit status; it matches none of the expected values,
// so such a run fails its test.
struct Finished {
    int status = -1;
    std::string out, err;
};

class CommandLineTest : public ::testing::Test {
protected:
    CommandLineTest() {
        ::signal(SIGPIPE, SIG_IGN);
        // The log level and the journal variable are given no value, so that the shell or service
        // manager running the tests does not change the stderr text compared below.
        env_ = testing::ownHomeEnvironment(
            dir_.path(), {{"TESSARY_HELPER_SOCKET", (dir_.path() / "no-helper.sock").string()},
                          {"TESSARY_LOG_LEVEL", std::nullopt},
                          {"JOURNAL_STREAM", std::nullopt}});
    }

    // Closing the input gives a program that reads it an immediate end instead of a hang. Both
    // outputs are drained before the wait, because a child stuck on a full pipe would never exit.
    Finished runPath(const fs::path& program, const std::vector<std::string>& args) {
        testing::ChildProcess child(program.string(), env_, args);
        child.closeInput();
        Finished finished;
        finished.out = child.rest(false);
        finished.err = child.rest(true);
        finished.status = child.wait().value_or(-1);
        return finished;
    }
    Finished run(const std::string& program, const std::vector<std::string>& args) {
        return runPath(kBin / program, args);
    }

    // The service, once it reported that it is ready; nothing when it did not.
    std::unique_ptr<testing::ChildProcess> startService() {
        // Must be listening before the service starts, since the child learns the address from its
        // environment. It ends with this function; only the ready message is needed.
        testing::NotifyListener notify(dir_.path() / "notify.sock");
        Env env = env_;
        env.push_back(notify.environment());
        auto service = std::make_unique<testing::ChildProcess>(kService.string(), env);
        // A program that never started is caught first, without waiting for a message that cannot
        // come.
        if (!service->started() || !notify.waitFor("READY=1")) return nullptr;
        return service;
    }

    tessary::testing::TempDir dir_;
    Env env_;
};

TEST_F(CommandLineTest, EveryProgramAnswersHelpAndVersionAndRefusesAnUnknownOption) {
    for (const std::string& program : kPrograms) {
        const Finished help = run(program, {"--help"});
        EXPECT_EQ(help.status, 0) << program << help.err;
        EXPECT_THAT(help.out, HasSubstr("usage: " + program)) << program;
        EXPECT_EQ(help.err, "") << program;

        const Finished version = run(program, {"--version"});
        EXPECT_EQ(version.status, 0) << program << version.err;
        // Only the main tool gives its version under the product's name; the others use their
        // program name as it is.
        const std::string name = program == "tessary" ? "Tessary" : program;
        EXPECT_EQ(version.out, name + " " + kProjectVersion + "\n") << program;

        // An unknown option must name the program, point to its help and leave stdout empty, so a
        // script reading the output never takes an error for data.
        const Finished wrong = run(program, {"--no-such-option"});
        EXPECT_EQ(wrong.status, 2) << program << wrong.err;
        EXPECT_THAT(wrong.err, StartsWith(program + ": ")) << program;
        EXPECT_THAT(wrong.err, HasSubstr(program + " --help")) << program;
        EXPECT_EQ(wrong.out, "") << program;
    }
}

TEST_F(CommandLineTest, UsageErrorsAndFailuresHaveTheirOwnStatuses) {
    // One command line with the exit status and a part of the stderr text it must produce.
    struct Case {
        std::string program;
        std::vector<std::string> args;
        int status;
        std::string says;  // on stderr
    };
    // All rows share one home in which neither service nor helper runs, which the rows with status
    // 1 for the service and 3 for the helper depend on. The rows that write settings are all
    // refused, so no row changes what a later one meets. `top` with a bad delay gives 2 and
    // without one gives 1, so arguments are checked before the terminal is.
    const Case cases[] = {
        {"tessary", {"bogus"}, 2, "tessary: The following argument was not expected: bogus"},
        {"tessary", {"status", "--bogus"}, 2, "tessary: "},
        {"tessary", {"session"}, 2, "tessary: A subcommand is required"},
        {"tessary", {"session", "list", "--limit", "0"}, 2, "--limit"},
        {"tessary", {"call", "get_cpu", "[1]"}, 2, "ARGS-JSON must be a JSON object"},
        {"tessary", {"call", "get_cpu"}, 1, "not running or does not accept agents"},
        {"tessary", {"defaults"}, 2, "ACTION is required"},
        {"tessary", {"defaults", "erase", "allowAgents"}, 2, "tessary: "},
        {"tessary", {"defaults", "read", "colour"}, 2, "unknown setting \"colour\""},
        {"tessary", {"defaults", "read", "allowAgents", "true"}, 2, "defaults read takes no VALUE"},
        {"tessary", {"defaults", "write", "temperatureUnit"}, 2, "needs a VALUE for \"temperatureUnit\""},
        {"tessary", {"defaults", "write", "temperatureUnit", "kelvin"}, 2, "celsius or fahrenheit"},
        {"tessary", {"defaults", "write"}, 2, "needs a KEY and a VALUE"},
        {"tessary", {"session", "start"}, 1, "systemctl --user start tessary"},
        {"tessary", {"top", "-d", "0"}, 2, "-d"},
        {"tessary", {"top"}, 1, "tessary: top needs a terminal"},
        {"tessary-widget-host", {}, 2, "a command is needed: desktop, list, render, tree, watch"},
        {"tessary-widget-host", {"paint"}, 2, "unknown command 'paint'"},
        {"tessary-widget-host", {"render", "--out", ""}, 2, "--out needs a folder"},
        {"tessary-fanctl", {}, 2, "no command given"},
        {"tessary-fanctl", {"version"}, 3, "cannot connect to"},
        {"tessary-open", {}, 2, "name one application"},
        {"tessary-smc-sim", {"ctl", "fans"}, 2, "--socket"},
    };
    for (const Case& c : cases) {
        const Finished finished = run(c.program, c.args);
        // The loop stops at no failure, so each message carries the whole command line to tell the
        // rows apart.
        const std::string what = c.program + " " + ::testing::PrintToString(c.args);
        EXPECT_EQ(finished.status, c.status) << what << "\n" << finished.err;
        EXPECT_THAT(finished.err, HasSubstr(c.says)) << what;
        EXPECT_THAT(finished.err, StartsWith(c.program + ": ")) << what;
        EXPECT_EQ(finished.out, "") << what;
    }
}

TEST_F(CommandLineTest, CallListsTheToolsAloneWithHelpAndForAnUnknownTool) {
    const Finished alone = run("tessary", {"call"});
    const Finished help = run("tessary", {"call", "--help"});
    const Finished unknown = run("tessary", {"call", "get_weather"});
    EXPECT_EQ(alone.status, 0) << alone.err;
    EXPECT_EQ(help.status, 0) << help.err;
    // No service runs here, and yet the status is 2 rather than the 1 of `call get_cpu`: the name
    // is looked up in the catalog before any connection is tried.
    EXPECT_EQ(unknown.status, 2);
    EXPECT_EQ(unknown.out, "");
    EXPECT_THAT(unknown.err, StartsWith("tessary: there is no tool \"get_weather\"."));
    for (const AgentTool& tool : AgentToolCatalog::tools()) {
        // The indent and the closing space make the whole name match, so a tool is not taken as
        // listed because a longer name begins the same way.
        const std::string line = "  " + std::string(tool.name) + " ";
        EXPECT_THAT(alone.out, HasSubstr(line));
        EXPECT_THAT(help.out, HasSubstr(line));
        EXPECT_THAT(unknown.err, HasSubstr(line));
    }
    // One line is compared with its exact padding, which fixes the column of the descriptions and
    // the marking of required arguments.
    EXPECT_THAT(alone.out,
                HasSubstr("get_history                 Metric history; arguments: metric (required), range"));
}

TEST_F(CommandLineTest, RenderDrawsBesideTheApplicationUnlessToldAndKeepsInfoLinesForVerbose) {
    // One kind, one family, one appearance and one scale leave exactly one picture, the number the
    // output is compared with. The snapshot comes from the source tree, so no service is needed.
    const std::vector<std::string> render{
        "render",
        "--snapshot",
        std::string(TESSARY_SOURCE_DIR) + "/share/widgets/snapshot-full.json",
        "--kind",
        "BatteryWidget",
        "--family",
        "systemSmall",
        "--appearance",
        "light",
        "--scale",
        "1"};
    // Without --out, into Tessary/widgets of the data folder.
    const Finished quiet = run("tessary-widget-host", render);
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    const fs::path page = dir_.path() / "share" / "Tessary" / "widgets" / "index.html";
    EXPECT_EQ(quiet.out, "rendered 1 picture (PNG and SVG); gallery: " + page.string() + "\n");
    EXPECT_TRUE(fs::exists(page));
    EXPECT_THAT(quiet.err, Not(HasSubstr("info: ")));

    // The same picture with a folder of its own, so the second run does not write over the gallery
    // checked above.
    std::vector<std::string> verbose = render;
    verbose.insert(verbose.end(), {"--out", (dir_.path() / "widgets").string(), "--verbose"});
    const Finished told = run("tessary-widget-host", verbose);
    ASSERT_EQ(told.status, 0) << told.err;
    EXPECT_THAT(told.err, HasSubstr("info: Widget load: path="));
}

TEST_F(CommandLineTest, StatusJsonIsOneJsonObject) {
    // Runs with no service started, so the command has to gather its figures without one.
    const Finished status = run("tessary", {"status", "--json"});
    ASSERT_EQ(status.status, 0) << status.err;
    // Parsing without exceptions turns bad output into a discarded value, which is not an object
    // and fails the next check with the text shown.
    const auto summary = nlohmann::json::parse(status.out, nullptr, false);
    ASSERT_TRUE(summary.is_object()) << status.out;
    EXPECT_TRUE(summary["memoryPercent"].is_number()) << status.out;
    // Only the key is required here, so a null cpuPercent passes, while memoryPercent must hold a
    // number.
    EXPECT_TRUE(summary.contains("cpuPercent")) << status.out;
}

TEST_F(CommandLineTest, DefaultsReadListsEverySettingWithItsDefault) {
    // Two settings are changed first so that the listing shows all its forms: untouched, changed
    // with the default beside it, and not set.
    ASSERT_EQ(run("tessary", {"defaults", "write", "temperatureUnit", "fahrenheit"}).status, 0);
    ASSERT_EQ(run("tessary", {"defaults", "write", "groupProcessesByApp", "yes"}).status, 0);
    const Finished listing = run("tessary", {"defaults", "read"});
    ASSERT_EQ(listing.status, 0) << listing.err;
    // The added newline lets the first setting be searched for at the start of a line like all the
    // others.
    const std::string lines = "\n" + listing.out;
    for (const std::string& key : kSettings) EXPECT_THAT(lines, HasSubstr("\n" + key + " ")) << key;
    EXPECT_THAT(listing.out, StartsWith("allowAgents           true (default)\n"));
    // The unit is stored as a number, 1 for Fahrenheit and 0 for Celsius, and "yes" is stored as
    // true; the listing shows the stored form, not the word typed.
    EXPECT_THAT(listing.out, HasSubstr("\ntemperatureUnit       1   (default: 0)\n"));
    EXPECT_THAT(listing.out, HasSubstr("\ngroupProcessesByApp   true   (default: false)\n"));
    EXPECT_THAT(listing.out, HasSubstr("\npublicIPURL           (not set)\n"));

    // Both spellings of the unit are taken, and read back as stored.
    for (const auto& [value, stored] : {std::pair{"celsius", "0"}, {"Fahrenheit", "1"}, {"0", "0"}}) {
        // The unit stands at 1 from above and the rounds store 0, 1 and 0, so each write has to
        // change the value for the read to match. "Fahrenheit" with a capital also shows that case
        // does not matter.
        const Finished written = run("tessary", {"defaults", "write", "temperatureUnit", value});
        EXPECT_EQ(written.status, 0) << value << written.err;
        EXPECT_EQ(run("tessary", {"defaults", "read", "temperatureUnit"}).out, std::string(stored) + "\n")
            << value;
    }
}

TEST_F(CommandLineTest, DefaultsWriteTellsTheRunningServiceOrSaysHowToStartIt) {
    // Without a service the write still succeeds with status 0; the hint on stdout is advice, not
    // an error.
    const Finished alone = run("tessary", {"defaults", "write", "allowAgents", "true"});
    EXPECT_EQ(alone.status, 0) << alone.err;
    EXPECT_THAT(alone.out, HasSubstr("Tessary is not running"));
    EXPECT_THAT(alone.out, HasSubstr("systemctl --user start tessary"));

    std::unique_ptr<testing::ChildProcess> running = startService();
    ASSERT_TRUE(running);
    testing::ChildProcess& service = *running;
    ASSERT_TRUE(fs::exists(dir_.path() / "share" / "Tessary" / "mcp.sock"));
    const Finished written = run("tessary", {"defaults", "write", "temperatureUnit", "fahrenheit"});
    EXPECT_EQ(written.status, 0) << written.err;
    // The process number is compared with the child's own, so the tool must have found this very
    // service.
    EXPECT_EQ(written.out,
              "Tessary (process " + std::to_string(service.pid()) + ") re-reads its settings now.\n");
    bool reloaded = false;
    // Ends at the first matching line, or when there is no further line to read, in which case
    // `reloaded` stays false. The tool's answer says only that the service was told; this log line
    // shows that it acted.
    while (auto line = service.readErrorLine()) {
        if (line->find("Settings re-read") != std::string::npos) {
            reloaded = true;
            break;
        }
    }
    EXPECT_TRUE(reloaded);
    ::kill(service.pid(), SIGTERM);
    // The service must leave with status 0 after SIGTERM, not be killed by the signal.
    EXPECT_EQ(service.wait(), 0);
}

TEST_F(CommandLineTest, ASessionForAPidNamesThatProcess) {
    std::unique_ptr<testing::ChildProcess> service = startService();
    ASSERT_TRUE(service);
    // Above the largest pid the kernel hands out.
    const Finished unknown = run("tessary", {"session", "start", "--app", "4194305"});
    // An --app value made of digits is taken as a process number, so the run fails instead of
    // recording a session for an application of that name.
    EXPECT_EQ(unknown.status, 2) << unknown.err;
    EXPECT_THAT(unknown.err, HasSubstr("there is no process with pid 4194305"));

    // The service's own number serves as the example, as that process is certain to be alive.
    const std::string pid = std::to_string(service->pid());
    const Finished started = run("tessary", {"session", "start", "--name", "Build", "--app", pid});
    EXPECT_EQ(started.status, 0) << started.err;
    const Finished listed = run("tessary", {"session", "list"});
    // The session was given only a number, so the name "Tessary" in front of it must have been
    // looked up from the process.
    EXPECT_THAT(listed.out, HasSubstr("Tessary (pid " + pid + ")"));
    ::kill(service->pid(), SIGTERM);
    EXPECT_EQ(service->wait(), 0);
}

}  // namespace
}  // namespace tessary
