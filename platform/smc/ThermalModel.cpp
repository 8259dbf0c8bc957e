/*
 * Simulates a temperature that closes in exponentially on an equilibrium fixed by load and fan
 * share. A caller passes advance() a share, its own or the one automaticFanShare() derives from
 * the present temperature, and advance() takes its target from equilibrium().
 */
#include "platform/smc/ThermalModel.hpp"

#include <algorithm>
#include <cmath>

namespace tessary::smc {

ThermalModel::ThermalModel(ThermalParameters parameters, double loadPercent)
    : parameters_(parameters), loadPercent_(0.0), temperature_(parameters.ambientCelsius) {
    setLoad(loadPercent);
    // Must follow setLoad(), because equilibrium() reads the load: with default parameters, 50
    // percent starts at 38 + 0.5 * 72 = 74 °C.
    temperature_ = equilibrium(0.0);
}

void ThermalModel::setLoad(double percent) {
    if (std::isfinite(percent)) loadPercent_ = std::clamp(percent, 0.0, 100.0);
}

void ThermalModel::setTemperature(double celsius) {
    if (std::isfinite(celsius)) temperature_ = celsius;
}

double ThermalModel::equilibrium(double fanShare) const {
    // A fan reading that is not a number must not poison the model for good.
    const double share = std::isfinite(fanShare) ? std::clamp(fanShare, 0.0, 1.0) : 0.0;
    return parameters_.ambientCelsius +
           loadPercent_ / 100.0 * parameters_.heatRiseCelsius * (1.0 - parameters_.fanCooling * share);
}

double ThermalModel::automaticFanShare() const {
    const double span = parameters_.autoFanFullCelsius - parameters_.autoFanStartCelsius;
    // Without a positive span the ramp becomes a step, which also avoids dividing by zero.
    if (!(span > 0.0))
        return temperature_ >= parameters_.autoFanFullCelsius ? parameters_.autoFanMaxShare : 0.0;
    const double position = std::clamp((temperature_ - parameters_.autoFanStartCelsius) / span, 0.0, 1.0);
    return position * parameters_.autoFanMaxShare;
}

void ThermalModel::advance(std::chrono::duration<double> elapsed, double fanShare) {
    const double seconds = elapsed.count();
    if (!(seconds > 0.0)) return;
    const double target = equilibrium(fanShare);
    if (!(parameters_.timeConstantSeconds > 0.0)) {
        temperature_ = target;
        return;
    }
    // Exact for a constant target, so splitting the time into slices changes nothing while load
    // and share stay fixed.
    temperature_ += (target - temperature_) * (1.0 - std::exp(-seconds / parameters_.timeConstantSeconds));
}

}  // namespace tessary::smc
