#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/widgetkit/ViewNode.hpp"
#include "platform/widgetkit/render/Appearance.hpp"
#include "platform/widgetkit/render/Geometry.hpp"
#include "platform/widgetkit/render/LayoutEngine.hpp"
#include "platform/widgetkit/render/TextMeasurer.hpp"
#include "platform/widgetkit/render/WidgetSizes.hpp"

typedef struct _cairo cairo_t;

namespace tessary::widgetkit::render {

/// How one picture is drawn.
struct RenderOptions {
    Appearance appearance = Appearance::Light;
    double scale = 1;  ///< pixels per point in PNG output (1 or 2)
    double contentMargin = kDefaultContentMargin;
};

/// A drawn picture held in memory, 8-bit straight-alpha RGBA per pixel.
struct PixelImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;  ///< row by row, four bytes per pixel

    /// The pixel at (x, y) in pixels; transparent black outside the image.
    RGBA pixel(int x, int y) const;
};

/// Success, or what went wrong.
struct RenderStatus {
    bool ok = true;
    std::string error;
};

/// Draws widget view trees: lays them out in a widget of the given size (content inside
/// the margins, centred), then draws the container background edge to edge inside the
/// rounded widget shape and every node over it. Not thread-safe: one per thread.
class WidgetRenderer {
public:
    WidgetRenderer() : layout_(text_) {}

    /// The laid-out tree for a widget of `size` points; the tree must outlive the result.
    LaidOutNode layout(const ViewNode& root, Size size, double contentMargin);

    /// Draws into a cairo context whose user space is in points.
    void draw(cairo_t* cr, const ViewNode& root, Size size, const RenderOptions& options);

    PixelImage renderImage(const ViewNode& root, Size size, const RenderOptions& options);
    RenderStatus writePNG(const ViewNode& root, Size size, const RenderOptions& options,
                          const std::filesystem::path& file);
    /// Scalable output in points; `options.scale` does not apply.
    RenderStatus writeSVG(const ViewNode& root, Size size, const RenderOptions& options,
                          const std::filesystem::path& file);

    /// Where a face or the symbol font had to be replaced (see TextMeasurer).
    const std::vector<std::string>& fallbackNotes() const { return text_.fallbackNotes(); }
    /// Symbol names drawn as placeholder boxes so far.
    const std::set<std::string>& missingSymbols() const { return missingSymbols_; }

    TextMeasurer& text() { return text_; }

private:
    void drawNode(cairo_t* cr, const LaidOutNode& node, Appearance appearance);
    void drawSymbol(cairo_t* cr, const LaidOutNode& node, Appearance appearance);

    TextMeasurer text_;
    LayoutEngine layout_;
    std::set<std::string> missingSymbols_;
    RGBA background_{};  // the background of the picture being drawn, for symbols' halos
};

}  // namespace tessary::widgetkit::render
