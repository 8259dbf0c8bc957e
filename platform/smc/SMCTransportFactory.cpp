/*
 * Chooses the SMC transport for a process from a mode, a sysfs root and an optional simulator
 * socket. smcTransportSettingsFromEnvironment collects these, chooseSMCTransport matches the mode
 * to a builder function, and the builders go through describe, which joins the transport to its
 * log line. UnavailableTransport stands in when nothing is found or the mode is unknown, so
 * callers need no null check. Opening the transport is left to the caller.
 */
#include "platform/smc/SMCTransportFactory.hpp"

#include <cstdlib>

#include "platform/smc/AppleSMCSysfsTransport.hpp"
#include "platform/smc/HwmonPwmTransport.hpp"
#include "platform/smc/MacSMCHwmonTransport.hpp"
#include "platform/smc/SimulatorClient.hpp"

namespace tessary::smc {
namespace {

namespace fs = std::filesystem;

// Apart from auto and none, these spellings serve both to match the configured mode and, through
// smcTransportName, to name the choice in the log line.
constexpr std::string_view kModeAuto = "auto";
constexpr std::string_view kModeSimulator = "sim";
constexpr std::string_view kModeAppleSMC = "applesmc";
constexpr std::string_view kModeMacSMC = "macsmc";
constexpr std::string_view kModeHwmon = "hwmon";
// Only printed, not matched: a configured mode of "none" ends up as misconfigured.
constexpr std::string_view kModeNone = "none";

constexpr const char* kDescriptionPrefix = "SMC transport: ";
constexpr const char* kAbsentNow = ", not present now";
constexpr const char* kNoneFound =
    "auto found no applesmc device, no macsmc_hwmon chip, no hwmon PWM channel with a tachometer under ";
constexpr const char* kNoSimulator = " and TESSARY_SMC_SIM_SOCKET is not set";
constexpr const char* kUnknownMode = " is not one of sim, applesmc, macsmc, hwmon, auto";

/// The service of a machine without an SMC: it never opens.
class UnavailableTransport final : public SMCTransport {
public:
    std::optional<ConnectionHandle> open() override { return std::nullopt; }
    // Clears the record so that a caller who ignores the return code reads zeros, not leftovers.
    ReturnCode call(ConnectionHandle, std::uint32_t, const Record&, Record& output) override {
        output.fill(0);
        return kReturnNotOpen;
    }
    void close(ConnectionHandle) override {}
};

// A variable that is set but empty counts as unset. The text is copied because later changes to
// the environment may invalidate what getenv returned.
std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

SMCTransportChoice describe(SMCTransportKind kind, std::shared_ptr<SMCTransport> transport,
                            const std::string& detail) {
    SMCTransportChoice choice;
    choice.kind = kind;
    choice.transport = std::move(transport);
    choice.description =
        std::string(kDescriptionPrefix) + std::string(smcTransportName(kind)) + " (" + detail + ")";
    return choice;
}

// The default socket matters only for mode sim; auto comes here only when a socket is configured.
SMCTransportChoice simulator(const SMCTransportSettings& settings) {
    const std::string socket = settings.simulatorSocket.value_or(kDefaultSimulatorSocket);
    return describe(SMCTransportKind::Simulator, std::make_shared<SimulatorClient>(socket), socket);
}

SMCTransportChoice appleSMC(const fs::path& root) {
    const fs::path device = root / AppleSMCSysfsTransport::kDevicePath;
    std::string detail = device.string();
    // Presence changes only the description; the transport is built either way.
    if (!AppleSMCSysfsTransport::present(root)) detail += kAbsentNow;
    return describe(SMCTransportKind::AppleSMC, std::make_shared<AppleSMCSysfsTransport>(root), detail);
}

// `chip` feeds only the description. The transport receives the root alone, so it can be built
// when no chip was found.
SMCTransportChoice macSMC(const fs::path& root, const std::optional<fs::path>& chip) {
    std::string detail = chip ? chip->string()
                              : (root / MacSMCHwmonTransport::kHwmonPath).string() +
                                    "/*/name = " + std::string(MacSMCHwmonTransport::kChipName) + kAbsentNow;
    return describe(SMCTransportKind::MacSMC, std::make_shared<MacSMCHwmonTransport>(root), detail);
}

SMCTransportChoice hwmon(const fs::path& root) {
    std::string detail = (root / "class/hwmon").string() + ", PWM channels";
    if (!HwmonPwmTransport::present(root)) detail += kAbsentNow;
    HwmonPwmSettings settings;
    settings.sysfsRoot = root;
    detail += "; calibration " + fanCalibrationPath().string();
    return describe(SMCTransportKind::Hwmon, std::make_shared<HwmonPwmTransport>(std::move(settings)),
                    detail);
}

}  // namespace

// The returned view refers to a constant and stays valid. With no default label, compilers can
// warn about a kind added without a case; None and out-of-range values reach the final return.
std::string_view smcTransportName(SMCTransportKind kind) {
    switch (kind) {
        case SMCTransportKind::Simulator:
            return kModeSimulator;
        case SMCTransportKind::AppleSMC:
            return kModeAppleSMC;
        case SMCTransportKind::MacSMC:
            return kModeMacSMC;
        case SMCTransportKind::Hwmon:
            return kModeHwmon;
        case SMCTransportKind::None:
            break;
    }
    return kModeNone;
}

SMCTransportSettings smcTransportSettingsFromEnvironment() {
    SMCTransportSettings settings;
    settings.mode = variable(kTransportVariable).value_or(std::string(kModeAuto));
    settings.sysfsRoot = variable(kSysfsRootVariable).value_or(kDefaultSysfsRoot);
    // Gets no default here, because auto tests whether a socket was configured at all.
    settings.simulatorSocket = variable(kSimulatorSocketVariable);
    return settings;
}

SMCTransportChoice chooseSMCTransport(const SMCTransportSettings& settings) {
    // Repeats the defaults for settings that were filled in by hand and left empty.
    const fs::path root = settings.sysfsRoot.empty() ? fs::path(kDefaultSysfsRoot) : settings.sysfsRoot;
    const std::string_view mode = settings.mode.empty() ? kModeAuto : std::string_view(settings.mode);
    if (mode == kModeSimulator) return simulator(settings);
    if (mode == kModeAppleSMC) return appleSMC(root);
    if (mode == kModeMacSMC) return macSMC(root, MacSMCHwmonTransport::findChip(root, SysfsAttributes{}));
    if (mode == kModeHwmon) return hwmon(root);
    // The order is the priority, with hardware ahead of the simulator: if an applesmc device is
    // present and a simulator socket is set, applesmc wins. Reaching the simulator on such a
    // machine takes mode sim.
    if (mode == kModeAuto) {
        if (AppleSMCSysfsTransport::present(root)) return appleSMC(root);
        if (auto chip = MacSMCHwmonTransport::findChip(root, SysfsAttributes{})) return macSMC(root, chip);
        if (HwmonPwmTransport::present(root)) return hwmon(root);
        if (settings.simulatorSocket) return simulator(settings);
        return describe(SMCTransportKind::None, std::make_shared<UnavailableTransport>(),
                        kNoneFound + root.string() + kNoSimulator);
    }
    // An unknown mode does not fall back to auto. Matching is exact, so "Sim" ends here too, and
    // the description quotes the text as it was given.
    auto choice = describe(SMCTransportKind::None, std::make_shared<UnavailableTransport>(),
                           std::string(kTransportVariable) + "=\"" + settings.mode + "\"" + kUnknownMode);
    choice.misconfigured = true;
    return choice;
}

SMCTransportChoice makeSMCTransportFromEnvironment() {
    return chooseSMCTransport(smcTransportSettingsFromEnvironment());
}

}  // namespace tessary::smc
