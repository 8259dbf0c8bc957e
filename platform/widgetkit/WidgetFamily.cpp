/*
 * Maps widget families to their names and back. The reverse lookup runs name() over the family
 * list, so spellings exist once, but a new family must be added to both the switch and the list to
 * be found by name.
 */
#include "platform/widgetkit/WidgetFamily.hpp"

namespace tessary::widgetkit {

std::string_view name(WidgetFamily family) {
    switch (family) {
        case WidgetFamily::SystemSmall:
            return "systemSmall";
        case WidgetFamily::SystemMedium:
            return "systemMedium";
        case WidgetFamily::SystemLarge:
            return "systemLarge";
        case WidgetFamily::SystemExtraLarge:
            return "systemExtraLarge";
        case WidgetFamily::AccessoryCircular:
            return "accessoryCircular";
        case WidgetFamily::AccessoryRectangular:
            return "accessoryRectangular";
        case WidgetFamily::AccessoryInline:
            return "accessoryInline";
    }
    // Only a value outside the enum gets here.
    return "systemSmall";
}

const std::vector<WidgetFamily>& allWidgetFamilies() {
    // Built once, on the first call, so the returned reference stays valid for later callers.
    static const std::vector<WidgetFamily> families = {
        WidgetFamily::SystemSmall,      WidgetFamily::SystemMedium,      WidgetFamily::SystemLarge,
        WidgetFamily::SystemExtraLarge, WidgetFamily::AccessoryCircular, WidgetFamily::AccessoryRectangular,
        WidgetFamily::AccessoryInline,
    };
    return families;
}

std::optional<WidgetFamily> widgetFamilyNamed(std::string_view text) {
    for (WidgetFamily f : allWidgetFamilies()) {
        if (name(f) == text) return f;
    }
    return std::nullopt;
}

}  // namespace tessary::widgetkit
