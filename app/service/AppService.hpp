#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/fans/FanTools.hpp"
#include "app/history/HistoryStore.hpp"
#include "app/metrics/MetricsServer.hpp"
#include "app/server/AgentSocketServer.hpp"
#include "app/service/ObservedReadingsSource.hpp"
#include "app/service/ReadingsSource.hpp"
#include "app/service/Sampler.hpp"
#include "app/service/ServiceToolContext.hpp"
#include "app/sessions/SessionStore.hpp"
#include "app/sessions/SessionTools.hpp"
#include "app/settings/AppSettings.hpp"
#include "app/snapshot/WidgetSnapshotWriter.hpp"
#include "app/tools/AgentTools.hpp"
#include "platform/base/Time.hpp"
#include "platform/dispatch/TimerScheduler.hpp"
#include "platform/foundation/Date.hpp"
#include "platform/foundation/UserDefaults.hpp"

namespace tessary::app {

/// Where the service keeps and finds its files.
struct AppPaths {
    std::filesystem::path historyFile;                    ///< $XDG_STATE_HOME/Tessary/history.sqlite3
    std::filesystem::path lockFile;                       ///< $XDG_STATE_HOME/Tessary/Tessary.lock
    std::filesystem::path socketPath;                     ///< the agent socket the bridge computes
    std::optional<std::filesystem::path> snapshotFolder;  ///< the widget extension's folder

    /// The user's folders: $XDG_STATE_HOME (default ~/.local/state), the Application Support
    /// folder, and the socket of `bundleIdentifier` (TESSARY_SOCKET_PATH when set, as the bridge
    /// reads it). Nothing without a home folder.
    static std::optional<AppPaths> forUser(const std::string& bundleIdentifier);
};

/// The service: sampler, history, agent socket, widget snapshot, fans, sessions and metrics,
/// wired together; its settings come from the application's user defaults. `start`, `reloadSettings` and
/// `stop` are called from one thread at a time (the program's main thread); everything else may be called
/// from any thread.
class AppService final {
public:
    struct Options {
        AppPaths paths;
        std::chrono::milliseconds socketReadTimeout{10000};
        /// The fan helper and the fans; the helper's socket and the configured SMC when null.
        std::shared_ptr<FanHelper> fanHelper = nullptr;
        std::shared_ptr<FanSource> fanSource = nullptr;
    };

    /// `scheduler` times the sampler's ticks (its clock is the one they are measured on).
    AppService(Options options, ReadingsSource& source, const foundation::WallClock& wallClock,
               dispatch::TimerScheduler& scheduler, const foundation::UserDefaults& defaults);
    ~AppService();

    /// Opens history, takes the first reading, starts sampling and (when agents are allowed)
    /// the agent socket, and the metrics endpoint when `metricsListen` names one. Fails when the
    /// socket cannot be had while agents are allowed, or the metrics address is bad or busy.
    Status start();
    /// Re-reads the settings: starts or stops the socket, copies the temperature unit to the
    /// widget extension's defaults, hands the public-address URL to the source. A settings file
    /// that cannot be read is logged and changes nothing (before any good read: agents stay out).
    Status reloadSettings();
    /// Stops sampling and the socket (its file removed), closes history; the snapshot stays.
    void stop();

    AppSettings settings() const {
        std::lock_guard<std::mutex> guard(settingsMutex_);
        return settings_;
    }
    bool agentSocketListening() const;
    /// One sampler step (for tests that drive the service by hand).
    void tickForTesting() { sampler_->tick(); }

    /// The port the metrics endpoint listens on, nothing while it is off.
    std::optional<int> metricsPort() const;

private:
    void onReading(const MachineReadings& readings);
    std::optional<MachineReadings> latestReadings() const;
    std::int64_t nowUnixSeconds() const;
    Status applyMetricsSetting(const std::optional<std::string>& listen);
    void onHistorySample(const MachineReadings& now, const std::vector<RecentSample>& recent);

    Options options_;
    ReadingsSource& source_;
    const foundation::WallClock& wallClock_;
    dispatch::TimerScheduler& scheduler_;
    const foundation::UserDefaults& defaults_;

    ObservedReadingsSource observedSource_;
    std::unique_ptr<HistoryStore> history_;
    // Sessions share the history's file; empty when it could not be opened (the tools say so).
    std::unique_ptr<SessionStore> sessions_;
    std::unique_ptr<SessionTools> sessionTools_;
    std::unique_ptr<FanTools> fanTools_;
    std::shared_ptr<MetricsRegistry> metrics_ = std::make_shared<MetricsRegistry>();
    std::unique_ptr<Sampler> sampler_;
    WidgetSnapshotWriter snapshotWriter_;
    // Made by start, before the socket that uses them.
    std::unique_ptr<ServiceToolContext> toolContext_;
    std::unique_ptr<AgentTools> tools_;

    mutable std::mutex settingsMutex_;  // guards settings_ (read by connection threads)
    AppSettings settings_;

    // Guards server_ and metricsServer_, the endpoints as other threads see them. Held only to
    // read or swap the pointers: binding, starting and stopping (which joins the connection
    // threads, themselves reading settings_) happen outside it.
    mutable std::mutex serverMutex_;
    std::unique_ptr<AgentSocketServer> server_;
    std::unique_ptr<MetricsServer> metricsServer_;

    // Touched only by start, reloadSettings and stop, one thread at a time: no lock.
    std::optional<std::string> appliedPublicIPURL_;
    std::optional<std::string> appliedMetricsListen_;
    // Whether a settings file has been read whole since start: until then a file that cannot be
    // read shuts agents out; afterwards it leaves the last good settings in force.
    bool haveReadSettings_ = false;

    bool snapshotErrorLogged_ = false;  // touched by the sampler's ticks only, one at a time
};

}  // namespace tessary::app
