#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/Logger.hpp"
#include "platform/smc/SMCTransport.hpp"
#include "platform/smc/SMCValueCodec.hpp"

namespace tessary {

/// SMC commands carried in the record's `command` byte.
inline constexpr std::uint8_t kSMCCommandReadKeyInfo = 9;
inline constexpr std::uint8_t kSMCCommandReadBytes = 5;
inline constexpr std::uint8_t kSMCCommandWriteBytes = 6;

/// Most value bytes a record carries.
inline constexpr std::size_t kSMCMaxValueBytes = 32;

/// Logging handle of this layer.
inline constexpr const char* kSMCLogSubsystem = "com.tessary.app";
inline constexpr const char* kSMCLogCategory = "SMC";

/// The 80-byte record exchanged with the SMC user client. Fields are kept unpacked here;
/// toRecord/fromRecord place them at their fixed offsets in host byte order.
struct SMCKeyData {
    std::uint32_t key = 0;                                // offset 0
    std::uint32_t dataSize = 0;                           // offset 28
    std::uint32_t dataType = 0;                           // offset 32
    std::uint8_t attributes = 0;                          // offset 36
    std::uint8_t command = 0;                             // offset 42
    std::array<std::uint8_t, kSMCMaxValueBytes> bytes{};  // offset 48

    static constexpr std::size_t kKeyOffset = 0;
    static constexpr std::size_t kDataSizeOffset = 28;
    static constexpr std::size_t kDataTypeOffset = 32;
    static constexpr std::size_t kAttributesOffset = 36;
    static constexpr std::size_t kCommandOffset = 42;
    static constexpr std::size_t kBytesOffset = 48;

    /// The wire form; every byte not named above is zero.
    smc::Record toRecord() const;
    /// Reads the named fields of a reply; reserved bytes are not examined.
    static SMCKeyData fromRecord(const smc::Record& record);
};

/// What a key read gives back: at most 32 value bytes, the key's own size (not capped) and
/// its type code.
struct SMCReadResult {
    std::vector<std::uint8_t> bytes;
    std::uint32_t dataSize = 0;
    std::uint32_t dataType = 0;
};

/// The one way to the SMC. Opens the service on first use, keeps it open for the object's
/// lifetime and closes it on destruction. Safe to use from any thread: opening is serialised,
/// and calls need no lock because each works on its own records.
class SMCConnection {
public:
    explicit SMCConnection(std::shared_ptr<smc::SMCTransport> transport);
    ~SMCConnection();
    SMCConnection(const SMCConnection&) = delete;
    SMCConnection& operator=(const SMCConnection&) = delete;

    /// The open handle, opening the service on first use. Nothing when the service is absent
    /// or refuses; a later call tries again.
    std::optional<smc::ConnectionHandle> getConnection();

    /// One call with selector 2. Nothing when the transport returns a nonzero code.
    std::optional<SMCKeyData> callSMC(smc::ConnectionHandle connection, const SMCKeyData& input) const;

    /// Key information, then the value. Nothing for an unknown key or a failed call.
    std::optional<SMCReadResult> readSMCBytes(smc::ConnectionHandle connection, std::string_view key) const;

    /// Key information, then a write of `bytes` (at most 32 sent) under the key's own size and
    /// type. Logs every step to the SMC log.
    bool writeSMCBytes(smc::ConnectionHandle connection, std::string_view key,
                       std::span<const std::uint8_t> bytes) const;

private:
    /// Raw call: the transport's code, with `output` filled on success.
    smc::ReturnCode call(smc::ConnectionHandle connection, const SMCKeyData& input, SMCKeyData& output) const;

    struct MutableState {
        smc::ConnectionHandle connection = 0;
        bool isOpen = false;
    };

    std::shared_ptr<smc::SMCTransport> transport_;
    log::Logger smcLog_;
    mutable std::mutex lock_;  // guards state_ (opening and closing)
    MutableState state_;
};

}  // namespace tessary
