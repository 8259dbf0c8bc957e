#include "app/collectors/SmcCollector.hpp"

#include <cstdlib>

#include "platform/smc/SimValueCodec.hpp"
#include "platform/smc/SimulatorClient.hpp"

namespace tessary::app {

namespace {
constexpr int kMaxFans = 8;
// The sampler runs every second; a daemon slower than this counts as gone for that sample.
constexpr std::chrono::milliseconds kCallLimit{500};
}  // namespace

const std::vector<std::string>& SmcCollector::cpuTemperatureKeys() {
    static const std::vector<std::string> keys = {"TC0P", "TC0D", "TC0E", "TC0F", "Tp01",
                                                  "Tp05", "Tp09", "Tp0D", "Tp0b", "Tp0f"};
    return keys;
}

std::shared_ptr<smc::SMCTransport> SmcCollector::transportFromEnvironment() {
    const char* socket = std::getenv("TESSARY_SMC_SIM_SOCKET");
    if (socket == nullptr || *socket == '\0') return nullptr;
    return std::make_shared<smc::SimulatorClient>(socket, kCallLimit);
}

SmcCollector::SmcCollector(std::shared_ptr<smc::SMCTransport> transport)
    : connection_(std::move(transport)), log_("thermal") {}

std::optional<double> SmcCollector::readNumber(smc::ConnectionHandle handle, const std::string& key) {
    auto result = connection_.readSMCBytes(handle, key);
    if (!result) return std::nullopt;
    return smc::simvalue::decode(fourCharCodeToString(result->dataType), result->bytes);
}

void SmcCollector::addTo(ThermalReadings& thermal) {
    auto handle = connection_.getConnection();
    if (!handle) {
        log_.missing("the SMC", "not reachable");
        return;
    }
    std::vector<FanReading> fans;
    auto count = readNumber(*handle, "FNum");
    for (int n = 0; count && n < static_cast<int>(*count) && n < kMaxFans; ++n) {
        std::string prefix = "F" + std::to_string(n);
        auto rpm = [&](const char* suffix) -> std::optional<double> {
            auto result = connection_.readSMCBytes(*handle, prefix + suffix);
            if (!result) return std::nullopt;
            return static_cast<double>(parseRPMValue(result->bytes, result->dataSize, result->dataType));
        };
        FanReading fan;
        fan.id = n;
        fan.name = "Fan " + std::to_string(n + 1);
        fan.rpm = rpm("Ac");
        fan.minRpm = rpm("Mn");
        fan.maxRpm = rpm("Mx");
        if (!fan.rpm) continue;
        auto mode = readNumber(*handle, prefix + "md");
        if (!mode) mode = readNumber(*handle, prefix + "Md");
        fan.manual = mode && *mode != 0;  // a fan without a mode key is always automatic
        fans.push_back(std::move(fan));
    }
    if (!fans.empty()) {
        for (auto& other : thermal.fans) other.id += static_cast<int>(fans.size());
        thermal.fans.insert(thermal.fans.begin(), fans.begin(), fans.end());
    }

    if (!presentTemperatureKeys_) {
        presentTemperatureKeys_.emplace();
        for (const auto& key : cpuTemperatureKeys()) {
            if (readNumber(*handle, key)) presentTemperatureKeys_->push_back(key);
        }
    }
    std::optional<double> hottest;
    for (const auto& key : *presentTemperatureKeys_) {
        auto celsius = readNumber(*handle, key);
        // A key holding NaN or a placeholder is no sensor: it must not become the hottest.
        if (!celsius || !kPlausibleCelsius.holds(*celsius)) continue;
        thermal.sensors.push_back({"SMC", key, *celsius});
        if (!hottest || *celsius > *hottest) hottest = celsius;
    }
    if (!thermal.cpuTemperatureCelsius) thermal.cpuTemperatureCelsius = hottest;
}

}  // namespace tessary::app
