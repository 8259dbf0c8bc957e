#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "platform/base/Time.hpp"
#include "platform/base/UniqueFd.hpp"
#include "platform/net/ListeningSocket.hpp"
#include "platform/smc/SimulatedSMC.hpp"
#include "platform/smc/SimulatorService.hpp"

namespace tessary::smc {

/// Serves one SimulatedSMC on a Unix-domain socket to any number of clients at once (the
/// helper daemon and the control tool, say), on the thread that calls run(). Optionally moves
/// the thermal model on with a clock at a fixed period.
class SimulatorServer {
public:
    struct Options {
        /// How often the thermal model is moved on; zero leaves it still.
        std::chrono::milliseconds tickPeriod{0};
        /// The time source for ticks; the steady clock when not given.
        const Clock* clock = nullptr;
        /// Connections beyond this are closed at once.
        std::size_t maxClients = 64;
    };

    struct CreateResult {
        std::unique_ptr<SimulatorServer> server;
        std::string error;
    };

    /// Listens on `socketPath` with mode 0600 (see net::ListeningSocket for how the file is
    /// made and when a file already there is replaced).
    static CreateResult create(SimulatedSMC& smc, std::string socketPath, Options options);
    /// Stops listening and removes the socket file, unless another server has replaced it.
    ~SimulatorServer();
    SimulatorServer(const SimulatorServer&) = delete;
    SimulatorServer& operator=(const SimulatorServer&) = delete;

    /// Serves until requestStop(). Never throws.
    void run();
    /// Makes run() return soon. Safe from any thread and from a signal handler.
    void requestStop() noexcept;

    const std::string& socketPath() const { return path_; }

private:
    SimulatorServer(SimulatedSMC& smc, std::string socketPath, Options options, net::ListeningSocket listener,
                    UniqueFd wake);

    struct Client;
    void acceptClients(std::vector<std::unique_ptr<Client>>& clients);
    /// False when the client is to be dropped.
    bool readFrom(Client& client);
    bool flush(Client& client);

    SimulatedSMC& smc_;
    SimulatorService service_;
    std::string path_;
    Options options_;
    net::ListeningSocket listener_;  // removes its file when done, unless replaced meanwhile
    UniqueFd wake_;                  // eventfd written by requestStop
};

}  // namespace tessary::smc
