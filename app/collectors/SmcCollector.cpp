#include "app/collectors/SmcCollector.hpp"

#include <algorithm>
#include <chrono>

#include "platform/smc/HwmonPwmTransport.hpp"
#include "platform/smc/SMCValueCodec.hpp"
#include "platform/smc/SimulatorClient.hpp"

namespace tessary::app {

namespace {

constexpr std::chrono::milliseconds kCallLimit{500};

std::string fanKey(int fan, const char* suffix) { return "F" + std::to_string(fan) + suffix; }

}  // namespace

const smc::SMCTransportChoice& smcFromEnvironment() {
    static const smc::SMCTransportChoice choice = smc::makeSMCTransportFromEnvironment();
    return choice;
}

std::shared_ptr<smc::SMCTransport> smcTransportFromEnvironment() {
    const auto& choice = smcFromEnvironment();
    if (choice.kind == smc::SMCTransportKind::None) return nullptr;
    return choice.transport;
}

SMCFanReader::SMCFanReader(std::shared_ptr<smc::SMCTransport> transport)
    : transport_(transport), connection_(std::move(transport)) {}

std::optional<SMCFanReader::Fans> SMCFanReader::read() {
    auto handle = connection_.getConnection();
    if (!handle) return std::nullopt;

    auto speed = [&](int fan, const char* suffix) -> std::optional<double> {
        auto value = connection_.readSMCBytes(*handle, fanKey(fan, suffix));
        if (!value) return std::nullopt;
        return static_cast<double>(parseRPMValue(value->bytes, value->dataSize, value->dataType));
    };

    int count = -1;
    if (auto number = connection_.readSMCBytes(*handle, "FNum"); number && !number->bytes.empty())
        count = std::min<int>(number->bytes[0], kMaxFans);
    // A PC's fans are PWM channels: named after them, in the order the transport numbers them.
    std::vector<smc::HwmonFanChannel> channels;
    const auto* hwmon = dynamic_cast<const smc::HwmonPwmTransport*>(transport_.get());
    if (hwmon != nullptr) channels = hwmon->fanChannels();

    Fans result;
    for (int fan = 0; fan < (count < 0 ? kMaxFans : count); ++fan) {
        FanReading reading;
        reading.id = fan;
        reading.name = "Fan " + std::to_string(fan);
        if (static_cast<std::size_t>(fan) < channels.size()) {
            const auto& channel = channels[static_cast<std::size_t>(fan)];
            reading.name = channel.chip.name + " pwm" + std::to_string(channel.channel);
        }
        reading.rpm = speed(fan, "Ac");
        if (!reading.rpm && count < 0) break;  // without FNum, the fans are those that answer
        reading.minRpm = speed(fan, "Mn");
        reading.maxRpm = speed(fan, "Mx");
        if (hwmon != nullptr && reading.maxRpm.value_or(0) <= 0) {
            // Not calibrated: the transport knows no range and takes no write for it.
            reading.minRpm.reset();
            reading.maxRpm.reset();
            result.uncalibrated.push_back(fan);
        }
        auto mode = connection_.readSMCBytes(*handle, fanKey(fan, "md"));
        if (!mode) mode = connection_.readSMCBytes(*handle, fanKey(fan, "Md"));
        // A fan without a mode key cannot be switched, so it is always the machine's.
        reading.manual = mode && !mode->bytes.empty() && mode->bytes[0] != 0;
        result.fans.push_back(std::move(reading));
    }
    return result;
}

const std::vector<std::string>& SmcCollector::cpuTemperatureKeys() {
    static const std::vector<std::string> keys = {"TC0P", "TC0D", "TC0E", "TC0F", "Tp01",
                                                  "Tp05", "Tp09", "Tp0D", "Tp0b", "Tp0f"};
    return keys;
}

std::shared_ptr<smc::SMCTransport> SmcCollector::transportFromEnvironment() {
    if (smcFromEnvironment().kind != smc::SMCTransportKind::Simulator) return nullptr;
    // The same simulator, through a client of the sampler's own: it runs every second, so a
    // simulator slower than kCallLimit counts as gone for that sample.
    const auto settings = smc::smcTransportSettingsFromEnvironment();
    return std::make_shared<smc::SimulatorClient>(
        settings.simulatorSocket.value_or(smc::kDefaultSimulatorSocket), kCallLimit);
}

SmcCollector::SmcCollector(std::shared_ptr<smc::SMCTransport> transport)
    : fans_(transport), connection_(std::move(transport)), log_("thermal") {}

std::optional<double> SmcCollector::readTemperature(smc::ConnectionHandle handle, const std::string& key) {
    auto result = connection_.readSMCBytes(handle, key);
    if (!result) return std::nullopt;
    return parseTemperatureValue(result->bytes, result->dataSize, result->dataType);
}

void SmcCollector::addTo(ThermalReadings& thermal) {
    auto handle = connection_.getConnection();
    if (!handle) {
        log_.missing("the SMC", "not reachable");
        return;
    }
    if (auto smcFans = fans_.read(); smcFans && !smcFans->fans.empty()) {
        auto& fans = smcFans->fans;
        // Fans that do not report their speed now are left out of this reading.
        fans.erase(std::remove_if(fans.begin(), fans.end(), [](const FanReading& fan) { return !fan.rpm; }),
                   fans.end());
        for (auto& other : thermal.fans) other.id += static_cast<int>(smcFans->fans.size());
        thermal.fans.insert(thermal.fans.begin(), fans.begin(), fans.end());
    }

    if (!presentTemperatureKeys_) {
        presentTemperatureKeys_.emplace();
        for (const auto& key : cpuTemperatureKeys()) {
            if (readTemperature(*handle, key)) presentTemperatureKeys_->push_back(key);
        }
    }
    std::optional<double> hottest;
    for (const auto& key : *presentTemperatureKeys_) {
        auto celsius = readTemperature(*handle, key);
        // A key holding NaN or a placeholder is no sensor: it must not become the hottest.
        if (!celsius || !kPlausibleCelsius.holds(*celsius)) continue;
        thermal.sensors.push_back({"SMC", key, *celsius});
        if (!hottest || *celsius > *hottest) hottest = celsius;
    }
    if (!thermal.cpuTemperatureCelsius) thermal.cpuTemperatureCelsius = hottest;
}

}  // namespace tessary::app
