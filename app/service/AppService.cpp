#include "app/service/AppService.hpp"

#include <cstdlib>

#include "Services/Agents/AgentSocketPath.hpp"
#include "platform/foundation/ApplicationSupport.hpp"
#include "platform/log/Logger.hpp"
#include "widgets/WidgetSharedData.hpp"

namespace tessary::app {

namespace {

const log::Logger& serviceLog() {
    static const log::Logger logger("com.orvane.Tessary", "Service");
    return logger;
}

constexpr const char kStateFolderName[] = "Tessary";
constexpr const char kHistoryFileName[] = "history.sqlite3";
constexpr const char kLockFileName[] = "Tessary.lock";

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
                       const Clock& clock, const foundation::UserDefaults& defaults)
    : options_(std::move(options)),
      source_(source),
      wallClock_(wallClock),
      clock_(clock),
      defaults_(defaults),
      snapshotWriter_(options_.paths.snapshotFolder) {}

AppService::~AppService() { stop(); }

Status AppService::start() {
    history_ = HistoryStore::open(options_.paths.historyFile, unixSeconds(wallClock_.now()));
    sampler_ = std::make_unique<Sampler>(
        source_, history_.get(), wallClock_, clock_,
        [this](const MachineReadings& now, const std::vector<RecentSample>& recent) {
            onHistorySample(now, recent);
        });
    // The first reading before the socket opens, so no agent is told there is nothing yet.
    sampler_->tick();
    if (auto settings = reloadSettings(); !settings) return settings;
    sampler_->start();
    return {};
}

Status AppService::reloadSettings() {
    const AppSettings settings = readAppSettings(defaults_);
    {
        std::lock_guard<std::mutex> guard(settingsMutex_);
        settings_ = settings;
    }
    std::lock_guard<std::mutex> guard(serverMutex_);

    foundation::UserDefaults widgetDefaults(widgets::kWidgetDefaultsDomain);
    if (widgetDefaults.integerForKey(widgets::kTemperatureUnitKey) != settings.temperatureUnit &&
        !widgetDefaults.setInteger(widgets::kTemperatureUnitKey, settings.temperatureUnit))
        serviceLog().error("Could not copy the temperature unit to the widgets' settings");

    const std::string url = settings.publicIPURL.value_or("");
    if (!appliedPublicIPURL_ || *appliedPublicIPURL_ != url) {
        source_.setPublicIPURL(url);
        appliedPublicIPURL_ = url;
    }

    if (settings.allowAgents && !server_) {
        AgentSocketServer::Options serverOptions;
        serverOptions.socketPath = options_.paths.socketPath;
        serverOptions.readTimeout = options_.socketReadTimeout;
        auto server = std::make_unique<AgentSocketServer>(
            serverOptions, [this](std::string_view line) { return tools_.handleRequestLine(line).line(); });
        if (auto started = server->start(); !started) {
            serviceLog().error("Agent socket unavailable: %s", started.error().message.c_str());
            return started;
        }
        server_ = std::move(server);
    } else if (!settings.allowAgents && server_) {
        server_->stop();
        server_.reset();
        serviceLog().info("AI agents are not allowed; the agent socket is closed");
    }
    return {};
}

void AppService::stop() {
    {
        std::lock_guard<std::mutex> guard(serverMutex_);
        if (server_) server_->stop();
        server_.reset();
    }
    if (sampler_) sampler_->stop();
    sampler_.reset();
    history_.reset();
}

void AppService::onHistorySample(const MachineReadings& now, const std::vector<RecentSample>& recent) {
    auto written = snapshotWriter_.write(makeWidgetSnapshot(now, recent));
    if (!written && !snapshotErrorLogged_) {
        serviceLog().error("Widget snapshot not written: %s", written.error().message.c_str());
        snapshotErrorLogged_ = true;
    } else if (written) {
        snapshotErrorLogged_ = false;
    }
}

std::optional<MachineReadings> AppService::currentReadings() {
    return sampler_ ? sampler_->latest() : std::nullopt;
}

std::vector<RecentSample> AppService::recentSamples() {
    return sampler_ ? sampler_->recent() : std::vector<RecentSample>{};
}

std::vector<ProcessReading> AppService::topProcesses(ProcessSort sort, int limit, bool grouped) {
    return source_.topProcesses(sort, limit, grouped);
}

Result<HistorySeries> AppService::history(HistoryMetric metric, HistoryRange range) {
    if (!history_) return Error{ErrorKind::Unavailable, "history is not open", 0};
    return history_->query(metric, range, nowUnixSeconds());
}

bool AppService::groupProcessesByApp() {
    std::lock_guard<std::mutex> guard(settingsMutex_);
    return settings_.groupProcessesByApp;
}

std::int64_t AppService::nowUnixSeconds() { return unixSeconds(wallClock_.now()); }

}  // namespace tessary::app
