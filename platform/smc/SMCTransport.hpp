#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace tessary::smc {

/// Size of the record the SMC user client takes and returns on every call.
inline constexpr std::size_t kRecordSize = 80;
using Record = std::array<std::uint8_t, kRecordSize>;

/// Handle of an open connection to the SMC service (never 0 while open).
using ConnectionHandle = std::uint32_t;

/// kern_return_t-style status codes that come back with every call.
using ReturnCode = std::int32_t;
inline constexpr ReturnCode kReturnSuccess = 0;
inline constexpr ReturnCode kReturnError = static_cast<ReturnCode>(0xE00002BC);
inline constexpr ReturnCode kReturnNotPrivileged = static_cast<ReturnCode>(0xE00002C1);
inline constexpr ReturnCode kReturnBadArgument = static_cast<ReturnCode>(0xE00002C2);
inline constexpr ReturnCode kReturnNotOpen = static_cast<ReturnCode>(0xE00002CD);
inline constexpr ReturnCode kReturnNotFound = static_cast<ReturnCode>(0xE00002F0);

/// The selector of the struct method that carries the SMC commands.
inline constexpr std::uint32_t kSMCSelector = 2;

/// The three steps by which the SMC service is reached: open, call, close.
/// Implementations: SimulatedSMC (in process) and SimulatorClient (over the
/// tessary-smc-sim socket). All methods may be called from any thread.
class SMCTransport {
public:
    virtual ~SMCTransport() = default;

    /// Looks up and opens the service; nothing when the service is absent or refuses.
    virtual std::optional<ConnectionHandle> open() = 0;

    /// One struct-method call: `input` is sent, `output` is filled on success.
    virtual ReturnCode call(ConnectionHandle connection, std::uint32_t selector, const Record& input,
                            Record& output) = 0;

    /// Closes a handle that open() returned.
    virtual void close(ConnectionHandle connection) = 0;
};

}  // namespace tessary::smc
