// End to end: the real tessary-widget-host loads the real extension library and prints
// what crosses the boundary (widget list, entries, reload times, view trees).
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/TempDir.hpp"

// Runs the host program as a child process once or more per test and checks its exit status and
// what it wrote to both output streams. SetUp() points the child's data, config and temp locations
// into a fresh temporary folder through the env map, and run() turns that map and the arguments
// into a spawned process. tree() only builds arguments for run(). Files and env entries a test
// needs must be in place before the run, because the child gets its environment when it starts.
extern char** environ;

namespace {

using ::testing::HasSubstr;
using Json = nlohmann::json;

// Both macros must expand to quoted string literals, since the path is joined to them by literal
// concatenation.
const std::string kHost = TESSARY_BUILD_DIR "/bin/tessary-widget-host";
const std::string kShare = TESSARY_SOURCE_DIR "/share/widgets/";

// A status of -1 means that the child could not be started or did not exit normally, so it never
// equals a real exit code of 0 to 255.
struct HostRun {
    int status = -1;
    std::string out;
    std::string err;
    // Throws when the output is not one complete JSON document, which is why tests assert a zero
    // status first.
    Json json() const { return Json::parse(out); }
};

// A file that cannot be opened gives an empty string, not an error.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class WidgetHostTest : public ::testing::Test {
protected:
    tessary::testing::TempDir temp;
    // Entries here win over the inherited environment. UTC is the default so that results do not
    // hang on the machine's time zone; a test may replace it before calling run().
    std::map<std::string, std::string> env{{"TZ", "UTC"}};

    void SetUp() override {
        std::filesystem::create_directories(temp.path() / "data");
        std::filesystem::create_directories(temp.path() / "config");
        env["XDG_DATA_HOME"] = (temp.path() / "data").string();
        env["XDG_CONFIG_HOME"] = (temp.path() / "config").string();
        env["TMPDIR"] = temp.path().string();
    }

    HostRun run(const std::vector<std::string>& arguments) const {
        std::vector<std::string> envStrings;
        // Inherited variables that env also sets are dropped, so no name reaches the child twice.
        // An inherited TZ=Asia/Tokyo, for example, is cut at the equals sign to TZ, found in env
        // and skipped.
        for (char** e = environ; *e != nullptr; ++e) {
            std::string entry = *e;
            if (env.count(entry.substr(0, entry.find('='))) == 0) envStrings.push_back(entry);
        }
        for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
        std::vector<char*> envp;
        // These pointers lead into the strings of envStrings, which must not grow or change from
        // here until the spawn. The same holds for argv and argStrings below.
        for (auto& s : envStrings) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::vector<std::string> argStrings{kHost};
        argStrings.insert(argStrings.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& s : argStrings) argv.push_back(s.data());
        argv.push_back(nullptr);

        auto outPath = temp.path() / "stdout";
        auto errPath = temp.path() / "stderr";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Output goes to files instead of pipes, so the child cannot block on a full pipe while
        // the parent waits for it. Truncation keeps the text of an earlier run in the same test
        // out of this one.
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = -1;
        HostRun result;
        int rc = posix_spawn(&pid, kHost.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // posix_spawn returns its error number directly. The result then still has status -1 and
        // empty texts.
        if (rc != 0) return result;
        int status = 0;
        ::waitpid(pid, &status, 0);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        // Read only after waitpid, when the child has finished writing.
        result.out = slurp(outPath);
        result.err = slurp(errPath);
        return result;
    }

    HostRun tree(const std::string& kind, const std::string& family,
                 std::vector<std::string> more = {}) const {
        std::vector<std::string> args{"tree", "--kind", kind, "--family", family};
        args.insert(args.end(), more.begin(), more.end());
        return run(args);
    }

    // Puts a sample where the extension looks when no --snapshot is given; an earlier sample is
    // replaced.
    void installSnapshot(const std::string& sample) const {
        std::filesystem::copy_file(kShare + sample, temp.path() / "data" / "widget_data.json",
                                   std::filesystem::copy_options::overwrite_existing);
    }
};

TEST_F(WidgetHostTest, ListShowsTheBundleInOrder) {
    HostRun r = run({"list", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    Json list = r.json();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["kind"], "SystemOverviewWidget");
    EXPECT_EQ(list[1]["displayName"], "Battery");
    EXPECT_EQ(list[2]["description"], "Current network throughput.");
    // The comparison covers the order of the families too.
    EXPECT_EQ(list[2]["families"], (Json{"systemSmall", "systemMedium", "systemLarge"}));

    HostRun text = run({"list"});
    EXPECT_EQ(text.status, 0);
    EXPECT_THAT(
        text.out,
        HasSubstr("BatteryWidget\n  name: Battery\n  description: Battery charge, health, and status.\n"
                  "  families: systemSmall, systemMedium, systemLarge\n"));
}

TEST_F(WidgetHostTest, TreeRunsTheProvidersOwnLoadingOfTheGivenSnapshot) {
    // The fixed --now makes the dates exact: the entry is at 09:30 and the reload five minutes
    // later, at 09:35.
    HostRun r = tree("SystemOverviewWidget", "systemLarge",
                     {"--snapshot", kShare + "snapshot-full.json", "--now", "2026-03-14T09:30:00Z"});
    ASSERT_EQ(r.status, 0) << r.err;
    Json j = r.json();
    EXPECT_EQ(j["request"], "timeline");
    EXPECT_EQ(j["entryDate"], "2026-03-14T09:30:00Z");
    EXPECT_EQ(j["reloadAfter"], "2026-03-14T09:35:00Z");
    EXPECT_EQ(j["tree"]["name"], "largeView");
    EXPECT_EQ(j["tree"]["modifiers"]["containerBackground"]["system"], "windowBackground");
    EXPECT_THAT(r.err, HasSubstr("Widget load: path="));
    EXPECT_THAT(r.err, HasSubstr("widget_data.json exists=true"));
    EXPECT_THAT(r.out, HasSubstr("\"text\": \"Avg 60m\""));
    // The copy lived in a private folder under TMPDIR that is gone again, and the
    // extension's usual folder was not touched.
    EXPECT_THAT(r.err, HasSubstr(temp.path().string() + "/tessary-widget-host-"));
    for (const auto& entry : std::filesystem::directory_iterator(temp.path())) {
        // rfind with position 0 matches only at the start of the name, so npos means that the name
        // lacks the prefix.
        EXPECT_EQ(entry.path().filename().string().rfind("tessary-widget-host-", 0), std::string::npos)
            << entry.path();
    }
    EXPECT_TRUE(std::filesystem::is_empty(temp.path() / "data"));
}

TEST_F(WidgetHostTest, WithoutSnapshotOptionTheExtensionReadsItsOwnFile) {
    installSnapshot("snapshot-minimal.json");
    // A fixed time keeps the age text in the output from changing with the clock.
    HostRun r = tree("BatteryWidget", "systemMedium", {"--now", "2026-03-14T09:46:53Z"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("\"text\": \"Health: Service Recommended\""));
    EXPECT_THAT(r.out, HasSubstr("\"text\": \"Updated 20m ago\""));
}

TEST_F(WidgetHostTest, PreviewShowsThePlaceholderEvenWithAFile) {
    // With a readable file in place, the placeholder cannot be the result of missing data.
    installSnapshot("snapshot-full.json");
    HostRun r = tree("SystemOverviewWidget", "systemSmall", {"--preview"});
    ASSERT_EQ(r.status, 0) << r.err;
    Json j = r.json();
    EXPECT_EQ(j["request"], "snapshot");
    EXPECT_TRUE(j["reloadAfter"].is_null());
    EXPECT_EQ(j["tree"]["name"], "placeholderView");
    EXPECT_EQ(r.err, "") << "a preview reads no file";
}

TEST_F(WidgetHostTest, AnUndecodableSnapshotShowsTheWaitingDisplayAndLogsWhy) {
    HostRun r =
        tree("SystemOverviewWidget", "systemMedium", {"--snapshot", kShare + "snapshot-invalid.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.json()["tree"]["name"], "placeholderView");
    // The size is taken from the sample itself, so editing the sample does not break the expected
    // message.
    auto size = std::filesystem::file_size(kShare + "snapshot-invalid.json");
    EXPECT_THAT(r.err, HasSubstr("error: Widget load: JSON decode failed, size=" + std::to_string(size)));
}

TEST_F(WidgetHostTest, ReloadAtTwoMinutesToMidnightIsAtThreePastInLocalTime) {
    env["TZ"] = "Europe/Berlin";
    // 23:58 at +01:00 is 22:58 UTC; five minutes more give 23:03 UTC, still the 14th there
    // although Berlin is already in the next day.
    HostRun r = tree("NetworkWidget", "systemSmall", {"--now", "2026-03-14T23:58:00+01:00"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.json()["reloadAfter"], "2026-03-14T23:03:00Z");  // 00:03 in Berlin
}

TEST_F(WidgetHostTest, FamiliesTheWidgetsDoNotDeclareFallBackToMedium) {
    installSnapshot("snapshot-full.json");
    for (const char* family :
         {"systemExtraLarge", "accessoryCircular", "accessoryRectangular", "accessoryInline"}) {
        for (const char* kind : {"SystemOverviewWidget", "BatteryWidget", "NetworkWidget"}) {
            HostRun r = tree(kind, family);
            ASSERT_EQ(r.status, 0) << kind << " " << family << ": " << r.err;
            EXPECT_EQ(r.json()["tree"]["name"], "mediumView") << kind << " " << family;
        }
    }
}

TEST_F(WidgetHostTest, TemperatureUnitComesFromTheExtensionsDefaults) {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the host starts.
    std::ofstream(temp.path() / "config" / "com.orvane.Tessary.TessaryWidgets.plist")
        << "<?xml version=\"1.0\"?><plist "
           "version=\"1.0\"><dict><key>temperatureUnit</key><integer>1</integer>"
           "</dict></plist>";
    HostRun r = tree("SystemOverviewWidget", "systemLarge", {"--snapshot", kShare + "snapshot-desktop.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("\"text\": \"200\u00b0F\""));
    EXPECT_THAT(r.out, HasSubstr("\"text\": \"209\u00b0F\""));
}

TEST_F(WidgetHostTest, BadRequestsGetAClearErrorAndANonZeroExit) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // Expected messages are fragments of the error text. "/" exists but is a folder, so it covers
    // a path that opens differently from a missing one. The snapshot "x" next to --preview must be
    // refused for the combination, not for being unreadable.
    const Case cases[] = {
        {{"tree", "--kind", "ClockWidget", "--family", "systemSmall"}, "unknown kind 'ClockWidget'"},
        {{"tree", "--kind", "BatteryWidget", "--family", "huge"}, "unknown family 'huge'"},
        {{"tree", "--kind", "BatteryWidget", "--family", "systemSmall", "--snapshot",
          "/nonexistent/snap.json"},
         "cannot read snapshot /nonexistent/snap.json"},
        {{"tree", "--kind", "BatteryWidget", "--family", "systemSmall", "--snapshot", "/"},
         "cannot read snapshot /"},
        {{"tree", "--kind", "BatteryWidget", "--family", "systemSmall", "--now", "yesterday"},
         "--now 'yesterday'"},
        {{"tree", "--kind", "BatteryWidget"}, "--kind and --family are required"},
        {{"tree", "--kind", "BatteryWidget", "--family", "systemSmall", "--preview", "--snapshot", "x"},
         "cannot be used together"},
        {{"tree", "--kind", "BatteryWidget", "--family", "systemSmall", "--colour", "red"},
         "unknown option '--colour'"},
        {{"tree", "--kind", "BatteryWidget", "--family", "systemSmall", "--extension", "/nonexistent/lib.so"},
         "cannot load widget extension"},
        {{"paint"}, "unknown command 'paint'"},
    };
    for (const Case& c : cases) {
        HostRun r = run(c.args);
        // A host that never started would pass this check with -1; the message check below catches
        // that, as its error text is empty.
        EXPECT_NE(r.status, 0) << c.message;
        EXPECT_THAT(r.err, HasSubstr(c.message));
        EXPECT_EQ(r.out, "") << c.message;
    }
}

}  // namespace
