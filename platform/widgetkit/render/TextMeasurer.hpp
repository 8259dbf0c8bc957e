#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/widgetkit/Style.hpp"
#include "platform/widgetkit/render/FontBook.hpp"
#include "platform/widgetkit/render/Geometry.hpp"

typedef struct _PangoFontMap PangoFontMap;
typedef struct _PangoContext PangoContext;
typedef struct _PangoLayout PangoLayout;
typedef struct _PangoFont PangoFont;

namespace tessary::widgetkit::render {

/// Releases a GObject (pango's font maps, contexts, layouts and fonts).
struct GObjectUnref {
    void operator()(void* object) const;
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

/// One text as it is to be set: its string, font, scale and how it meets its width.
struct TextRun {
    enum class Mode {
        SingleLine,  ///< one line at its natural width
        Ellipsize,   ///< one line cut with an ellipsis at `width`
        Wrap,        ///< broken into lines at word boundaries within `width` (and `height`)
    };
    std::string text;
    ResolvedFont font;
    bool tabularDigits = false;
    double scale = 1.0;  ///< factor on the font's point size (shrinking to fit)
    Mode mode = Mode::SingleLine;
    double width = 0;  ///< for Ellipsize and Wrap
    /// For Wrap: the lines that do not fit this height are dropped and the last one kept is
    /// cut with an ellipsis (at least one line is always set). Nothing: no limit.
    std::optional<double> height = std::nullopt;
    TextAlignment alignment = TextAlignment::Leading;  ///< line alignment when wrapped
};

/// Sets text with pango in layout units (points) on a font map of its own, so every
/// measure is independent of the output scale: hinting is off, sizes are absolute.
/// Decides once which installed face stands for each design and remembers where it had
/// to fall back. Not thread-safe: one per thread.
class TextMeasurer {
public:
    TextMeasurer();
    ~TextMeasurer();
    TextMeasurer(const TextMeasurer&) = delete;
    TextMeasurer& operator=(const TextMeasurer&) = delete;

    /// The size of a text's logical box (advance width, line height times lines).
    Size measure(const TextRun& run);

    /// A pango layout for the run, for drawing with pango-cairo.
    GObjectPtr<PangoLayout> makeLayout(const TextRun& run) const;

    /// The face that stands for a design.
    const std::string& familyFor(FontDesign design) const;

    /// Whether the icon font is installed and has a glyph for `codepoint`.
    bool hasSymbolGlyph(char32_t codepoint) const;
    bool symbolFontInstalled() const { return symbolFont_ != nullptr; }

    /// One line per face that is not the preferred one, naming what is used instead, and
    /// one if the icon font is missing. Empty when everything is installed.
    const std::vector<std::string>& fallbackNotes() const { return notes_; }

private:
    std::string chooseFamily(FontDesign design, const char* designName);
    GObjectPtr<PangoLayout> plainLayout(const TextRun& run) const;
    /// Faces without tabular figures get them by padding each digit to the widest one.
    void padDigits(PangoLayout* layout, const TextRun& run) const;
    bool hasTabularFigures(FontDesign design) const;

    GObjectPtr<PangoFontMap> fontMap_;
    GObjectPtr<PangoContext> context_;
    GObjectPtr<PangoFont> symbolFont_;
    std::map<FontDesign, std::string> families_;
    std::vector<std::string> notes_;
    std::map<std::string, Size> cache_;                                 // measured runs by their key
    mutable std::map<FontDesign, bool> tabularFigures_;                 // per design, found on first use
    mutable std::map<std::string, std::vector<double>> digitAdvances_;  // per font, digits 0 to 9
};

}  // namespace tessary::widgetkit::render
