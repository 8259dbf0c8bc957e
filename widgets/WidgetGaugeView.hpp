#pragma once

#include <string>

#include "platform/widgetkit/ViewNode.hpp"

namespace tessary::widgets {

/// The ring gauge: a faint track, an arc filled to the value from 12 o'clock clockwise, and
/// the number with its caption in the middle, in a size × size frame.
struct WidgetGaugeView {
    double value;       ///< percent; the number shows it unclamped, only the ring clamps it
    std::string label;  ///< caption under the number, verbatim
    widgetkit::Color color;
    double size;

    widgetkit::ViewNode body() const;

    /// The ring's fill: 0 for 0 or less (and NaN), else min(value, 100) / 100.
    static double fillFraction(double value);
};

}  // namespace tessary::widgets
