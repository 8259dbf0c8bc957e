#include "platform/widgetkit/render/SymbolTable.hpp"

namespace tessary::widgetkit::render {

const std::vector<SymbolMapping>& symbolTable() {
    // Chosen for shape and meaning; code points from the icon font's own name list.
    static const std::vector<SymbolMapping> table{
        {"arrow.down.circle.fill", "arrow_circle_down", 0xf181},
        {"arrow.up.circle.fill", "arrow_circle_up", 0xf182},
        {"battery.0", "battery_0_bar", 0xebdc},
        {"battery.75", "battery_5_bar", 0xebd4},
        {"battery.100.bolt", "battery_charging_full", 0xe1a3},
        {"bolt.fill", "bolt", 0xea0b},
        {"flame", "local_fire_department", 0xef55},
        {"gauge.with.dots.needle.33percent", "speed", 0xe9e4},
        {"heart", "favorite_border", 0xe87e},
        {"heart.fill", "favorite", 0xe87d},
        {"internaldrive", "storage", 0xe1db},
        {"percent", "percent", 0xeb58},
        {"rectangle.3.group", "view_quilt", 0xe8f1},
        {"thermometer.medium", "thermostat", 0xf076},
    };
    return table;
}

std::optional<SymbolMapping> symbolNamed(std::string_view symbolName) {
    for (const SymbolMapping& m : symbolTable()) {
        if (m.symbolName == symbolName) return m;
    }
    return std::nullopt;
}

}  // namespace tessary::widgetkit::render
