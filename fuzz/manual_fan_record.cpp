// The record of the fans the helper took is read back from disk by the next helper and by
// --hand-back, after whatever ended the one that wrote it: decode anything, and what decodes
// must survive its own encoding unchanged.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "helper/ManualFanRecord.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto entries = tessary::ManualFanRecord::decode(std::string(reinterpret_cast<const char*>(data), size));
    if (!entries) return 0;
    std::set<tessary::RecordedFan> unique(entries->begin(), entries->end());
    for (const auto& entry : unique) {
        if (entry.fan < 0 || entry.fan >= tessary::ManualFanRecord::kFanLimit || entry.transport.empty())
            std::abort();
    }
    auto again = tessary::ManualFanRecord::decode(tessary::ManualFanRecord::encode(unique));
    if (!again || std::set<tessary::RecordedFan>(again->begin(), again->end()) != unique) std::abort();
    return 0;
}
