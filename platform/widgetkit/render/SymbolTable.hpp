#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::widgetkit::render {

/// One symbol name of the platform's symbol set and the icon-font glyph that stands in
/// for it.
struct SymbolMapping {
    std::string symbolName;  ///< e.g. "arrow.down.circle.fill"
    std::string iconName;    ///< the icon font's own name for the glyph, e.g. "arrow_circle_down"
    char32_t codepoint;      ///< the glyph's code point in the icon font
};

/// Every symbol the widgets use, mapped to the icon font (kSymbolFontFamily).
const std::vector<SymbolMapping>& symbolTable();

/// The mapping of a symbol name, or nothing when the table has none; the renderer then
/// draws a placeholder box.
std::optional<SymbolMapping> symbolNamed(std::string_view symbolName);

}  // namespace tessary::widgetkit::render
