#pragma once

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "platform/base/Time.hpp"
#include "tests/support/SysfsFixture.hpp"

namespace tessary::smc::testing {

// One fan on a PWM header, as the chip and the tachometer show it: at a duty below `stall` it
// stops, and once stopped it needs `start` to turn again; otherwise its speed is proportional
// to the duty. In the chip's automatic modes (pwmN_enable 2 and above) the chip keeps the duty
// it has; at 0 the fan runs at full speed. A fan that does not follow its PWM (`follows`
// false) keeps its speed whatever the duty: the tachometer watches another fan.
struct SimulatedPwmFan {
    const tessary::testing::SysfsFixture* tree = nullptr;
    std::string chip;  // "class/hwmon/hwmon2/"
    int channel = 1;
    std::int64_t fullRPM = 2000;
    int stall = 40;
    int start = 60;
    bool follows = true;

    void step() const {
        const std::string n = std::to_string(channel);
        const std::string input = chip + "fan" + n + "_input";
        if (!follows) return;
        const int enable = std::stoi(tree->value(chip + "pwm" + n + "_enable"));
        const int duty = enable == 0 ? 255 : std::stoi(tree->value(chip + "pwm" + n));
        const bool stopped = tree->value(input) == "0";
        const std::int64_t rpm = (duty < stall || (stopped && duty < start)) ? 0 : fullRPM * duty / 255;
        tree->set(input, std::to_string(rpm));
    }
};

// The settling pause of a calibration: moves every simulated fan one step instead of waiting,
// and runs a test's hook (a sensor failing, a signal arriving) at a chosen pause.
class FanStepSleeper final : public Sleeper {
public:
    explicit FanStepSleeper(std::vector<SimulatedPwmFan> fans) : fans_(std::move(fans)) {}
    void sleepFor(std::chrono::microseconds duration) override {
        sleeps_.push_back(duration);
        for (const auto& fan : fans_) fan.step();
        if (hook_) hook_(static_cast<int>(sleeps_.size()));
    }
    void onSleep(std::function<void(int)> hook) { hook_ = std::move(hook); }
    const std::vector<std::chrono::microseconds>& sleeps() const { return sleeps_; }

private:
    std::vector<SimulatedPwmFan> fans_;
    std::vector<std::chrono::microseconds> sleeps_;
    std::function<void(int)> hook_;
};

}  // namespace tessary::smc::testing
