#pragma once

#include <string>

#include "platform/widgetkit/ViewNode.hpp"
#include "widgets/TessaryWidgetConfiguration.hpp"

namespace tessary::widgets {

/// The network widget's content: the current download and upload rates (never the
/// averages). `now` is the host's current time, for the age in the large layout.
class NetworkWidgetView {
public:
    NetworkWidgetView(const TessaryEntry& entry, widgetkit::WidgetFamily family, Date now)
        : entry_(entry), family_(family), now_(now) {}

    widgetkit::ViewNode body() const;

    widgetkit::Children smallView() const;
    widgetkit::Children mediumView() const;
    widgetkit::Children largeView() const;

    /// The medium layout's column.
    static widgetkit::ViewNode speedColumn(const std::string& icon, widgetkit::Color color,
                                           const std::string& label, double speed);
    /// The large layout's column.
    static widgetkit::ViewNode largeSpeedDisplay(const std::string& icon, widgetkit::Color color,
                                                 const std::string& label, double speed);

private:
    const TessaryEntry& entry_;
    widgetkit::WidgetFamily family_;
    Date now_;
};

/// The configuration of the network widget, kind "NetworkWidget".
class NetworkWidget final : public TessaryWidgetConfiguration {
public:
    static constexpr const char kKind[] = "NetworkWidget";
    std::string kind() const override { return kKind; }
    std::string displayName() const override;
    std::string description() const override;

protected:
    widgetkit::ViewNode view(const TessaryEntry& entry,
                             const widgetkit::EnvironmentValues& environment) const override;
};

}  // namespace tessary::widgets
