// The fan-control helper: serves SMCHelperProtocol on its socket to the authorised client
// until SIGTERM or SIGINT, then stops any curve and hands the fans it holds back to automatic
// control within a few seconds, even when the SMC does not answer. Every fan is recorded in the
// state folder before it is put under manual control, so whatever ends the helper, the next
// one (before it serves) or `--hand-back` (the service's ExecStopPost=) hands it back.
// Under systemd it reports READY=1 once it serves and pings the watchdog while its work moves.
// Configuration comes only from the environment:
//   TESSARY_HELPER_SOCKET     socket to bind when not started by systemd socket activation
//   TESSARY_HELPER_CLIENT     the authorised client executable
//   TESSARY_HELPER_STATE_DIR  the state folder (else $RUNTIME_DIRECTORY, else /run/tessary/helper)
//   TESSARY_SMC_TRANSPORT     sim | applesmc | macsmc | hwmon | auto (default auto)
//   TESSARY_SYSFS_ROOT        where the kernel's SMC drivers are looked for (default /sys)
//   TESSARY_SMC_SIM_SOCKET    the SMC simulator's socket
//   TESSARY_FAN_CALIBRATION   the PC fans' calibration table (--calibrate writes it)
#include <pthread.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "Services/SMCHelperProtocol.hpp"
#include "Services/SMCHelperWire.hpp"
#include "helper/CalibrateCommand.hpp"
#include "helper/HandBackCommand.hpp"
#include "helper/HelperLock.hpp"
#include "helper/HelperOptions.hpp"
#include "helper/HelperShutdown.hpp"
#include "helper/HelperWatchdog.hpp"
#include "helper/ManualFanRecord.hpp"
#include "helper/SMCHelperDelegate.hpp"
#include "helper/SMCHelperHandler.hpp"
#include "platform/dispatch/ThreadTimerScheduler.hpp"
#include "platform/log/Logger.hpp"
#include "platform/smc/HelperStateFolder.hpp"
#include "platform/smc/SMCTransportFactory.hpp"
#include "platform/xpc/ServiceListener.hpp"
#include "platform/xpc/UnixSocketListener.hpp"

namespace {

constexpr const char* kClientVariable = "TESSARY_HELPER_CLIENT";
constexpr const char* kLogCategory = "Front";
constexpr const char* kCannotListenLog = "Cannot listen: %{public}s";
constexpr const char* kTransportLog = "%{public}s";
constexpr const char* kStoppingLog = "Stopping on signal %{public}d";
constexpr const char* kStateFolderLog =
    "Cannot use the state folder: %{public}s; no fan can be recorded, so none is put under manual control";
constexpr const char* kStartTimedOutLog =
    "Not serving: the fans an earlier helper left manual could not be handed back; exiting";
constexpr const char* kLockedLog = "Not serving: %{public}s; the state folder is not this process's to use";
constexpr const char* kWatchdogLog = "Pinging the service watchdog every %{public}lld ms";

// The socket systemd handed over, else our own bind.
std::variant<tessary::xpc::UnixSocketListener, tessary::xpc::ListenError> listeningSocket() {
    auto activated = tessary::xpc::UnixSocketListener::fromSystemd();
    if (auto* listener = std::get_if<tessary::xpc::UnixSocketListener>(&activated))
        return std::move(*listener);
    if (auto* error = std::get_if<tessary::xpc::ListenError>(&activated)) return std::move(*error);
    const char* path = std::getenv(tessary::helperwire::kSocketPathVariable);
    auto bound = tessary::xpc::UnixSocketListener::bind(
        (path != nullptr && *path != '\0') ? std::string(path) : tessary::helperwire::kDefaultSocketPath);
    if (auto* listener = std::get_if<tessary::xpc::UnixSocketListener>(&bound)) return std::move(*listener);
    return std::get<tessary::xpc::ListenError>(std::move(bound));
}

std::string setting(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    return (value != nullptr && *value != '\0') ? std::string(value) : std::string(fallback);
}

std::shared_ptr<tessary::ManualFanRecord> recordFor(const tessary::smc::SMCTransportChoice& smc) {
    return std::make_shared<tessary::ManualFanRecord>(tessary::smc::helperStateFolderPath(),
                                                      std::string(tessary::smc::smcTransportName(smc.kind)));
}

// --hand-back: never listens, never creates the state folder (a missing one means nothing is
// known, and every fan the SMC counts is handed back). A calibration that runs owns the
// channels it measures, and hands them back itself.
int handBack() {
    std::optional<tessary::HelperLock> calibrationLock;
    if (const auto folder = tessary::smc::helperStateFolderPath(); std::filesystem::is_directory(folder)) {
        auto taken = tessary::HelperLock::take(folder, tessary::HelperLock::kCalibrationFile);
        if (!taken) {
            std::cerr << tessary::kSMCHelperServiceName << ": not handing back: " << taken.error().message
                      << "; it hands its fans back itself\n";
            return tessary::kHandBackSomeNotAutomatic;
        }
        calibrationLock.emplace(std::move(*taken));
    }
    auto smc = tessary::smc::makeSMCTransportFromEnvironment();
    auto handler = tessary::SMCHelperHandler::create(smc.transport, tessary::ThreadSleeper::instance(),
                                                     nullptr, recordFor(smc));
    auto outcome = tessary::runHandBackCommand(std::move(handler), std::cout, std::cerr,
                                               tessary::kRecordedHandBackDeadline);
    std::cout.flush();
    std::cerr.flush();
    // A thread is still inside an SMC call with objects a normal return would destroy.
    if (outcome.timedOut) std::_Exit(outcome.status);
    return outcome.status;
}

int serve() {
    // A client that leaves while its reply is written must not take the helper with it.
    std::signal(SIGPIPE, SIG_IGN);
    // SIGTERM and SIGINT are blocked here, before any other thread exists, so every thread
    // inherits the mask and main takes them with sigwait.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    tessary::log::Logger log(tessary::kSMCHelperServiceName, kLogCategory);
    tessary::SystemdNotifier notifier;

    // The transport is chosen and named before the socket exists, so a client that finds the
    // socket also finds the choice in the log.
    auto smc = tessary::smc::makeSMCTransportFromEnvironment();
    if (smc.misconfigured)
        log.error(kTransportLog, smc.description.c_str());
    else
        log.info(kTransportLog, smc.description.c_str());
    // One helper at a time, and none beside a calibration: a second one would hand back the
    // first one's fans before it found the socket taken.
    std::optional<tessary::HelperLock> servingLock;
    if (auto folder = tessary::smc::openHelperStateFolder(); !folder) {
        log.error(kStateFolderLog, folder.error().message.c_str());
    } else if (auto taken = tessary::HelperLock::take(*folder, tessary::HelperLock::kServingFile); !taken) {
        std::string why = taken.error().message;
        if (auto calibrating = tessary::HelperLock::held(*folder, tessary::HelperLock::kCalibrationFile);
            calibrating && *calibrating)
            why = tessary::heldLockText(tessary::HelperLock::kCalibrationFile, "");
        log.error(kLockedLog, why.c_str());
        return 1;
    } else {
        servingLock.emplace(std::move(*taken));
    }

    // Every SMC call is watched, so the watchdog can tell one that never returns.
    auto watched =
        std::make_shared<tessary::WatchedSMCTransport>(smc.transport, tessary::SteadyClock::instance());
    auto handler = tessary::SMCHelperHandler::create(watched, tessary::ThreadSleeper::instance(), nullptr,
                                                     recordFor(smc));

    // Before anyone is served: fans a helper that died left manual go back first. If that
    // cannot finish, serving would race the hand-back still running for the same fans.
    if (tessary::handBackOrphanedFans(handler, tessary::kRecordedHandBackDeadline) ==
        tessary::ExitHandBack::TimedOut) {
        log.error(kStartTimedOutLog);
        std::_Exit(1);
    }

    auto socket = listeningSocket();
    if (auto* error = std::get_if<tessary::xpc::ListenError>(&socket)) {
        log.error(kCannotListenLog, error->message.c_str());
        return 1;
    }
    tessary::SMCHelperDelegate delegate(
        tessary::xpc::ClientRequirement(setting(kClientVariable, tessary::kDefaultAuthorisedClient)),
        [handler]() -> std::shared_ptr<tessary::SMCHelperProtocol> { return handler; });

    tessary::xpc::ServiceListener listener(std::get<tessary::xpc::UnixSocketListener>(std::move(socket)),
                                           delegate);
    if (!listener.resume()) {
        log.error(kCannotListenLog, "cannot start the accept thread");
        return 1;
    }
    notifier.notify(tessary::kNotifyReady);

    // Pings only while the curve queue runs its probes and no SMC call hangs; the probe takes
    // the handler's state lock too, so a deadlock there stops the pings as well.
    auto watchdogScheduler = std::make_shared<tessary::dispatch::ThreadTimerScheduler>();
    std::unique_ptr<tessary::HelperWatchdog> watchdog;
    if (auto timeout = tessary::serviceWatchdogTimeout()) {
        std::weak_ptr<tessary::SMCHelperHandler> weak = handler;
        watchdog = std::make_unique<tessary::HelperWatchdog>(
            *timeout, notifier, *watchdogScheduler, handler->curveQueue(),
            [weak] {
                if (auto held = weak.lock()) (void)held->manualFanIds();
            },
            watched.get());
        log.info(kWatchdogLog,
                 static_cast<long long>(
                     std::chrono::duration_cast<std::chrono::milliseconds>(watchdog->interval()).count()));
        watchdog->start();
    }

    int received = 0;
    sigwait(&stopSignals, &received);  // there is no idle exit
    notifier.notify(tessary::kNotifyStopping);
    log.info(kStoppingLog, received);

    // Stop serving first, so no request sets a fan after it was handed back; a connection stuck
    // in an SMC call must not hold the exit, though.
    const bool listenerStopped =
        tessary::runWithDeadline([&listener] { listener.stop(); }, tessary::kExitListenerDeadline);
    const auto handedBack = tessary::handBackFansForExit(handler, tessary::kExitHandBackDeadline);

    if (!listenerStopped || handedBack == tessary::ExitHandBack::TimedOut) {
        // Threads are still inside SMC calls with objects that a normal return would destroy
        // under them; leave without running destructors. The listener removed its socket file
        // before it waited for its connections.
        std::_Exit(0);
    }
    if (watchdog) watchdog->stop();
    return 0;
}

// --calibrate: measures the PWM fans while SIGINT and SIGTERM are waited for on a thread of
// their own, which hands every channel back at once.
int calibrate(const tessary::HelperOptions& options) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGUSR1);  // the run is over
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    auto folder = tessary::smc::openHelperStateFolder();
    if (!folder) {
        std::cerr << tessary::kSMCHelperServiceName
                  << ": cannot use the state folder: " << folder.error().message << "\n";
        return tessary::kCalibrateNotAllCalibrated;
    }
    tessary::smc::HwmonCalibrationOptions calibration;
    if (auto root = tessary::smc::smcTransportSettingsFromEnvironment().sysfsRoot; !root.empty())
        calibration.sysfsRoot = root;
    calibration.tablePath = tessary::smc::fanCalibrationPath();
    calibration.fans = options.calibrateFans;
    calibration.settle = options.settle;
    tessary::CalibrateCommand command(std::move(calibration), *folder);

    std::atomic<bool> over{false};
    std::thread waiter([&] {
        while (true) {
            int received = 0;
            if (sigwait(&signals, &received) != 0) continue;
            if (received == SIGUSR1) {
                if (over.load()) return;
                continue;
            }
            command.interrupt();
        }
    });
    const int status = command.run(std::cout, std::cerr);
    over.store(true);
    pthread_kill(waiter.native_handle(), SIGUSR1);
    waiter.join();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = tessary::parseHelperOptions(argc, argv);
    switch (options.action) {
        case tessary::HelperOptions::Action::Help:
        case tessary::HelperOptions::Action::Version:
            std::cout << options.text;
            return 0;
        case tessary::HelperOptions::Action::Usage:
            std::cerr << options.text;
            return tessary::kHelperUsageStatus;
        case tessary::HelperOptions::Action::HandBack:
            return handBack();
        case tessary::HelperOptions::Action::Calibrate:
            return calibrate(options);
        case tessary::HelperOptions::Action::Serve:
            break;
    }
    return serve();
}
