#pragma once

#include <string>

#include "platform/widgetkit/ViewNode.hpp"
#include "widgets/TessaryWidgetConfiguration.hpp"

namespace tessary::widgets {

/// The system overview: CPU, memory and disk gauges and, as space allows, the averaging
/// period, network rates, temperatures, battery, GPU and free disk space. Shows a waiting
/// display while the record carries no data (lastUpdated at the distant past).
class SystemOverviewWidgetView {
public:
    SystemOverviewWidgetView(const TessaryEntry& entry, widgetkit::WidgetFamily family)
        : entry_(entry), family_(family) {}

    widgetkit::ViewNode body() const;

    widgetkit::Children placeholderView() const;
    widgetkit::Children smallView() const;
    widgetkit::Children mediumView() const;
    widgetkit::Children largeView() const;

    /// One row of the large layout: two cells of symbol, label and value around a divider.
    static widgetkit::ViewNode infoRow(const std::string& icon, widgetkit::Color iconColor,
                                       const std::string& label, const std::string& value,
                                       const std::string& icon2, widgetkit::Color icon2Color,
                                       const std::string& label2, const std::string& value2);

    /// Red for "Critical", orange for "Warning", green for anything else (exact text).
    static widgetkit::Color thermalColor(const std::string& thermalState);

private:
    widgetkit::ViewNode gaugeRow(double size) const;
    std::optional<widgetkit::ViewNode> periodCaption() const;

    const TessaryEntry& entry_;
    widgetkit::WidgetFamily family_;
};

/// The configuration of the overview widget, kind "SystemOverviewWidget".
class SystemOverviewWidget final : public TessaryWidgetConfiguration {
public:
    static constexpr const char kKind[] = "SystemOverviewWidget";
    std::string kind() const override { return kKind; }
    std::string displayName() const override;
    std::string description() const override;

protected:
    widgetkit::ViewNode view(const TessaryEntry& entry,
                             const widgetkit::EnvironmentValues& environment) const override;
};

}  // namespace tessary::widgets
