/*
 * Wires the service together and defines the order in which its parts come up and go down.
 * Starting opens the database stores, builds the sampler and the tool table, takes a first
 * reading, applies the settings (which may open the metrics endpoint and the agent socket) and
 * then sets the timer going. From there each sampler tick pulls a reading through the observing
 * source, which feeds metrics and sessions, and the ticks that yield a history sample also write
 * the widget snapshot. Agent requests arrive on connection threads and are answered from the tool
 * table, so that table must exist before the socket opens and outlive it.
 */
#include "app/service/AppService.hpp"

#include <cstdlib>

#include "Services/Agents/AgentSocketPath.hpp"
#include "app/tools/DashboardRequest.hpp"
#include "platform/base/Version.hpp"
#include "platform/foundation/ApplicationSupport.hpp"
#include "platform/log/Logger.hpp"
#include "widgets/WidgetSharedData.hpp"

namespace tessary::app {

namespace {

// The logger is a function-local static: it is built on first use, and C++ guarantees that happens
// once even when several threads arrive together.
const log::Logger& serviceLog() {
    static const log::Logger logger(kAppBundleIdentifier, "Service");
    return logger;
}

const log::Logger& fansLog() {
    static const log::Logger logger(kAppBundleIdentifier, "Fans");
    return logger;
}

// JSON null stands for "no curves set", so the curve loader gets a value either way.
nlohmann::json curvesSetting(const AppSettings& settings) {
    return settings.fanCurves ? nlohmann::json(*settings.fanCurves) : nlohmann::json();
}

constexpr const char kStateFolderName[] = "Tessary";
constexpr const char kHistoryFileName[] = "history.sqlite3";
constexpr const char kLockFileName[] = "Tessary.lock";

// A relative XDG_STATE_HOME is ignored, as the XDG convention asks: "/data" gives /data, while
// "data" or an unset variable falls back to .local/state under the home folder. The home folder is
// looked up just for that fallback, so nothing is returned when neither is usable.
std::optional<std::filesystem::path> stateDirectory() {
    if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && state[0] == '/') return state;
    auto home = foundation::homeDirectory();
    if (!home) return std::nullopt;
    return *home / ".local" / "state";
}

}  // namespace

std::optional<AppPaths> AppPaths::forUser(const std::string& bundleIdentifier) {
    auto state = stateDirectory();
    if (!state) return std::nullopt;
    AppPaths paths;
    paths.historyFile = *state / kStateFolderName / kHistoryFileName;
    paths.lockFile = *state / kStateFolderName / kLockFileName;
    if (const char* socket = std::getenv("TESSARY_SOCKET_PATH"))
        paths.socketPath = socket;
    else
        paths.socketPath = AgentSocketPath::socketURL(bundleIdentifier);
    paths.snapshotFolder = foundation::applicationSupportDirectory();
    return paths;
}

AppService::AppService(Options options, ReadingsSource& source, const foundation::WallClock& wallClock,
                       dispatch::TimerScheduler& scheduler, const foundation::UserDefaults& defaults)
    : options_(std::move(options)),
      source_(source),
      wallClock_(wallClock),
      scheduler_(scheduler),
      defaults_(defaults),
      observedSource_(source, [this](const MachineReadings& readings) { onReading(readings); }),
      snapshotWriter_(options_.paths.snapshotFolder) {
    auto helper = options_.fanHelper ? options_.fanHelper
                                     : std::make_shared<SocketFanHelper>(helperSocketPathFromEnvironment());
    // The fallback source asks for the latest reading each time it is called rather than keeping
    // one. Before start and after stop there is no sampler, and it then reports an empty fan list.
    auto fans = options_.fanSource
                    ? options_.fanSource
                    : std::make_shared<MachineFanSource>(smcTransportFromEnvironment(), [this] {
                          auto readings = latestReadings();
                          return readings ? readings->thermal.fans : std::vector<FanReading>{};
                      });
    fanTools_ = std::make_unique<FanTools>(std::move(helper), std::move(fans), builtInCurves());
}

// Stopping here closes a session still being recorded and takes the parts down in the order they
// depend on each other. After an explicit stop, or a start that failed midway, it is harmless,
// because stop checks the pointers it calls through.
AppService::~AppService() { stop(); }

Status AppService::start() {
    history_ = HistoryStore::open(options_.paths.historyFile, unixSeconds(wallClock_.now()));
    // After the history, which moves a corrupt file aside: the sessions live in the same file.
    if (auto sessions = SessionStore::open(options_.paths.historyFile); sessions) {
        // The store moves into the member before the tools are made, since they are constructed on
        // a reference to it and it must outlive them.
        sessions_ = std::move(*sessions);
        // A session a killed service left recording ends at its last sample.
        if (auto closed = sessions_->closeRecordingAtLastSample(); !closed)
            serviceLog().error("Performance sessions: %s", closed.error().message.c_str());
        sessionTools_ = std::make_unique<SessionTools>(*sessions_, [this] { return nowUnixSeconds(); });
    } else {
        serviceLog().error("Performance sessions unavailable: %s", sessions.error().message.c_str());
    }
    // The sampler reads through the observing wrapper, so its samples also reach onReading. The
    // tool context below gets the plain source instead, so what tools ask of it does not pass the
    // observer.
    sampler_ = std::make_unique<Sampler>(
        observedSource_, history_.get(), wallClock_, scheduler_,
        [this](const MachineReadings& now, const std::vector<RecentSample>& recent) {
            onHistorySample(now, recent);
        });
    // Every area adds its own tools to the one table the agent socket answers from.
    toolContext_ = std::make_unique<ServiceToolContext>(
        ServiceToolContext::Parts{*sampler_, source_, history_.get(), wallClock_, *fanTools_,
                                  [this] { return settings().groupProcessesByApp; }});
    ToolTable table;
    addContextTools(table, *toolContext_);
    fanTools_->addTo(table);
    if (sessionTools_)
        sessionTools_->addTo(table);
    else
        SessionTools::addUnavailableTo(table, "the history database could not be opened.");
    // The dashboard's request reaches the other tools as the socket does; none runs before
    // tools_ is set.
    addDashboardRequest(table, *toolContext_, [this](std::string_view tool, const nlohmann::json& args) {
        return tools_->call(tool, args);
    });
    tools_ = std::make_unique<AgentTools>(std::move(table));
    // The first reading before the socket opens, so no agent is told there is nothing yet.
    sampler_->tick();
    // An error here leaves the timer unstarted but the parts already built in place, possibly with
    // an open socket; stop or the destructor takes them down.
    if (auto settings = reloadSettings(); !settings) return settings;
    // The timer's first tick is due one second after the reading above began, so the two do not
    // overlap.
    sampler_->start();
    return {};
}

// Applies the settings in a fixed order: shared copy, widget unit, fan curves, metrics endpoint,
// public-address URL and last the socket. A metrics error is held back until the end, so a bad
// address does not keep the other settings from taking effect.
Status AppService::reloadSettings() {
    AppSettings settings;
    if (auto read = loadAppSettings(defaults_)) {
        for (const auto& [key, why] : read->ignored)
            serviceLog().error("Setting %s ignored: %s", key.c_str(), why.c_str());
        settings = read->settings;
        haveReadSettings_ = true;
    } else if (haveReadSettings_) {
        // A file caught half-written or broken by hand must not open what it had closed.
        serviceLog().error("Settings not re-read: %s; the settings read before stay in force",
                           read.error().message.c_str());
        return {};
    } else {
        serviceLog().error("Settings cannot be read: %s; AI agents stay shut out until they can",
                           read.error().message.c_str());
        // Just this field is overridden. The others keep their AppSettings defaults and are
        // applied below as if they had been read.
        settings.allowAgents = false;
    }
    {
        // Published before the socket opens further down, so the first connection thread already
        // sees the new settings.
        std::lock_guard<std::mutex> settingsGuard(settingsMutex_);
        settings_ = settings;
    }

    foundation::UserDefaults widgetDefaults(widgets::kWidgetDefaultsDomain);
    if (widgetDefaults.integerForKey(widgets::kTemperatureUnitKey) != settings.temperatureUnit &&
        !widgetDefaults.setInteger(widgets::kTemperatureUnitKey, settings.temperatureUnit))
        serviceLog().error("Could not copy the temperature unit to the widgets' settings");

    fanTools_->setCurves(loadCurves(curvesSetting(settings), fansLog()));
    // A bad metrics address fails the start (reported once the rest is applied).
    Status metrics = applyMetricsSetting(settings.metricsListen);

    // The applied value starts out unset, which differs from an empty string, so the first pass
    // hands the URL over even when none is configured. Later passes do so just on a change.
    const std::string url = settings.publicIPURL.value_or("");
    if (!appliedPublicIPURL_ || *appliedPublicIPURL_ != url) {
        source_.setPublicIPURL(url);
        appliedPublicIPURL_ = url;
    }

    bool serving = false;
    {
        // The answer stays true after the lock is released, because server_ changes only in start,
        // reloadSettings and stop, which run one at a time.
        std::lock_guard<std::mutex> guard(serverMutex_);
        serving = server_ != nullptr;
    }
    if (settings.allowAgents && !serving) {
        AgentSocketServer::Options serverOptions;
        serverOptions.socketPath = options_.paths.socketPath;
        serverOptions.readTimeout = options_.socketReadTimeout;
        auto server = std::make_unique<AgentSocketServer>(serverOptions, [this](std::string_view line) {
            return replyLine(tools_->handleRequestLine(line));
        });
        // On failure the local server is dropped and server_ stays null, so the next reload tries
        // again. This error is returned in place of a metrics error, which has been logged by
        // then.
        if (auto started = server->start(); !started) {
            serviceLog().error("Agent socket unavailable: %s", started.error().message.c_str());
            return started;
        }
        std::lock_guard<std::mutex> guard(serverMutex_);
        server_ = std::move(server);
    } else if (!settings.allowAgents && serving) {
        std::unique_ptr<AgentSocketServer> server;
        {
            // Taking the pointer out first makes agentSocketListening answer false at once, while
            // the stop below may still be waiting for connection threads.
            std::lock_guard<std::mutex> guard(serverMutex_);
            server = std::move(server_);
        }
        server->stop();
        serviceLog().info("AI agents are not allowed; the agent socket is closed");
    }
    return metrics;
}

// Goes from the users to what they use: endpoints, tool table, tool context, sampler, sessions,
// history. Changing the order would let a running thread reach a destroyed object.
void AppService::stop() {
    std::unique_ptr<AgentSocketServer> server;
    std::unique_ptr<MetricsServer> metricsServer;
    {
        std::lock_guard<std::mutex> guard(serverMutex_);
        server = std::move(server_);
        metricsServer = std::move(metricsServer_);
    }
    // Joins the connection threads, whose handler calls through tools_; the table can be released
    // only after this.
    if (server) server->stop();
    server.reset();
    metricsServer.reset();
    appliedMetricsListen_.reset();
    tools_.reset();
    toolContext_.reset();
    // Waits for a tick in progress, which may be writing to the sessions and the history. After it
    // no sample can arrive behind the session's closing one.
    if (sampler_) sampler_->stop();
    sampler_.reset();
    // A session still recording ends with the service, at its last sample.
    if (sessions_) {
        if (auto closed = sessions_->closeRecordingAtLastSample(); !closed)
            serviceLog().error("Performance sessions: %s", closed.error().message.c_str());
    }
    sessionTools_.reset();
    sessions_.reset();
    history_.reset();
}

bool AppService::agentSocketListening() const {
    std::lock_guard<std::mutex> guard(serverMutex_);
    return server_ && server_->listening();
}

// A bad or busy address fails the start; on a later reload the old endpoint is already gone and
// the error is only logged by the caller.
Status AppService::applyMetricsSetting(const std::optional<std::string>& listen) {
    std::unique_ptr<MetricsServer> old;
    {
        std::lock_guard<std::mutex> guard(serverMutex_);
        // An unchanged address is skipped only while its endpoint is running. If "A" failed to
        // start, the applied value is "A" but metricsServer_ is null, so a reload with "A" tries
        // once more. With no address before or now there is nothing to do.
        if (appliedMetricsListen_ == listen && (metricsServer_ || !listen)) return {};
        old = std::move(metricsServer_);
    }
    // The old endpoint goes before the new one starts, so its port can be free for an address that
    // reuses it.
    old.reset();  // stops the old endpoint, outside the lock
    appliedMetricsListen_ = listen;
    if (!listen) return {};
    auto server = MetricsServer::start(*listen, metrics_);
    if (!server) {
        serviceLog().error("Metrics endpoint: %s", server.error().message.c_str());
        return server.error();
    }
    serviceLog().info("Metrics endpoint on %s, port %d", listen->c_str(), (*server)->port());
    std::lock_guard<std::mutex> guard(serverMutex_);
    metricsServer_ = std::move(*server);
    return {};
}

std::optional<int> AppService::metricsPort() const {
    std::lock_guard<std::mutex> guard(serverMutex_);
    if (!metricsServer_) return std::nullopt;
    return metricsServer_->port();
}

// Runs inside the sampler's call to sample, on the thread of that tick, so slow work here delays
// the tick. A failed session write is logged and the tick carries on.
void AppService::onReading(const MachineReadings& readings) {
    metrics_->update(readings);
    if (sessions_) {
        if (auto added = sessions_->addSample(sessionSampleFrom(readings)); !added)
            serviceLog().error("Performance session sample not written: %s", added.error().message.c_str());
    }
}

// Logs the first of a run of failures and rearms on success: fail, fail, success, fail gives two
// log lines, not three.
void AppService::onHistorySample(const MachineReadings& now, const std::vector<RecentSample>& recent) {
    auto written = snapshotWriter_.write(makeWidgetSnapshot(now, recent));
    if (!written && !snapshotErrorLogged_) {
        serviceLog().error("Widget snapshot not written: %s", written.error().message.c_str());
        snapshotErrorLogged_ = true;
    } else if (written) {
        snapshotErrorLogged_ = false;
    }
}

// Empty before start, after stop and until the first tick has stored a reading.
std::optional<MachineReadings> AppService::latestReadings() const {
    return sampler_ ? sampler_->latest() : std::nullopt;
}

std::int64_t AppService::nowUnixSeconds() const { return unixSeconds(wallClock_.now()); }

}  // namespace tessary::app
