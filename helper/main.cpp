// The fan-control helper: serves SMCHelperProtocol on its socket to the authorised client
// until SIGTERM or SIGINT, then stops any curve and hands every fan back to automatic control
// within a few seconds, even when the SMC does not answer. Configuration comes only from the environment:
//   TESSARY_HELPER_SOCKET   socket to bind when not started by systemd socket activation
//   TESSARY_HELPER_CLIENT   the authorised client executable
//   TESSARY_SMC_TRANSPORT   sim | applesmc | macsmc | auto (default auto)
//   TESSARY_SYSFS_ROOT      where the kernel's SMC drivers are looked for (default /sys)
//   TESSARY_SMC_SIM_SOCKET  the SMC simulator's socket
#include <pthread.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "Services/SMCHelperProtocol.hpp"
#include "Services/SMCHelperWire.hpp"
#include "helper/HelperShutdown.hpp"
#include "helper/SMCHelperDelegate.hpp"
#include "helper/SMCHelperHandler.hpp"
#include "platform/log/Logger.hpp"
#include "platform/smc/SMCTransportFactory.hpp"
#include "platform/xpc/ServiceListener.hpp"
#include "platform/xpc/UnixSocketListener.hpp"

namespace {

constexpr const char* kClientVariable = "TESSARY_HELPER_CLIENT";
constexpr const char* kLogCategory = "Front";
constexpr const char* kCannotListenLog = "Cannot listen: %{public}s";
constexpr const char* kTransportLog = "%{public}s";
constexpr const char* kStoppingLog = "Stopping on signal %{public}d";

struct MadeHandler {
    std::mutex mutex;  // guards handler
    std::shared_ptr<tessary::SMCHelperHandler> handler;
};

std::string setting(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    return (value != nullptr && *value != '\0') ? std::string(value) : std::string(fallback);
}

// The socket systemd handed over, else our own bind.
std::variant<tessary::xpc::UnixSocketListener, tessary::xpc::ListenError> listeningSocket() {
    auto activated = tessary::xpc::UnixSocketListener::fromSystemd();
    if (auto* listener = std::get_if<tessary::xpc::UnixSocketListener>(&activated))
        return std::move(*listener);
    if (auto* error = std::get_if<tessary::xpc::ListenError>(&activated)) return std::move(*error);
    auto bound = tessary::xpc::UnixSocketListener::bind(
        setting(tessary::helperwire::kSocketPathVariable, tessary::helperwire::kDefaultSocketPath));
    if (auto* listener = std::get_if<tessary::xpc::UnixSocketListener>(&bound)) return std::move(*listener);
    return std::get<tessary::xpc::ListenError>(std::move(bound));
}

}  // namespace

int main() {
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

    // The transport is chosen and named before the socket exists, so a client that finds the
    // socket also finds the choice in the log.
    auto smc = tessary::smc::makeSMCTransportFromEnvironment();
    if (smc.misconfigured)
        log.error(kTransportLog, smc.description.c_str());
    else
        log.info(kTransportLog, smc.description.c_str());

    auto socket = listeningSocket();
    if (auto* error = std::get_if<tessary::xpc::ListenError>(&socket)) {
        log.error(kCannotListenLog, error->message.c_str());
        return 1;
    }
    auto makeHandler = [transport = smc.transport] { return tessary::SMCHelperHandler::create(transport); };
    // The handler the delegate made, kept here too so the fans can be handed back on exit.
    auto made = std::make_shared<MadeHandler>();
    tessary::SMCHelperDelegate delegate(
        tessary::xpc::ClientRequirement(setting(kClientVariable, tessary::kDefaultAuthorisedClient)),
        [made, makeHandler]() -> std::shared_ptr<tessary::SMCHelperProtocol> {
            auto handler = makeHandler();
            std::lock_guard<std::mutex> guard(made->mutex);
            made->handler = handler;
            return handler;
        });

    tessary::xpc::ServiceListener listener(std::get<tessary::xpc::UnixSocketListener>(std::move(socket)),
                                           delegate);
    if (!listener.resume()) {
        log.error(kCannotListenLog, "cannot start the accept thread");
        return 1;
    }
    int received = 0;
    sigwait(&stopSignals, &received);  // there is no idle exit
    log.info(kStoppingLog, received);

    // Stop serving first, so no request sets a fan after it was handed back; a connection stuck
    // in an SMC call must not hold the exit, though.
    const bool listenerStopped =
        tessary::runWithDeadline([&listener] { listener.stop(); }, tessary::kExitListenerDeadline);

    std::shared_ptr<tessary::SMCHelperHandler> handler;
    {
        std::lock_guard<std::mutex> guard(made->mutex);
        handler = made->handler;
    }
    // No client came: fans an earlier helper left manual are handed back all the same.
    if (!handler) handler = makeHandler();
    const auto handedBack = tessary::handBackFansForExit(std::move(handler), tessary::kExitHandBackDeadline);

    if (!listenerStopped || handedBack == tessary::ExitHandBack::TimedOut) {
        // Threads are still inside SMC calls with objects that a normal return would destroy
        // under them; leave without running destructors. The listener removed its socket file
        // before it waited for its connections.
        std::_Exit(0);
    }
    return 0;
}
