#pragma once

#include <string>
#include <vector>

#include "platform/widgetkit/Widget.hpp"
#include "widgets/TessaryTimelineProvider.hpp"

namespace tessary::widgets {

/// What the three widget configurations share: the one provider, the small, medium and
/// large families, and the container background put behind every view.
class TessaryWidgetConfiguration : public widgetkit::Widget {
public:
    std::vector<widgetkit::WidgetFamily> supportedFamilies() const override;
    const widgetkit::TimelineProvider& provider() const override { return provider_; }
    widgetkit::ViewNode content(const widgetkit::TimelineEntry& entry,
                                const widgetkit::EnvironmentValues& environment) const final;

protected:
    /// The widget's own view for one entry, without the background.
    virtual widgetkit::ViewNode view(const TessaryEntry& entry,
                                     const widgetkit::EnvironmentValues& environment) const = 0;

private:
    TessaryTimelineProvider provider_;
};

}  // namespace tessary::widgets
