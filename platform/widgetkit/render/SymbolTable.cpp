#include "platform/widgetkit/render/SymbolTable.hpp"

namespace tessary::widgetkit::render {

const std::vector<SymbolMapping>& symbolTable() {
    // Chosen for shape and meaning; code points from the icon font's own name list. Where
    // the font's glyph would not match the name (its circled arrows are outlines, its flames
    // and battery bars are filled or upright, its bolt is small in its em), a shape is drawn.
    static const std::vector<SymbolMapping> table{
        {"arrow.down.circle.fill", "", 0, VectorSymbol::ArrowDownDisc},
        {"arrow.up.circle.fill", "", 0, VectorSymbol::ArrowUpDisc},
        {"battery.0", "battery_0_bar", 0xebdc},
        {"battery.75", "", 0, VectorSymbol::BatteryLevel75},
        {"battery.100.bolt", "battery_charging_full", 0xe1a3},
        {"bolt.fill", "", 0, VectorSymbol::Bolt},
        {"flame", "", 0, VectorSymbol::FlameOutline},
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
