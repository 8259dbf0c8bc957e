/*
 * Defines the two custom colours and wraps a finished view in the window-coloured container
 * background, taking the view by value so it can be moved.
 */
#include "widgets/WidgetBackground.hpp"

namespace tessary::widgets {

widgetkit::Color batteryGreen() { return widgetkit::Color::rgb(0.2, 0.8, 0.3, 1.0); }

widgetkit::Color gpuBlue() { return widgetkit::Color::rgb(0.3, 0.7, 0.95, 1.0); }

widgetkit::ViewNode tessaryWidgetBackground(widgetkit::ViewNode content) {
    return std::move(content).containerBackground(widgetkit::colors::windowBackground());
}

}  // namespace tessary::widgets
