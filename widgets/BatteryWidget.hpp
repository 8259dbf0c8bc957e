#pragma once

#include <string>

#include "platform/widgetkit/ViewNode.hpp"
#include "widgets/TessaryWidgetConfiguration.hpp"

namespace tessary::widgets {

/// The battery widget's content: the charge as a ring gauge, the charging state, the
/// battery health and the snapshot's age; a fixed notice on a machine without a battery.
/// `now` is the host's current time, for the age.
class BatteryWidgetView {
public:
    BatteryWidgetView(const TessaryEntry& entry, widgetkit::WidgetFamily family, Date now);

    widgetkit::ViewNode body() const;

    widgetkit::Children noBatteryView() const;
    widgetkit::Children smallView() const;
    widgetkit::Children mediumView() const;
    widgetkit::Children largeView() const;

    static widgetkit::ViewNode detailRow(const std::string& icon, const std::string& label,
                                         const std::string& value, widgetkit::Color color);

    /// "Charging" or "On Battery".
    std::string statusText() const;
    /// System yellow while charging, else the primary foreground.
    widgetkit::Color statusColor() const;
    /// batteryHealth with every word capitalised.
    std::string healthText() const;
    /// batteryPercent as "%.1f%%".
    std::string chargeText() const;
    /// "Updated " and the age of lastUpdated (the localisable template's argument).
    std::string timeAgoText() const;

    /// sRGB 0.2, 0.8, 0.3: the colour of every gauge of this view.
    const widgetkit::Color batteryGreen;

private:
    widgetkit::ViewNode gauge(double size) const;
    widgetkit::ViewNode updatedText() const;

    const TessaryEntry& entry_;
    widgetkit::WidgetFamily family_;
    Date now_;
};

/// The configuration of the battery widget, kind "BatteryWidget".
class BatteryWidget final : public TessaryWidgetConfiguration {
public:
    static constexpr const char kKind[] = "BatteryWidget";
    std::string kind() const override { return kKind; }
    std::string displayName() const override;
    std::string description() const override;

protected:
    widgetkit::ViewNode view(const TessaryEntry& entry,
                             const widgetkit::EnvironmentValues& environment) const override;
};

}  // namespace tessary::widgets
