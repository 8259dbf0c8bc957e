/*
 * Looks a widget up by exact kind, skipping null entries; the first match wins.
 */
#include "platform/widgetkit/Widget.hpp"

namespace tessary::widgetkit {

const Widget* WidgetBundle::widget(const std::string& kind) const {
    for (const Widget* w : widgets()) {
        if (w != nullptr && w->kind() == kind) return w;
    }
    return nullptr;
}

}  // namespace tessary::widgetkit
