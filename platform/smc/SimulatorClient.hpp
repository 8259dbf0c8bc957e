#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/base/UniqueFd.hpp"
#include "platform/smc/SMCTransport.hpp"

namespace tessary::smc {

/// The SMC transport over the tessary-smc-sim daemon's socket. Records and codes cross the
/// socket byte for byte (protocol in SimulatorProtocol.hpp).
///
/// Connections are made on demand and reused: a call borrows an idle connection (or makes
/// one), so calls from several threads run side by side and no lock is held while waiting on
/// the daemon. Handles are the daemon's, valid on every connection.
///
/// A lost daemon is found again: when a connection fails (or the daemon no longer knows a
/// handle this client opened), the call that saw it fails, every idle connection is dropped,
/// and the next call on a handle opened before then opens the service on the daemon again and
/// goes on under the same handle (mapped to the daemon's new one). Callers that keep one
/// handle for their lifetime thus recover by themselves after the daemon restarts.
class SimulatorClient final : public SMCTransport {
public:
    /// A daemon that does not answer within this long counts as gone.
    static constexpr std::chrono::milliseconds kDefaultTimeout{5000};

    explicit SimulatorClient(std::string socketPath, std::chrono::milliseconds timeout = kDefaultTimeout);

    /// Nothing when the daemon cannot be reached (as when the service is absent) or refuses.
    std::optional<ConnectionHandle> open() override;
    /// The daemon's code for the call; kReturnError when the daemon cannot be reached or
    /// answers out of protocol. Never raises SIGPIPE.
    ReturnCode call(ConnectionHandle connection, std::uint32_t selector, const Record& input,
                    Record& output) override;
    void close(ConnectionHandle connection) override;

    /// A control request's JSON reply text, or what stopped it (the daemon unreachable, a
    /// reply out of protocol).
    struct ControlReply {
        std::optional<std::string> json;
        std::string error;
    };
    ControlReply control(std::string_view requestJson);

    const std::string& socketPath() const { return path_; }

private:
    /// An idle connection or a new one; invalid (with `error` set) when the daemon is unreachable.
    UniqueFd acquire(std::string& error);
    void release(UniqueFd fd);
    /// Sends one request frame and reads the reply payload. False on any failure (the
    /// connection is then unusable and must not be released).
    bool exchange(int fd, std::span<const std::uint8_t> request, std::vector<std::uint8_t>& reply,
                  std::string& error);

    /// The daemon's open, with nothing remembered.
    std::optional<ConnectionHandle> openOnDaemon();
    /// The daemon's handle for `handle` now, opening the service again when the daemon was
    /// lost since; nothing when that fails.
    std::optional<ConnectionHandle> daemonHandle(ConnectionHandle handle);
    /// Drops idle connections and makes every remembered handle open again on next use.
    void connectionLost();

    struct Session {
        ConnectionHandle daemon = 0;   // the daemon's handle behind ours
        std::uint64_t generation = 0;  // generation_ when `daemon` was opened
    };

    std::string path_;
    std::chrono::milliseconds timeout_;
    std::mutex poolMutex_;  // guards idle_
    std::vector<UniqueFd> idle_;
    std::mutex sessionsMutex_;                                // guards sessions_ and generation_
    std::unordered_map<ConnectionHandle, Session> sessions_;  // handles open() gave out
    std::uint64_t generation_ = 0;                            // moved on each time the daemon is found lost
};

}  // namespace tessary::smc
