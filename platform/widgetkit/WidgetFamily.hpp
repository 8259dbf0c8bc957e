#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace tessary::widgetkit {

/// Every size class of the widget framework. A widget declares the families it supports;
/// the host may still pass any of them to its view.
enum class WidgetFamily {
    SystemSmall,
    SystemMedium,
    SystemLarge,
    SystemExtraLarge,
    AccessoryCircular,
    AccessoryRectangular,
    AccessoryInline,
};

/// "systemSmall", "systemMedium", ... as the framework spells them.
std::string_view name(WidgetFamily family);

/// The family of that name, or nothing for an unknown name (case-sensitive).
std::optional<WidgetFamily> widgetFamilyNamed(std::string_view name);

/// All families, in declaration order.
const std::vector<WidgetFamily>& allWidgetFamilies();

}  // namespace tessary::widgetkit
