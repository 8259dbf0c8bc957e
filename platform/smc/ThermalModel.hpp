#pragma once

#include <chrono>

namespace tessary::smc {

/// How a simulated machine heats up and cools down. A fan share is how far the fans run
/// into their range: 0 at their minimum speed, 1 at their maximum.
struct ThermalParameters {
    /// Temperature of the idle machine with its fans at minimum.
    double ambientCelsius = 38.0;
    /// What full load adds above ambient with the fans at minimum.
    double heatRiseCelsius = 72.0;
    /// Part of that rise the fans take away at full share (0..1).
    double fanCooling = 0.55;
    /// How quickly the temperature approaches its equilibrium (first-order lag).
    double timeConstantSeconds = 20.0;
    /// The machine's own fan control: share 0 up to the start temperature, rising linearly to
    /// `autoFanMaxShare` at the full temperature. Kept quiet on purpose, as laptops are, so that
    /// full load on automatic fans can pass a 95 °C watchdog threshold.
    double autoFanStartCelsius = 70.0;
    double autoFanFullCelsius = 100.0;
    double autoFanMaxShare = 0.25;
};

/// A first-order thermal model of the CPU: the temperature moves towards an equilibrium set by
/// the load and the fans. Time is passed in, never read, so tests and the daemon drive it.
class ThermalModel {
public:
    ThermalModel(ThermalParameters parameters, double loadPercent);

    double temperature() const { return temperature_; }
    double loadPercent() const { return loadPercent_; }
    const ThermalParameters& parameters() const { return parameters_; }

    /// Load from 0 to 100; values outside are clamped, a non-finite value is ignored.
    void setLoad(double percent);
    /// Sets the present temperature (the model carries on from there); non-finite is ignored.
    void setTemperature(double celsius);

    /// Where the temperature settles for the present load and a given fan share.
    double equilibrium(double fanShare) const;
    /// The fan share the machine's own fan control asks for at the present temperature.
    double automaticFanShare() const;
    /// Moves the model on by `elapsed` with the fans at `fanShare` the whole time. Callers
    /// with fans under automatic control step in small slices (about a second) so the fans
    /// can follow.
    void advance(std::chrono::duration<double> elapsed, double fanShare);

private:
    ThermalParameters parameters_;
    double loadPercent_;
    double temperature_;
};

}  // namespace tessary::smc
