#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/collectors/MachineCollector.hpp"
#include "app/model/Readings.hpp"
#include "platform/foundation/Date.hpp"

namespace tessary::app {

/// Where the service's readings come from: the machine's collectors in the program, a fake in
/// tests.
class ReadingsSource {
public:
    virtual ~ReadingsSource() = default;
    /// The machine now. Rates are measured since the previous call, so the sampler calls this
    /// once a second; the first call may leave rates empty.
    virtual MachineReadings sample() = 0;
    /// The `limit` processes ranked by `sort`, CPU measured over about one second (the call may
    /// block that long); grouped by application when `grouped`.
    virtual std::vector<ProcessReading> topProcesses(ProcessSort sort, int limit, bool grouped) = 0;
    /// The user named a public-address URL, or took it away (empty).
    virtual void setPublicIPURL(const std::string& url) { (void)url; }
};

/// The machine's collectors as the service's source.
class MachineCollectorSource final : public ReadingsSource {
public:
    explicit MachineCollectorSource(MachineCollector& collector) : collector_(collector) {}
    MachineReadings sample() override { return collector_.sample(); }
    std::vector<ProcessReading> topProcesses(ProcessSort sort, int limit, bool grouped) override {
        return collector_.topProcesses(sort, limit, grouped);
    }
    void setPublicIPURL(const std::string& url) override {
        collector_.setSettings(CollectorSettings{url, true});
    }

private:
    MachineCollector& collector_;
};

/// Whole unix seconds of a wall-clock reading.
std::int64_t unixSeconds(foundation::Date date);

}  // namespace tessary::app
