#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/smc/SimulatedSMC.hpp"

namespace tessary::smc {

/// The daemon's request handling, apart from sockets: one request payload in, one reply
/// payload out (see SimulatorProtocol.hpp). Holds no state of its own beyond the SMC it
/// serves, so any number of connections may share one service from one thread.
class SimulatorService {
public:
    explicit SimulatorService(SimulatedSMC& smc) : smc_(smc) {}

    struct Reply {
        std::vector<std::uint8_t> payload;
        /// The request was malformed; after sending the reply the connection is dropped.
        bool closeConnection = false;
    };

    /// Never throws; any input, however malformed, gets a reply.
    Reply handle(std::span<const std::uint8_t> payload);

    /// Answers one control request (a JSON object with "command"), as JSON text with "ok"
    /// true and the command's fields, or "ok" false and "error". See docs/smc-simulator.md.
    std::string control(std::string_view requestJson);

private:
    SimulatedSMC& smc_;
};

}  // namespace tessary::smc
