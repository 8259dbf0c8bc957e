#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/smc/SMCRecordLayout.hpp"
#include "platform/smc/SimulatedSMC.hpp"

namespace tessary::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes floatBytes(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return {static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
            static_cast<std::uint8_t>(bits >> 16), static_cast<std::uint8_t>(bits >> 24)};
}

inline Bytes fpe2Bytes(int rpm) {
    return {static_cast<std::uint8_t>(rpm >> 6), static_cast<std::uint8_t>(rpm << 2)};
}

inline Bytes sp78Bytes(double celsius) {
    auto raw = static_cast<std::int16_t>(celsius * 256.0);
    return {static_cast<std::uint8_t>(static_cast<std::uint16_t>(raw) >> 8), static_cast<std::uint8_t>(raw)};
}

/// Adds a key that the helper may write.
inline void addWritable(smc::SimulatedSMC& sim, const std::string& name, const std::string& type,
                        Bytes bytes) {
    sim.addKey({name, type, smc::kAttributesReadWrite, std::move(bytes)});
}
/// Adds a read-only key (speed bounds, sensors).
inline void addReadOnly(smc::SimulatedSMC& sim, const std::string& name, const std::string& type,
                        Bytes bytes) {
    sim.addKey({name, type, smc::kAttributesReadOnly, std::move(bytes)});
}

/// A fan with "flt " speeds from `minimum` to `maximum` and the mode key F<n><modeSuffix>
/// (none when the suffix is empty).
inline void addFloatFan(smc::SimulatedSMC& sim, int index, float minimum, float maximum,
                        const std::string& modeSuffix = "md") {
    const std::string prefix = "F" + std::to_string(index);
    addReadOnly(sim, prefix + "Mn", "flt ", floatBytes(minimum));
    addReadOnly(sim, prefix + "Mx", "flt ", floatBytes(maximum));
    addReadOnly(sim, prefix + "Ac", "flt ", floatBytes(minimum));
    addWritable(sim, prefix + "Tg", "flt ", floatBytes(minimum));
    if (!modeSuffix.empty()) addWritable(sim, prefix + modeSuffix, "ui8 ", {0});
}

/// A fan with "fpe2" speeds, as older machines have.
inline void addFpe2Fan(smc::SimulatedSMC& sim, int index, int minimum, int maximum,
                       const std::string& modeSuffix = "Md") {
    const std::string prefix = "F" + std::to_string(index);
    addReadOnly(sim, prefix + "Mn", "fpe2", fpe2Bytes(minimum));
    addReadOnly(sim, prefix + "Mx", "fpe2", fpe2Bytes(maximum));
    addReadOnly(sim, prefix + "Ac", "fpe2", fpe2Bytes(minimum));
    addWritable(sim, prefix + "Tg", "fpe2", fpe2Bytes(minimum));
    if (!modeSuffix.empty()) addWritable(sim, prefix + modeSuffix, "ui8 ", {0});
}

/// Sets (or adds) a "flt " CPU sensor key.
inline void setSensor(smc::SimulatedSMC& sim, const std::string& key, float celsius) {
    addReadOnly(sim, key, "flt ", floatBytes(celsius));
}

/// The value bytes of every write the simulator received for `key`, oldest first.
inline std::vector<Bytes> writesTo(const smc::SimulatedSMC& sim, const std::string& key) {
    std::vector<Bytes> writes;
    for (const auto& entry : sim.journal()) {
        if (entry.command == smc::kCommandWriteBytes && entry.key == key) writes.push_back(entry.bytes);
    }
    return writes;
}

/// Every key written, in order (one entry per write call).
inline std::vector<std::string> writtenKeys(const smc::SimulatedSMC& sim) {
    std::vector<std::string> keys;
    for (const auto& entry : sim.journal()) {
        if (entry.command == smc::kCommandWriteBytes) keys.push_back(entry.key);
    }
    return keys;
}

}  // namespace tessary::testing
