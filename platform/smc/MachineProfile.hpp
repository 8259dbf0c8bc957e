#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/smc/SMCRecordLayout.hpp"
#include "platform/smc/ThermalModel.hpp"

namespace tessary::smc {

/// One SMC key of a simulated machine. Its size is the number of value bytes (1..255; keys
/// longer than 32 bytes exist, only their first 32 bytes travel in a record).
struct SimulatedKey {
    std::string name;  ///< exactly four printable ASCII characters, e.g. "F0Tg"
    std::string type;  ///< exactly four printable ASCII characters, e.g. "flt ", "fpe2"
    std::uint8_t attributes = kAttributesReadWrite;
    std::vector<std::uint8_t> bytes;

    std::uint32_t size() const { return static_cast<std::uint32_t>(bytes.size()); }
};

/// A machine for the simulator: its keys and how it heats up.
struct MachineProfile {
    std::string name;
    std::string description;
    std::vector<SimulatedKey> keys;
    /// The CPU temperature keys the thermal model drives (and `set-temp` pins).
    std::vector<std::string> cpuSensorKeys;
    ThermalParameters thermal;
    double initialLoadPercent = 10.0;
};

/// A loaded profile, or why it could not be loaded (a message naming the file and the field).
struct ProfileLoadResult {
    std::optional<MachineProfile> profile;
    std::string error;

    explicit operator bool() const { return profile.has_value(); }
};

/// True for a usable key or type name: four printable ASCII characters.
bool isValidFourCharName(std::string_view name);

/// Parses a profile document. `origin` names it in error messages (a file path, say).
/// Document shape: {"name", "description", "keys": [{"key", "type", "value" | "bytes" (hex),
/// "size"?, "writable"? | "attributes"?}], "thermal": {"sensors": [...], "load"?, "ambient"?,
/// "heatRise"?, "fanCooling"?, "timeConstant"?, "autoFanStart"?, "autoFanFull"?,
/// "autoFanShare"?}}. docs/smc-simulator.md describes every field.
ProfileLoadResult parseProfile(std::string_view text, std::string_view origin);

/// Reads and parses a profile file (at most 1 MiB).
ProfileLoadResult loadProfileFile(const std::filesystem::path& path);

/// Folders searched for shipped profiles, in order: the installed layout
/// <prefix>/share/tessary/smc-profiles next to <prefix>/bin holding `executable` (when given),
/// then the source tree's share/smc-profiles that this build was configured from.
std::vector<std::filesystem::path> profileSearchDirectories(
    const std::optional<std::filesystem::path>& executable);

/// Loads a profile given either as a shipped name ("apple-silicon": lowercase letters, digits
/// and dashes only, looked up as NAME.json in `searchDirectories`) or as a file path (anything
/// containing a slash or ending in ".json").
ProfileLoadResult loadProfile(std::string_view nameOrPath,
                              const std::vector<std::filesystem::path>& searchDirectories);

/// Shorthand for tests and tools: a shipped profile from the default search folders.
ProfileLoadResult loadShippedProfile(std::string_view name);

}  // namespace tessary::smc
