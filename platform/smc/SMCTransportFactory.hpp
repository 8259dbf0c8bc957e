#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/smc/SMCTransport.hpp"

namespace tessary::smc {

/// Environment variables that choose the SMC transport.
inline constexpr const char* kTransportVariable = "TESSARY_SMC_TRANSPORT";
inline constexpr const char* kSysfsRootVariable = "TESSARY_SYSFS_ROOT";
inline constexpr const char* kSimulatorSocketVariable = "TESSARY_SMC_SIM_SOCKET";
inline constexpr const char* kDefaultSysfsRoot = "/sys";
inline constexpr const char* kDefaultSimulatorSocket = "/run/tessary/smc-sim.sock";

/// Which SMC a process talks to.
enum class SMCTransportKind { None, Simulator, AppleSMC, MacSMC, Hwmon };

/// The name of a kind as TESSARY_SMC_TRANSPORT spells it ("none" for None).
std::string_view smcTransportName(SMCTransportKind kind);

/// What the choice is made from; empty strings count as unset.
struct SMCTransportSettings {
    std::string mode;                            ///< sim | applesmc | macsmc | hwmon | auto (empty: auto)
    std::filesystem::path sysfsRoot;             ///< empty: /sys
    std::optional<std::string> simulatorSocket;  ///< set only when the variable is set
};

/// The transport chosen, and one line saying which and why, for the start log.
struct SMCTransportChoice {
    SMCTransportKind kind = SMCTransportKind::None;
    /// Never null: None gives a transport that cannot be opened, so every fan operation
    /// answers "Cannot open SMC connection" and the version is still served.
    std::shared_ptr<SMCTransport> transport;
    std::string description;
    /// The mode was not one of the four; `description` says so.
    bool misconfigured = false;
};

/// The settings in this process's environment.
SMCTransportSettings smcTransportSettingsFromEnvironment();

/// sim: the simulator's socket (its variable, else the default socket). applesmc, macsmc,
/// hwmon: that driver (hwmon: the PWM channels of any hwmon chip) under the sysfs root, even
/// when absent now (opening tries again later). auto: the applesmc device if present, else a
/// macsmc_hwmon chip if present, else a PWM channel with a tachometer, else the simulator if
/// its variable is set, else none. Any other mode: none, misconfigured. The hwmon transport
/// takes its calibration table from fanCalibrationPath() and keeps its saved modes in the
/// helper's state folder.
SMCTransportChoice chooseSMCTransport(const SMCTransportSettings& settings);

/// chooseSMCTransport over the environment.
SMCTransportChoice makeSMCTransportFromEnvironment();

}  // namespace tessary::smc
