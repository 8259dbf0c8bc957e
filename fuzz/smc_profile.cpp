// Fuzzes the machine profile reader: any document gives a profile or an error, and a profile
// it accepts builds a working simulated machine.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/smc/MachineProfile.hpp"
#include "platform/smc/SimulatedSMC.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto loaded = tessary::smc::parseProfile(text, "fuzz");
    if (!loaded) return 0;
    tessary::smc::SimulatedSMC smc(*loaded.profile);
    smc.setLoad(100);
    smc.advance(std::chrono::seconds(10));
    (void)smc.fans();
    return 0;
}
