/*
 * Answers which fans there are and whether the helper can drive them. Each read asks the SMC first
 * and, if that yields no fan, falls back to the supplied function and adds the reason why those
 * fans cannot be driven.
 */
#include "app/fans/FanSource.hpp"

#include <chrono>
#include <cstdlib>

#include "platform/smc/SMCTransportFactory.hpp"

namespace tessary::app {

namespace {

constexpr const char kNoSMCDriver[] =
    "no SMC driver is loaded here and no hwmon chip has a PWM fan with a tachometer (the fan helper drives "
    "fans only through the applesmc or macsmc kernel driver, a PC's hwmon PWM channels, or the SMC "
    "simulator)";
constexpr const char kSMCNotAnswering[] = "the SMC driver is there but does not answer";
constexpr const char kSMCWithoutFans[] = "the SMC reports no fans";

}  // namespace

MachineFanSource::MachineFanSource(std::shared_ptr<smc::SMCTransport> transport,
                                   std::function<std::vector<FanReading>()> fallback)
    : smc_(transport ? std::make_unique<SMCFanReader>(std::move(transport)) : nullptr),
      fallback_(std::move(fallback)) {}

FanSet MachineFanSource::readFans() {
    // This reason stands only when there is no transport at all.
    std::string why = kNoSMCDriver;
    if (smc_) {
        auto fans = smc_->read();
        if (fans && !fans->fans.empty())
            return {std::move(fans->fans), true, {}, std::move(fans->uncalibrated)};
        // A failed read and a successful read with an empty list are told apart here.
        why = fans ? kSMCWithoutFans : kSMCNotAnswering;
    }
    // The fallback may be left empty, and calling an empty std::function would throw.
    return {fallback_ ? fallback_() : std::vector<FanReading>{}, false, why};
}

}  // namespace tessary::app
