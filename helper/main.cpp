// The fan-control helper: serves SMCHelperProtocol on its socket to the authorised client
// until it is killed. Configuration comes only from the environment:
//   TESSARY_HELPER_SOCKET   socket to bind when not started by systemd socket activation
//   TESSARY_HELPER_CLIENT   the authorised client executable
//   TESSARY_SMC_TRANSPORT   sim | applesmc | macsmc | auto (default auto)
//   TESSARY_SYSFS_ROOT      where the kernel's SMC drivers are looked for (default /sys)
//   TESSARY_SMC_SIM_SOCKET  the SMC simulator's socket
#include <pthread.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <variant>

#include "Services/SMCHelperProtocol.hpp"
#include "Services/SMCHelperWire.hpp"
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
    // SIGTERM and SIGINT are taken by a thread of their own (blocked here, before any other
    // thread exists, so every thread inherits the mask): the listener then stops and the
    // socket file we bound is removed instead of being left stale.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    tessary::log::Logger log(tessary::kSMCHelperServiceName, kLogCategory);

    auto socket = listeningSocket();
    if (auto* error = std::get_if<tessary::xpc::ListenError>(&socket)) {
        log.error(kCannotListenLog, error->message.c_str());
        return 1;
    }

    auto smc = tessary::smc::makeSMCTransportFromEnvironment();
    if (smc.misconfigured)
        log.error(kTransportLog, smc.description.c_str());
    else
        log.info(kTransportLog, smc.description.c_str());
    tessary::SMCHelperDelegate delegate(
        tessary::xpc::ClientRequirement(setting(kClientVariable, tessary::kDefaultAuthorisedClient)),
        [transport = smc.transport]() -> std::shared_ptr<tessary::SMCHelperProtocol> {
            return tessary::SMCHelperHandler::create(transport);
        });

    tessary::xpc::ServiceListener listener(std::get<tessary::xpc::UnixSocketListener>(std::move(socket)),
                                           delegate);
    if (!listener.resume()) {
        log.error(kCannotListenLog, "cannot start the accept thread");
        return 1;
    }
    std::thread signalWaiter([&listener, stopSignals] {
        int received = 0;
        sigwait(&stopSignals, &received);
        listener.stop();
    });
    listener.wait();  // until SIGTERM or SIGINT; there is no idle exit
    signalWaiter.join();
    return 0;
}
