#pragma once

#include <string>
#include <vector>

#include "platform/widgetkit/Timeline.hpp"
#include "platform/widgetkit/ViewNode.hpp"
#include "platform/widgetkit/WidgetFamily.hpp"

namespace tessary::widgetkit {

/// What a view may read from its surroundings, besides its entry: the placed widget's
/// family and the current time (the host's clock, so that --now fixes it too).
struct EnvironmentValues {
    WidgetFamily family = WidgetFamily::SystemSmall;
    Date now{};
};

/// A static widget configuration: kind, names, families, the provider that makes its
/// entries, and the content that turns an entry into a view tree.
class Widget {
public:
    virtual ~Widget() = default;
    /// Identifies the widget to the host, character for character.
    virtual std::string kind() const = 0;
    virtual std::string displayName() const = 0;
    virtual std::string description() const = 0;
    /// The families the widget declares, in order.
    virtual std::vector<WidgetFamily> supportedFamilies() const = 0;
    virtual const TimelineProvider& provider() const = 0;
    /// The view tree for one entry of this widget's provider, container background included.
    /// An entry of another widget's type gives the content of the provider's placeholder.
    virtual ViewNode content(const TimelineEntry& entry, const EnvironmentValues& environment) const = 0;
};

/// The list of widgets an extension offers, in order.
class WidgetBundle {
public:
    virtual ~WidgetBundle() = default;
    virtual std::vector<const Widget*> widgets() const = 0;

    /// The widget of that kind, or nullptr.
    const Widget* widget(const std::string& kind) const;
};

}  // namespace tessary::widgetkit
