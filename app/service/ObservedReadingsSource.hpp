#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app/service/ReadingsSource.hpp"

namespace tessary::app {

/// A source that hands every reading to an observer as it passes: the sampler reads once a
/// second, and the recording performance session and the metrics endpoint want every one.
class ObservedReadingsSource final : public ReadingsSource {
public:
    using Observer = std::function<void(const MachineReadings&)>;
    ObservedReadingsSource(ReadingsSource& inner, Observer observer)
        : inner_(inner), observer_(std::move(observer)) {}

    MachineReadings sample() override {
        MachineReadings readings = inner_.sample();
        if (observer_) observer_(readings);
        return readings;
    }
    std::vector<ProcessReading> topProcesses(ProcessSort sort, int limit, bool grouped) override {
        return inner_.topProcesses(sort, limit, grouped);
    }
    void setPublicIPURL(const std::string& url) override { inner_.setPublicIPURL(url); }

private:
    ReadingsSource& inner_;
    Observer observer_;
};

}  // namespace tessary::app
