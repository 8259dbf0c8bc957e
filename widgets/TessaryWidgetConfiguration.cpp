/*
 * Supplies the families and the common drawing path: the entry is checked for its type, handed to
 * the subclass's view, and the result gets the shared background.
 */
#include "widgets/TessaryWidgetConfiguration.hpp"

#include "widgets/WidgetBackground.hpp"

namespace tessary::widgets {

std::vector<widgetkit::WidgetFamily> TessaryWidgetConfiguration::supportedFamilies() const {
    return {widgetkit::WidgetFamily::SystemSmall, widgetkit::WidgetFamily::SystemMedium,
            widgetkit::WidgetFamily::SystemLarge};
}

widgetkit::ViewNode TessaryWidgetConfiguration::content(
    const widgetkit::TimelineEntry& entry, const widgetkit::EnvironmentValues& environment) const {
    if (const auto* ours = dynamic_cast<const TessaryEntry*>(&entry)) {
        return tessaryWidgetBackground(view(*ours, environment));
    }
    // Only our provider's entries carry a snapshot; anything else draws as "no data yet".
    TessaryEntry fallback(entry.date(), WidgetSharedData::placeholder());
    // The fallback entry dies on return, so a subclass's view must not keep references into the
    // entry it was given.
    return tessaryWidgetBackground(view(fallback, environment));
}

}  // namespace tessary::widgets
