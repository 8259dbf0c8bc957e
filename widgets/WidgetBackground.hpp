#pragma once

#include "platform/widgetkit/ViewNode.hpp"

namespace tessary::widgets {

/// The battery colour: sRGB 0.2, 0.8, 0.3, fully opaque. Used by the battery views and the
/// overview's battery row.
widgetkit::Color batteryGreen();

/// The overview's GPU colour: sRGB 0.3, 0.7, 0.95, fully opaque.
widgetkit::Color gpuBlue();

/// Puts the widget container background (the window background colour, edge to edge, no
/// inset, border or shadow) behind a widget's content. Every widget uses it.
widgetkit::ViewNode tessaryWidgetBackground(widgetkit::ViewNode content);

}  // namespace tessary::widgets
