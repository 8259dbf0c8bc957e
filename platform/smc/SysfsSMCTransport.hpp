#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/Result.hpp"
#include "platform/smc/SMCTransport.hpp"
#include "platform/smc/SysfsAttributes.hpp"

namespace tessary::smc {

/// How the value of one SMC key is carried by a driver's attributes.
enum class SysfsValueKind {
    Speed,        ///< an RPM attribute ("2000"), "fpe2" in the record
    Temperature,  ///< a millidegree attribute ("52250"), "sp78" in the record
    Flag,         ///< a small integer attribute (a fan's manual switch), "ui8 " in the record
    Count,        ///< a number the transport counts (FNum), "ui8 "
    FlagMask,     ///< one bit per fan's manual switch ("FS! "), "ui16", most significant byte first
    Indexed,      ///< a key the driver reads by its index, bytes as the driver gives them
    Driver,       ///< a fan key whose meaning the driver subclass carries itself
};

/// What a key is on this machine: its record type and size, where its value lives and whether
/// the driver takes writes.
struct SysfsKey {
    SysfsValueKind kind = SysfsValueKind::Speed;
    std::string type;  ///< four characters
    std::uint32_t size = 0;
    bool writable = false;
    std::filesystem::path attribute;           ///< Speed, Temperature, Flag
    std::vector<std::filesystem::path> flags;  ///< FlagMask: the manual switches, fan 0 first
    std::uint32_t count = 0;                   ///< Count: the value; Indexed: the key's index
    int fan = -1;                              ///< Driver: the SMC fan index
};

/// The SMC transport over a Linux driver that exposes the SMC's fans and sensors as sysfs
/// attributes. It answers the record commands (9 key information, 5 read, 6 write) the way
/// the SMC does: an unknown key reports size 0 to key information and kReturnNotFound to
/// reads and writes; a key the driver does not take writes on answers kReturnNotPrivileged;
/// a value the kernel refuses (or an attribute that cannot be read) answers kReturnError,
/// or kReturnNotPrivileged when the kernel said EACCES or EPERM.
///
/// Fan keys (n = 0..9, attribute index n + 1): F{n}Ac, F{n}Mn, F{n}Mx, F{n}Tg as "fpe2"
/// (2 bytes), F{n}Md and F{n}md as "ui8 " over fan{n+1}_manual, FNum, "FS! "; temperature keys
/// are the labels of temp{N}_label, as "sp78". The driver subclasses name the folder, the
/// target attribute, any fan key they carry differently and any keys of their own.
///
/// The device is looked up on every open(), so a driver loaded after the helper started is
/// found by the next attempt. All methods may be called from any thread.
class SysfsSMCTransport : public SMCTransport {
public:
    ~SysfsSMCTransport() override;

    std::optional<ConnectionHandle> open() override;
    ReturnCode call(ConnectionHandle connection, std::uint32_t selector, const Record& input,
                    Record& output) override;
    void close(ConnectionHandle connection) override;

    /// The device folder found by the last successful open(); empty before.
    std::filesystem::path device() const;

protected:
    SysfsSMCTransport(std::filesystem::path sysfsRoot, std::shared_ptr<const SysfsAttributes> attributes);

    /// The driver's folder under the sysfs root; nothing when the driver is not there.
    virtual std::optional<std::filesystem::path> locateDevice() const = 0;
    /// The name of fan attribute that holds the target speed ("output", "target").
    virtual std::string_view targetAttribute() const = 0;
    /// Whether the driver takes any fan write at all on this device (its own switch).
    virtual bool fanWritesEnabled(const std::filesystem::path& device, int fanIndex) const;
    /// A key of the driver's own, asked after the fan and temperature keys; nothing by default.
    virtual std::optional<SysfsKey> driverKey(const std::filesystem::path& device, std::string_view name);
    /// The value of an Indexed key; an error by default.
    virtual Result<std::vector<std::uint8_t>> readIndexed(const std::filesystem::path& device,
                                                          const SysfsKey& key);
    /// A fan key (suffix "Tg", "Md", ...) the driver carries its own way, asked before the common
    /// mapping; nothing by default. Such keys are of kind Driver.
    virtual std::optional<SysfsKey> driverFanKey(const std::filesystem::path& device, int fanIndex,
                                                 std::string_view suffix) const;
    /// The value of a Driver key; an error by default.
    virtual Result<std::vector<std::uint8_t>> readDriverValue(const SysfsKey& key);
    /// Writes a Driver key that takes writes; kReturnNotPrivileged by default.
    virtual ReturnCode writeDriverValue(const SysfsKey& key, std::span<const std::uint8_t> bytes);

    /// A speed as the "fpe2" bytes of a fan key, and back.
    static std::vector<std::uint8_t> encodeSpeed(std::int64_t rpm);
    static std::int64_t decodeSpeed(std::span<const std::uint8_t> bytes);
    /// The path of fan attribute `name` ("input", "target") of SMC fan `fanIndex`.
    static std::filesystem::path fanAttributePath(const std::filesystem::path& device, int fanIndex,
                                                  std::string_view name);

    const std::filesystem::path& sysfsRoot() const { return root_; }
    const SysfsAttributes& attributes() const { return *attributes_; }
    /// Whether the attribute exists and the driver takes writes on it.
    bool writable(const std::filesystem::path& attribute) const;

private:
    std::optional<SysfsKey> describe(const std::filesystem::path& device, std::string_view name);
    std::optional<SysfsKey> fanKey(const std::filesystem::path& device, std::string_view name) const;
    std::optional<SysfsKey> temperatureKey(const std::filesystem::path& device, std::string_view name);
    std::uint32_t fanCount(const std::filesystem::path& device) const;
    Result<std::vector<std::uint8_t>> readValue(const std::filesystem::path& device, const SysfsKey& key);
    ReturnCode writeValue(const SysfsKey& key, std::span<const std::uint8_t> bytes);
    ReturnCode answer(const std::filesystem::path& device, const Record& input, Record& output);

    std::filesystem::path root_;
    std::shared_ptr<const SysfsAttributes> attributes_;

    mutable std::mutex handlesMutex_;  // guards device_, openHandles_, nextHandle_
    std::filesystem::path device_;
    std::set<ConnectionHandle> openHandles_;
    ConnectionHandle nextHandle_ = 0x5F00;

    std::mutex labelsMutex_;  // guards labelsDevice_ and labels_
    std::filesystem::path labelsDevice_;
    std::map<std::string, std::filesystem::path, std::less<>> labels_;  // key name → temp{N}_input
};

/// The SMC code for a failed attribute write: EACCES and EPERM are a refusal of privilege,
/// anything else (EINVAL, EIO, ...) a plain error.
ReturnCode returnCodeForWriteError(const Error& error);

}  // namespace tessary::smc
