#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/smc/MachineProfile.hpp"
#include "platform/smc/SMCRecordLayout.hpp"
#include "platform/smc/SMCTransport.hpp"
#include "platform/smc/ThermalModel.hpp"

namespace tessary::smc {

/// One call the simulated SMC received, as the caller sent it, with the code it answered.
struct JournalEntry {
    std::uint8_t command = 0;    ///< the record's command byte (9 info, 5 read, 6 write)
    std::string key;             ///< the key's four characters as sent
    std::uint32_t dataSize = 0;  ///< the record's dataSize as sent
    std::string dataType;        ///< the record's dataType as sent, as four characters
    std::vector<std::uint8_t>
        bytes;  ///< for a write: the first min(dataSize, 32) value bytes sent; else empty
    ReturnCode returnCode = kReturnSuccess;
};

/// What a fan is doing. Speeds in RPM, as decoded from the fan's keys.
struct FanStatus {
    int index = 0;
    bool manual = false;
    double minimum = 0;
    double maximum = 0;
    double target = 0;
    double actual = 0;
};

/// An in-process model of the System Management Controller, behind the same transport as the
/// real one. It answers selector 2 with the commands 9 (key information; an unknown key answers
/// dataSize 0 and code 0), 5 (read) and 6 (write; only the key's own size is stored), models
/// fans (mode key F{n}md or F{n}Md, target F{n}Tg, actual F{n}Ac within F{n}Mn..F{n}Mx) and a
/// CPU that heats with load and cools with fan speed. Faults can be injected and every call is
/// journaled. All methods are thread-safe.
///
/// Fan rules: a nonzero byte in the mode key puts the fan under manual control, zero hands it
/// back. In manual mode F{n}Ac follows a write of F{n}Tg at once (held within 0..F{n}Mx). In
/// automatic mode the machine drives the fan from the temperature and keeps F{n}Tg and F{n}Ac
/// at its own speed, so a target written then is overwritten straight away. A fan without a
/// mode key is always automatic. Keys without the write attribute refuse writes with
/// kReturnNotPrivileged; a read or write of an unknown key answers kReturnNotFound.
class SimulatedSMC final : public SMCTransport {
public:
    /// Journal entries kept; the oldest are dropped beyond this.
    static constexpr std::size_t kDefaultJournalCapacity = 65536;

    /// A machine with no keys, no fans and no CPU sensors (add them with addKey).
    SimulatedSMC();
    /// The machine a profile describes.
    explicit SimulatedSMC(const MachineProfile& profile);

    // SMCTransport
    /// A fresh nonzero handle; nothing when the service is marked absent or refusing.
    std::optional<ConnectionHandle> open() override;
    /// Answers one record. Unknown handle: kReturnNotOpen; selector other than 2 or an unknown
    /// command: kReturnBadArgument; an injected fault: its code. On any nonzero code the
    /// output record is all zero.
    ReturnCode call(ConnectionHandle connection, std::uint32_t selector, const Record& input,
                    Record& output) override;
    void close(ConnectionHandle connection) override;

    // Keys
    /// Adds or replaces a key. False (and nothing changed) for a bad name or type, or a size
    /// outside 1..255.
    bool addKey(SimulatedKey key);
    /// Removes a key; it then answers like a key the machine never had. False if absent.
    bool removeKey(std::string_view name);
    std::optional<SimulatedKey> key(std::string_view name) const;
    /// Every key, ordered by name.
    std::vector<SimulatedKey> keys() const;
    /// Writes a key as command 6 would (same rules and fan effects) but without a journal
    /// entry: for the control tool and for test set-up. At most the key's size is stored.
    ReturnCode writeKey(std::string_view name, std::span<const std::uint8_t> bytes);

    // Fault injection
    /// open() gives nothing, as on a machine without the service.
    void setServiceAbsent(bool absent);
    /// open() gives nothing, as when the service refuses the client.
    void setOpenRefused(bool refused);
    /// The next `count` calls naming `key` (and, when given, carrying `command`) answer `code`
    /// without touching the model. Rules add up; the oldest matching rule is used first.
    void failNextCalls(std::string_view key, int count, ReturnCode code,
                       std::optional<std::uint8_t> command = std::nullopt);
    /// Forgets every pending fault rule and the absent/refused marks.
    void clearFaults();

    // Journal
    /// Every call so far (up to the capacity), oldest first.
    std::vector<JournalEntry> journal() const;
    void clearJournal();
    void setJournalCapacity(std::size_t capacity);

    /// Successful open() calls so far.
    int openCount() const;
    /// Handles open now.
    std::size_t openHandleCount() const;

    // Fans and thermal model
    /// The fans the machine has (indices 0..9 with F{n}Mn, F{n}Mx and F{n}Ac), in index order.
    std::vector<FanStatus> fans() const;
    /// The CPU temperature the model holds now (what every CPU sensor key reads).
    double cpuTemperature() const;
    double loadPercent() const;
    bool temperaturePinned() const;
    /// Hands the temperature back to the model (un-pins) with this load (clamped to 0..100).
    void setLoad(double percent);
    /// Holds every CPU sensor key at this temperature until setLoad; false if not finite.
    bool pinTemperature(double celsius);
    /// Moves the model on: temperature follows load and fans; automatic fans follow the
    /// temperature. Steps in slices of at most one second.
    void advance(std::chrono::nanoseconds elapsed);

private:
    struct FaultRule {
        std::uint32_t key = 0;
        std::optional<std::uint8_t> command;
        int remaining = 0;
        ReturnCode code = kReturnSuccess;
    };

    SimulatedKey* findLocked(std::uint32_t code);
    const SimulatedKey* findLocked(std::uint32_t code) const;
    std::optional<ReturnCode> takeFaultLocked(std::uint32_t key, std::uint8_t command);
    ReturnCode answerLocked(const Record& input, Record& output);
    ReturnCode writeLocked(std::uint32_t code, std::span<const std::uint8_t> bytes);
    std::optional<double> numberLocked(std::string_view name) const;
    void setNumberLocked(std::string_view name, double value);
    std::optional<int> fanOfKeyLocked(std::uint32_t code) const;
    std::optional<std::string> modeKeyLocked(int fan) const;
    bool fanPresentLocked(int fan) const;
    bool fanManualLocked(int fan) const;
    void refreshFanLocked(int fan);
    double fanShareLocked() const;
    void writeSensorsLocked();
    void appendJournalLocked(JournalEntry entry);

    mutable std::mutex mutex_;  // guards every member below
    std::map<std::uint32_t, SimulatedKey> keys_;
    std::vector<std::string> cpuSensorKeys_;
    ThermalModel thermal_;
    bool pinned_ = false;
    bool serviceAbsent_ = false;
    bool openRefused_ = false;
    std::deque<FaultRule> faults_;
    std::deque<JournalEntry> journal_;
    std::size_t journalCapacity_ = kDefaultJournalCapacity;
    std::set<ConnectionHandle> openHandles_;
    ConnectionHandle nextHandle_ = 0x5C00;
    int openCount_ = 0;
};

}  // namespace tessary::smc
