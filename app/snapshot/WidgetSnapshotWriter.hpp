#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/model/Readings.hpp"
#include "app/model/RecentSample.hpp"
#include "platform/base/Result.hpp"
#include "widgets/WidgetSharedData.hpp"

namespace tessary::app {

/// Labels of the snapshot's thermalState from the hottest reading: "Nominal" below 70 °C,
/// "Fair" below 85 °C, "Warning" below 95 °C, "Critical" from 95 °C (the helper's watchdog mark);
/// a throttled CPU is at least "Warning". Without any temperature: "Nominal" unless throttled.
std::string thermalStateLabel(std::optional<double> hottestCelsius, bool throttled);

/// The snapshot record of the readings now and the samples of the last 15 minutes: averages
/// over those samples, sampleCount the number of 5-second samples, lastUpdated to whole seconds.
/// batteryHealth is "Good", "Fair" or "Service Recommended" (see batteryHealthLabel), or
/// "Unknown" when the machine does not say.
widgets::WidgetSharedData makeWidgetSnapshot(const MachineReadings& now,
                                             const std::vector<RecentSample>& recent);

/// Writes widget_data.json where the widget extension reads it, atomically and durably
/// (foundation::writeFileAtomically: a temporary file in the same folder, fsynced, renamed over the
/// old one, the folder fsynced). Encoded by the extension's own encoder, so the two sides cannot
/// drift.
class WidgetSnapshotWriter {
public:
    /// Writes into `folder`; by default the extension's Application Support folder.
    explicit WidgetSnapshotWriter(std::optional<std::filesystem::path> folder = std::nullopt);

    /// The file written, nothing when there is no Application Support folder.
    std::optional<std::filesystem::path> file() const;

    Status write(const widgets::WidgetSharedData& snapshot) const;

private:
    std::optional<std::filesystem::path> folder_;
};

}  // namespace tessary::app
