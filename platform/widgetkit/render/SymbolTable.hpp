#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::widgetkit::render {

/// Symbols the icon font has no fitting glyph for, drawn as small vector shapes instead.
enum class VectorSymbol {
    None,            ///< drawn from the icon font
    ArrowDownDisc,   ///< a filled disc with a down arrow cut out of it
    ArrowUpDisc,     ///< a filled disc with an up arrow cut out of it
    FlameOutline,    ///< a flame drawn in outline
    BatteryLevel75,  ///< a horizontal battery three quarters full
    Bolt,            ///< a lightning bolt filling its box, with a halo of the background
};

/// One symbol name of the platform's symbol set and what stands in for it: an icon-font
/// glyph, or a vector shape.
struct SymbolMapping {
    std::string symbolName;  ///< e.g. "heart.fill"
    std::string iconName;    ///< the icon font's name for the glyph, e.g. "favorite"; "" for a shape
    char32_t codepoint;      ///< the glyph's code point in the icon font; 0 for a shape
    VectorSymbol shape = VectorSymbol::None;
};

/// Every symbol the widgets use, mapped to the icon font (kSymbolFontFamily).
const std::vector<SymbolMapping>& symbolTable();

/// The mapping of a symbol name, or nothing when the table has none; the renderer then
/// draws a placeholder box.
std::optional<SymbolMapping> symbolNamed(std::string_view symbolName);

}  // namespace tessary::widgetkit::render
