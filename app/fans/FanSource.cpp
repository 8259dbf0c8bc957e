#include "app/fans/FanSource.hpp"

#include <chrono>
#include <cstdlib>

#include "platform/smc/SMCTransportFactory.hpp"

namespace tessary::app {

namespace {

std::string fanKey(int fan, const char* suffix) { return "F" + std::to_string(fan) + suffix; }

constexpr const char kNoSMCDriver[] =
    "no SMC driver is loaded here (the fan helper drives fans only through the applesmc or macsmc kernel "
    "driver, or the SMC simulator)";
constexpr const char kSMCNotAnswering[] = "the SMC driver is there but does not answer";
constexpr const char kSMCWithoutFans[] = "the SMC reports no fans";

}  // namespace

SMCFanReader::SMCFanReader(std::shared_ptr<smc::SMCTransport> transport)
    : connection_(std::move(transport)) {}

std::optional<std::vector<FanReading>> SMCFanReader::read() {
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

    std::vector<FanReading> fans;
    for (int fan = 0; fan < (count < 0 ? kMaxFans : count); ++fan) {
        FanReading reading;
        reading.id = fan;
        reading.name = "Fan " + std::to_string(fan);
        reading.rpm = speed(fan, "Ac");
        if (!reading.rpm && count < 0) break;  // without FNum, the fans are those that answer
        reading.minRpm = speed(fan, "Mn");
        reading.maxRpm = speed(fan, "Mx");
        auto mode = connection_.readSMCBytes(*handle, fanKey(fan, "md"));
        if (!mode) mode = connection_.readSMCBytes(*handle, fanKey(fan, "Md"));
        // A fan without a mode key cannot be switched, so it is always the machine's.
        reading.manual = mode && !mode->bytes.empty() && mode->bytes[0] != 0;
        fans.push_back(std::move(reading));
    }
    return fans;
}

MachineFanSource::MachineFanSource(std::shared_ptr<smc::SMCTransport> transport,
                                   std::function<std::vector<FanReading>()> fallback)
    : smc_(transport ? std::make_unique<SMCFanReader>(std::move(transport)) : nullptr),
      fallback_(std::move(fallback)) {}

FanSet MachineFanSource::readFans() {
    std::string why = kNoSMCDriver;
    if (smc_) {
        auto fans = smc_->read();
        if (fans && !fans->empty()) return {std::move(*fans), true};
        why = fans ? kSMCWithoutFans : kSMCNotAnswering;
    }
    return {fallback_ ? fallback_() : std::vector<FanReading>{}, false, why};
}

std::shared_ptr<smc::SMCTransport> smcTransportFromEnvironment() {
    smc::SMCTransportChoice choice = smc::makeSMCTransportFromEnvironment();
    if (choice.kind == smc::SMCTransportKind::None) return nullptr;
    return choice.transport;
}

}  // namespace tessary::app
