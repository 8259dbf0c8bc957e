/*
 * Keeps one fixed table of widget sizes in points and answers lookups by scanning it, so both
 * functions agree.
 */
#include "platform/widgetkit/render/WidgetSizes.hpp"

namespace tessary::widgetkit::render {

const std::vector<FamilySize>& widgetSizeTable() {
    // Built on the first call and kept until program exit, so returned references stay valid.
    static const std::vector<FamilySize> table{
        {WidgetFamily::SystemSmall, Size{170, 170}},
        {WidgetFamily::SystemMedium, Size{364, 170}},
        {WidgetFamily::SystemLarge, Size{364, 382}},
        {WidgetFamily::SystemExtraLarge, Size{752, 382}},
    };
    return table;
}

std::optional<Size> widgetSize(WidgetFamily family) {
    for (const FamilySize& entry : widgetSizeTable()) {
        if (entry.family == family) return entry.size;
    }
    return std::nullopt;
}

}  // namespace tessary::widgetkit::render
