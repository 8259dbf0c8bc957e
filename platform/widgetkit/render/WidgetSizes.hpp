#pragma once

#include <optional>
#include <vector>

#include "platform/widgetkit/WidgetFamily.hpp"
#include "platform/widgetkit/render/Geometry.hpp"

namespace tessary::widgetkit::render {

/// A widget's size on the desktop, in points, by family.
struct FamilySize {
    WidgetFamily family;
    Size size;
};

/// The families the desktop places on its widget area, with their sizes.
const std::vector<FamilySize>& widgetSizeTable();

/// The size of a family, or nothing for a family the desktop does not place (the
/// accessory families of other devices).
std::optional<Size> widgetSize(WidgetFamily family);

/// Space between the widget's edge and its content, on every side; the host can set
/// another. The container background still fills the widget edge to edge.
inline constexpr double kDefaultContentMargin = 16;

/// Radius of the widget's rounded corners.
inline constexpr double kWidgetCornerRadius = 22;

}  // namespace tessary::widgetkit::render
