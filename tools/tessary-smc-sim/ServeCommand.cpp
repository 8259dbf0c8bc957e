/*
 * Loads a machine profile, builds a simulated SMC from it and serves that on a socket until a stop
 * signal arrives. runServe() blocks in the server's run(), which the signal handler ends through
 * the shared runningServer pointer. That pointer is set before the handlers are installed and
 * cleared before the server is destroyed, so a late signal finds null.
 */
#include "tools/tessary-smc-sim/ServeCommand.hpp"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>

#include "platform/base/Time.hpp"
#include "platform/smc/MachineProfile.hpp"
#include "platform/smc/SimulatedSMC.hpp"
#include "platform/smc/SimulatorServer.hpp"
#include "tools/tessary-smc-sim/Arguments.hpp"

namespace tessary::smcsim {
namespace {

constexpr std::chrono::milliseconds kThermalTick{1000};

/// The running server, for the signal handler; set only while run() is active.
std::atomic<smc::SimulatorServer*> runningServer{nullptr};
// A signal handler may only touch lock-free atomics; one with a hidden lock could deadlock there.
static_assert(std::atomic<smc::SimulatorServer*>::is_always_lock_free);

extern "C" void onStopSignal(int) {
    if (auto* server = runningServer.load()) server->requestStop();
}

std::optional<std::filesystem::path> ownExecutable() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return path;
}

}  // namespace

int runServe(const ServeArguments& arguments) {
    auto loaded = smc::loadProfile(arguments.profile, smc::profileSearchDirectories(ownExecutable()));
    if (!loaded) {
        std::fprintf(stderr, "%s: cannot load profile: %s\n", kProgramName, loaded.error.c_str());
        return kExitFailure;
    }
    // Has to come before the simulator is built, as that starts from the profile.
    if (arguments.loadPercent) loaded.profile->initialLoadPercent = *arguments.loadPercent;
    smc::SimulatedSMC simulated(*loaded.profile);

    smc::SimulatorServer::Options options;
    options.tickPeriod = kThermalTick;
    auto created = smc::SimulatorServer::create(simulated, arguments.socketPath, options);
    if (!created.server) {
        std::fprintf(stderr, "%s: %s\n", kProgramName, created.error.c_str());
        return kExitFailure;
    }

    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    runningServer.store(created.server.get());
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    // A client that hangs up early must not end the process; the write then fails with EPIPE.
    signal(SIGPIPE, SIG_IGN);

    std::fprintf(stderr, "%s: serving profile %s on %s\n", kProgramName, loaded.profile->name.c_str(),
                 arguments.socketPath.c_str());
    created.server->run();
    runningServer.store(nullptr);
    created.server.reset();
    std::fprintf(stderr, "%s: stopped\n", kProgramName);
    return kExitOk;
}

}  // namespace tessary::smcsim
