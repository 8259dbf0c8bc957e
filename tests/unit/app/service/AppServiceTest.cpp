/*
 * Runs the whole application service on fake readings and checks what it shows to the outside: the
 * agent socket, the snapshot file, the widget's defaults and the log. The fixture keeps the
 * settings and the service's paths inside a temporary folder. A test changes the settings file,
 * either through writeAppSetting or by writing raw bytes, and the service takes the change up at
 * start or at reloadSettings. The instance lock is tested on its own, without a service.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "Services/Agents/AgentToolCatalog.hpp"
#include "app/server/AgentSocketClient.hpp"
#include "app/service/AppService.hpp"
#include "app/service/InstanceLock.hpp"
#include "platform/dispatch/ManualTimerScheduler.hpp"
#include "platform/log/Logger.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/unit/app/service/AppTestSupport.hpp"
#include "widgets/WidgetSharedData.hpp"

namespace tessary::app {
namespace {

using testing::AbsentFanHelper;
using testing::NoFanSource;

constexpr std::int64_t kStart = 1'800'000'000;

struct ServiceFixture : ::testing::Test {
    // The order of these members matters: the paths below come from this folder, and
    // XDG_CONFIG_HOME has to point into it before the defaults are used, or the tests would touch
    // the settings of the user who runs them.
    tessary::testing::TempDir dir;
    tessary::testing::ScopedEnv config{"XDG_CONFIG_HOME", (dir.path() / "config").c_str()};
    app::testing::FakeReadingsSource source;
    app::testing::ManualWallClock wall{kStart};
    foundation::UserDefaults defaults{kAppDefaultsDomain};
    foundation::UserDefaults widgetDefaults{widgets::kWidgetDefaultsDomain};
    // The sampler's time: it moves only when a test says, so after the first reading (taken by
    // start) no tick comes on its own.
    dispatch::ManualTimerScheduler scheduler;

    // Builds a new value at each call, but the paths all derive from the same folder, so a test
    // can call it again to learn where the running service keeps its files.
    AppService::Options options() const {
        AppPaths paths;
        paths.historyFile = dir.path() / "state" / "history.sqlite3";
        paths.lockFile = dir.path() / "state" / "Tessary.lock";
        paths.socketPath = dir.path() / "share" / "Tessary" / "mcp.sock";
        paths.snapshotFolder = dir.path() / "share";
        AppService::Options options{paths};
        // Nothing from the machine the tests run on: no helper socket, no SMC.
        options.fanHelper = std::make_shared<AbsentFanHelper>();
        options.fanSource = std::make_shared<NoFanSource>();
        return options;
    }
};

TEST_F(ServiceFixture, ServesToolsWritesTheSnapshotAndFollowsItsSettings) {
    // Written before the service is built, so start already finds agents off, unit 1 and a URL.
    ASSERT_TRUE(writeAppSetting(defaults, kAllowAgentsKey, "false").ok());
    ASSERT_TRUE(writeAppSetting(defaults, kAppTemperatureUnitKey, "1").ok());
    ASSERT_TRUE(writeAppSetting(defaults, kPublicIPURLKey, "http://ip.example/").ok());
    AppService service(options(), source, wall, scheduler, defaults);
    ASSERT_TRUE(service.start().ok());
    const auto socket = options().paths.socketPath;

    // Agents not allowed: nothing listens, the bridge would report it is not reachable.
    EXPECT_FALSE(service.agentSocketListening());
    EXPECT_FALSE(std::filesystem::exists(socket));
    // The app's unit is copied into the widget's own defaults domain, and copied again when a
    // reload changes it.
    EXPECT_EQ(widgetDefaults.integerForKey(widgets::kTemperatureUnitKey), 1);
    EXPECT_EQ(source.publicIPURLs, std::vector<std::string>{"http://ip.example/"});

    // The first reading wrote the snapshot.
    std::ifstream in(options().paths.snapshotFolder.value() / "widget_data.json");
    // The extra parentheses keep the compiler from reading this line as the declaration of a
    // function.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto snapshot = widgets::WidgetSharedData::decode(bytes);
    ASSERT_TRUE(snapshot);
    // The same 42 must turn up here, in get_cpu's totalPercent and as the latest value of
    // get_history. The scheduler has not moved, so the reading taken by start has to feed all
    // three.
    EXPECT_DOUBLE_EQ(snapshot->cpuUsage, 42);

    ASSERT_TRUE(writeAppSetting(defaults, kAllowAgentsKey, "true").ok());
    ASSERT_TRUE(writeAppSetting(defaults, kAppTemperatureUnitKey, "0").ok());
    // One reload has to apply both writes: it opens the socket and passes the new unit on to the
    // widget, without a restart.
    ASSERT_TRUE(service.reloadSettings().ok());
    EXPECT_TRUE(service.agentSocketListening());
    EXPECT_EQ(widgetDefaults.integerForKey(widgets::kTemperatureUnitKey), 0);
    EXPECT_EQ(source.publicIPURLs.size(), 1u);  // unchanged URL, not handed over again

    auto reply = requestOverAgentSocket(socket, "get_cpu", nlohmann::json::object());
    ASSERT_TRUE(reply.ok());
    auto parsed = nlohmann::json::parse(*reply);
    EXPECT_EQ(parsed["ok"], true);
    EXPECT_EQ(parsed["json"]["totalPercent"], 42.0);

    auto history = requestOverAgentSocket(socket, "get_history", {{"metric", "cpu"}, {"range", "1h"}});
    ASSERT_TRUE(history.ok());
    EXPECT_EQ(nlohmann::json::parse(*history)["json"]["latest"], 42.0);

    // Every catalog tool is known: each area added its own to the service's table.
    for (const auto& tool : AgentToolCatalog::tools()) {
        SCOPED_TRACE(std::string(tool.name));
        // The same argument goes to each tool, whether it takes a metric or not. A tool may well
        // answer with an error about its arguments; the test fails only if no reply comes or the
        // name is not known.
        auto answered = requestOverAgentSocket(socket, std::string(tool.name), {{"metric", "cpu"}});
        ASSERT_TRUE(answered.ok());
        EXPECT_EQ(answered->find("Unknown tool"), std::string::npos) << *answered;
    }

    service.stop();
    EXPECT_FALSE(std::filesystem::exists(socket));
    // The snapshot outlives the service, unlike the socket, so its last values can still be read
    // after a stop.
    EXPECT_TRUE(std::filesystem::exists(options().paths.snapshotFolder.value() / "widget_data.json"));
}

// A settings file that cannot be read on SIGHUP keeps the settings in force and says why; one
// that cannot be read at start keeps agents out. Either way the socket stays shut.
TEST_F(ServiceFixture, ASettingsFileThatCannotBeReadNeverOpensTheAgentSocket) {
    auto capture = std::make_shared<log::CaptureSink>();
    log::ScopedSink scoped(capture);
    const auto file = dir.path() / "config" / "com.orvane.Tessary.plist";
    {
        std::filesystem::create_directories(file.parent_path());
        // The stream is a temporary, so the file is closed at the end of this statement and
        // complete before the service looks at it. A lone ampersand is not well-formed XML.
        std::ofstream(file) << "&";
    }
    AppService service(options(), source, wall, scheduler, defaults);
    // An unreadable settings file does not keep the service from starting; it only shuts agents
    // out, although a missing file would let them in by default.
    ASSERT_TRUE(service.start().ok());
    EXPECT_FALSE(service.agentSocketListening());
    EXPECT_FALSE(service.settings().allowAgents);

    // The broken file has to go first, because writeAppSetting refuses to change a file it cannot
    // read.
    std::filesystem::remove(file);
    ASSERT_TRUE(writeAppSetting(defaults, kAllowAgentsKey, "false").ok());
    ASSERT_TRUE(writeAppSetting(defaults, kAppTemperatureUnitKey, "1").ok());
    ASSERT_TRUE(service.reloadSettings().ok());
    EXPECT_FALSE(service.agentSocketListening());
    // Holds unit 1, which is not the default. If a failed reload fell back to the defaults, the
    // unit would turn to 0 and the comparison below would show it.
    const AppSettings good = service.settings();

    for (const char* broken : {"", "<?xml version=\"1.0\"?><plist><dict><key>allow", "&"}) {
        SCOPED_TRACE(broken);
        std::ofstream(file, std::ios::trunc) << broken;
        // Drops earlier entries, so the error looked for below must come from this round's reload.
        capture->clear();
        // The reload still counts as successful: the unreadable file is made known through an
        // error entry that names it, not through the result.
        EXPECT_TRUE(service.reloadSettings().ok());
        EXPECT_FALSE(service.agentSocketListening());
        EXPECT_EQ(service.settings(), good);
        bool logged = false;
        for (const auto& entry : capture->entries())
            logged |=
                entry.level == log::Level::Error && entry.message.find(file.string()) != std::string::npos;
        EXPECT_TRUE(logged);
    }
}

TEST_F(ServiceFixture, ASecondInstanceIsRefusedWhileTheFirstHoldsTheLock) {
    // The lock's folder does not exist yet, so acquiring the lock has to create it. The result
    // stays in scope to the end of the test and holds the lock meanwhile.
    auto first = InstanceLock::acquire(options().paths.lockFile);
    ASSERT_TRUE(first.ok());
    // Both attempts come from the same process, so the lock has to work between two openings of
    // the file. A classic fcntl record lock belongs to the process and would let this second
    // attempt through.
    auto second = InstanceLock::acquire(options().paths.lockFile);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().kind, ErrorKind::Unavailable);
    EXPECT_NE(second.error().message.find("already running"), std::string::npos);
    // The message names the process that holds the lock, which here is the test itself.
    EXPECT_NE(second.error().message.find(std::to_string(::getpid())), std::string::npos);
}

}  // namespace
}  // namespace tessary::app
