/*
 * Draws a widget's view tree with cairo and delivers it as pixels, a PNG file or an SVG file. The
 * three outputs share draw, which lays the tree out, clips to the rounded widget shape, paints the
 * background and walks the laid-out nodes with drawNode. Coordinates are in points throughout;
 * only renderImage scales them to pixels. draw stores the resolved background in background_
 * before the walk, because drawSymbol needs it for a halo, and symbols that cannot be drawn are
 * collected in missingSymbols_. Text is set by the same measurer calls that measured it, so it
 * fits the frames the layout chose.
 */
#include "platform/widgetkit/render/WidgetRenderer.hpp"

#include <cairo-svg.h>
#include <cairo.h>
#include <pango/pangocairo.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "platform/widgetkit/render/SymbolTable.hpp"

namespace tessary::widgetkit::render {

namespace {

struct SurfaceDestroy {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextDestroy {
    void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};
using SurfacePtr = std::unique_ptr<cairo_surface_t, SurfaceDestroy>;
using ContextPtr = std::unique_ptr<cairo_t, ContextDestroy>;

constexpr double kTwoPi = 2 * M_PI;
// Placeholder box for a symbol without a glyph, as a fraction of its box.
constexpr double kPlaceholderInset = 0.12;
constexpr double kPlaceholderLine = 0.08;

void setColor(cairo_t* cr, const RGBA& c) { cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha); }

// Adds the outline as a path and leaves filling or clipping to the caller. The radius is held to
// half the shorter side, so the corner arcs cannot overlap: a 100 by 20 box with radius 22 gets 10
// and becomes a pill.
void roundedRect(cairo_t* cr, const Rect& r, double radius) {
    radius = std::min({radius, r.width / 2, r.height / 2});
    // Without a new subpath, cairo would join the first arc to wherever the current point was
    // left.
    cairo_new_sub_path(cr);
    cairo_arc(cr, r.maxX() - radius, r.y + radius, radius, -M_PI / 2, 0);
    cairo_arc(cr, r.maxX() - radius, r.maxY() - radius, radius, 0, M_PI / 2);
    cairo_arc(cr, r.x + radius, r.maxY() - radius, radius, M_PI / 2, M_PI);
    cairo_arc(cr, r.x + radius, r.y + radius, radius, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

// Searches depth first, a node before its children, so an outer background wins over one further
// in and the first child wins over the next. The result points into the tree; null means that no
// node sets one.
const Color* findContainerBackground(const ViewNode& node) {
    if (node.modifiers.containerBackground) return &*node.modifiers.containerBackground;
    for (const ViewNode& child : node.children) {
        if (const Color* c = findContainerBackground(child)) return c;
    }
    return nullptr;
}

cairo_line_cap_t cairoCap(LineCap cap) {
    switch (cap) {
        case LineCap::Round:
            return CAIRO_LINE_CAP_ROUND;
        case LineCap::Square:
            return CAIRO_LINE_CAP_SQUARE;
        case LineCap::Butt:
            break;
    }
    return CAIRO_LINE_CAP_BUTT;
}

cairo_line_join_t cairoJoin(LineJoin join) {
    switch (join) {
        case LineJoin::Round:
            return CAIRO_LINE_JOIN_ROUND;
        case LineJoin::Bevel:
            return CAIRO_LINE_JOIN_BEVEL;
        case LineJoin::Miter:
            break;
    }
    return CAIRO_LINE_JOIN_MITER;
}

void drawCircle(cairo_t* cr, const LaidOutNode& laid, Appearance appearance) {
    const ViewNode& node = *laid.node;
    if (!node.stroke) return;
    const Stroke& stroke = *node.stroke;
    const Rect& f = laid.frame;
    double radius = std::min(f.width, f.height) / 2;
    // Clamping passes NaN through, and NaN would also slip past the comparison of the two ends
    // below, so it is turned into 0 first.
    auto fraction = [](double v) { return std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0); };
    double from = fraction(node.trim.from);
    double to = fraction(node.trim.to);
    // Written as a negated comparison so that a NaN radius is caught as well.
    if (!(radius > 0) || !std::isfinite(radius) || to <= from)
        return;  // an empty trim draws nothing, not even a cap
    if (!std::isfinite(stroke.lineWidth) || stroke.lineWidth <= 0) return;

    cairo_save(cr);
    // cairo_save does not cover the path, so a point left by earlier drawing is dropped here;
    // otherwise the arc would be joined to it by a line.
    cairo_new_path(cr);
    // The outline starts at the rightmost point and runs clockwise (y grows downwards);
    // the rotation turns it about the centre.
    double start = std::isfinite(node.rotationDegrees) ? node.rotationDegrees * M_PI / 180.0 : 0.0;
    // A full circle is closed, so its ends meet in a join and show no caps. A partial one stays
    // open and gets the stroke's caps: with a rotation of -90 degrees and a trim from 0 to 0.25,
    // it runs from the top to the rightmost point.
    if (to - from >= 1.0) {
        cairo_arc(cr, f.midX(), f.midY(), radius, start, start + kTwoPi);
        cairo_close_path(cr);
    } else {
        cairo_arc(cr, f.midX(), f.midY(), radius, start + kTwoPi * from, start + kTwoPi * to);
    }
    cairo_set_line_width(cr, stroke.lineWidth);
    cairo_set_line_cap(cr, cairoCap(stroke.lineCap));
    cairo_set_line_join(cr, cairoJoin(stroke.lineJoin));
    cairo_set_miter_limit(cr, std::isfinite(stroke.miterLimit) ? stroke.miterLimit : 10.0);
    if (!stroke.dash.empty())
        cairo_set_dash(cr, stroke.dash.data(), static_cast<int>(stroke.dash.size()), stroke.dashPhase);
    setColor(cr, resolveColor(stroke.color, appearance));
    cairo_stroke(cr);
    cairo_restore(cr);
}

RenderStatus failure(std::string message) { return RenderStatus{false, std::move(message)}; }

}  // namespace

// Colours are returned as stored, not multiplied by alpha. Outside the picture the answer is
// transparent black. In an image 10 wide, the pixel at x 3, y 2 starts at byte (2 * 10 + 3) * 4 =
// 92.
RGBA PixelImage::pixel(int x, int y) const {
    if (x < 0 || y < 0 || x >= width || y >= height) return RGBA{0, 0, 0, 0};
    std::size_t i =
        (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 4;
    return RGBA{rgba[i] / 255.0, rgba[i + 1] / 255.0, rgba[i + 2] / 255.0, rgba[i + 3] / 255.0};
}

// Takes the margin off all four sides and lays the tree out in what is left. A negative margin
// counts as none, and a margin too large for the widget leaves an empty box instead of a negative
// one: a width of 100 with a margin of 60 gives 0.
LaidOutNode WidgetRenderer::layout(const ViewNode& root, Size size, double contentMargin) {
    double margin = std::max(0.0, contentMargin);
    Rect content{margin, margin, std::max(0.0, size.width - 2 * margin),
                 std::max(0.0, size.height - 2 * margin)};
    return layout_.layout(root, content);
}

void WidgetRenderer::draw(cairo_t* cr, const ViewNode& root, Size size, const RenderOptions& options) {
    LaidOutNode laid = layout(root, size, options.contentMargin);
    cairo_save(cr);
    // The clip keeps the corners free of the background and cuts off whatever a node draws beyond
    // the widget's edge. It lasts until the restore at the end.
    roundedRect(cr, Rect{0, 0, size.width, size.height}, kWidgetCornerRadius);
    cairo_clip(cr);
    // The container background fills the widget edge to edge, behind the margins too.
    const Color* background = findContainerBackground(root);
    // Set before the nodes are drawn, since drawSymbol reads it. Without a container background in
    // the tree, the window background of the chosen appearance is used.
    background_ = resolveColor(background ? *background : Color::named(SystemColor::WindowBackground),
                               options.appearance);
    setColor(cr, background_);
    cairo_paint(cr);
    drawNode(cr, laid, options.appearance);
    cairo_restore(cr);
}

namespace {

// The shapes are drawn in a unit square (0 to 1, y down) mapped onto the symbol's box.
void flamePath(cairo_t* cr) {
    // The outer flame starts and ends at the bottom centre, and its tip is at 0.05. The tongue is
    // a second closed subpath, so one stroke draws both outlines.
    cairo_move_to(cr, 0.5, 0.95);
    cairo_curve_to(cr, 0.22, 0.95, 0.12, 0.72, 0.22, 0.52);
    cairo_curve_to(cr, 0.3, 0.36, 0.46, 0.28, 0.5, 0.05);
    cairo_curve_to(cr, 0.62, 0.22, 0.86, 0.4, 0.82, 0.64);
    cairo_curve_to(cr, 0.8, 0.86, 0.68, 0.95, 0.5, 0.95);
    cairo_close_path(cr);
    // The inner tongue.
    cairo_move_to(cr, 0.5, 0.88);
    cairo_curve_to(cr, 0.4, 0.88, 0.36, 0.78, 0.41, 0.7);
    cairo_curve_to(cr, 0.45, 0.63, 0.5, 0.58, 0.52, 0.5);
    cairo_curve_to(cr, 0.6, 0.6, 0.65, 0.7, 0.62, 0.78);
    cairo_curve_to(cr, 0.6, 0.85, 0.56, 0.88, 0.5, 0.88);
    cairo_close_path(cr);
}

// Only builds the path, in the unit square. cairo_stroke and cairo_fill use a path up, so the
// bolt's halo and body each call this.
void boltPath(cairo_t* cr) {
    cairo_move_to(cr, 0.64, 0.02);
    cairo_line_to(cr, 0.16, 0.57);
    cairo_line_to(cr, 0.46, 0.57);
    cairo_line_to(cr, 0.36, 0.98);
    cairo_line_to(cr, 0.84, 0.43);
    cairo_line_to(cr, 0.54, 0.43);
    cairo_close_path(cr);
}

// Like roundedRect but without limiting the radius: callers must keep r within half the shorter
// side, as the battery's cap does with 0.03 for a width of 0.07.
void roundedUnitRect(cairo_t* cr, double x, double y, double w, double h, double r) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
    cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

// Draws in the largest square centred in the box: a box of 30 by 20 at the origin gives a side of
// 20 starting at (5, 0). Line widths are scaled along with the shape, so 0.1 is 2 points there.
void drawVectorSymbol(cairo_t* cr, VectorSymbol shape, const Rect& box, const RGBA& ink, const RGBA& halo) {
    const double side = std::min(box.width, box.height);
    cairo_save(cr);
    cairo_translate(cr, box.midX() - side / 2, box.midY() - side / 2);
    cairo_scale(cr, side, side);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    switch (shape) {
        case VectorSymbol::ArrowDownDisc:
        case VectorSymbol::ArrowUpDisc: {
            // The arrow is cut out of the disc, so whatever lies behind shows through it.
            cairo_push_group(cr);
            setColor(cr, ink);
            cairo_arc(cr, 0.5, 0.5, 0.46, 0, 2 * M_PI);
            cairo_fill(cr);
            // Clearing acts on the group alone; outside a group it would also erase the widget
            // behind the disc. Popping the group brings back the former operator, so the paint
            // below lays the disc down normally.
            cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
            cairo_set_line_width(cr, 0.1);
            const double tip = shape == VectorSymbol::ArrowDownDisc ? 0.74 : 0.26;
            const double tail = shape == VectorSymbol::ArrowDownDisc ? 0.26 : 0.74;
            // The barbs lie behind the tip, towards the tail. With y growing downwards, the down
            // arrow has its tip at 0.74 and barbs at 0.57, the up arrow 0.26 and 0.43.
            const double barb = shape == VectorSymbol::ArrowDownDisc ? -0.17 : 0.17;
            cairo_move_to(cr, 0.5, tail);
            cairo_line_to(cr, 0.5, tip);
            cairo_move_to(cr, 0.33, tip + barb);
            cairo_line_to(cr, 0.5, tip);
            cairo_line_to(cr, 0.67, tip + barb);
            cairo_stroke(cr);
            cairo_pop_group_to_source(cr);
            cairo_paint(cr);
            break;
        }
        case VectorSymbol::FlameOutline:
            setColor(cr, ink);
            cairo_set_line_width(cr, 0.075);
            flamePath(cr);
            cairo_stroke(cr);
            break;
        case VectorSymbol::BatteryLevel75:
            setColor(cr, ink);
            cairo_set_line_width(cr, 0.06);
            roundedUnitRect(cr, 0.05, 0.3, 0.8, 0.4, 0.08);
            cairo_stroke(cr);
            roundedUnitRect(cr, 0.88, 0.42, 0.07, 0.16, 0.03);
            cairo_fill(cr);
            // Three quarters of the inside, left to right.
            cairo_rectangle(cr, 0.12, 0.37, 0.66 * 0.75, 0.26);
            cairo_fill(cr);
            break;
        case VectorSymbol::Bolt:
            // A halo of the background keeps the bolt readable over a gauge's ring.
            setColor(cr, halo);
            cairo_set_line_width(cr, 0.14);
            // The stroke is centred on the outline, so 0.07 of it shows around the bolt; the fill
            // that follows covers the inner half. The halo must therefore come first.
            boltPath(cr);
            cairo_stroke(cr);
            setColor(cr, ink);
            boltPath(cr);
            cairo_fill(cr);
            break;
        case VectorSymbol::None:
            break;
    }
    cairo_restore(cr);
}

}  // namespace

// Tries a vector shape, then the icon font's glyph, then the placeholder. Shapes are checked first
// because their table entries carry no code point to look up.
void WidgetRenderer::drawSymbol(cairo_t* cr, const LaidOutNode& laid, Appearance appearance) {
    const Rect& f = laid.frame;
    auto mapping = symbolNamed(laid.node->symbol);
    if (mapping && mapping->shape != VectorSymbol::None) {
        drawVectorSymbol(cr, mapping->shape, f, resolveColor(laid.environment.foreground, appearance),
                         background_);
        return;
    }
    // False for a name missing from the table, for a glyph the font lacks and when the icon font
    // is not installed; these cases go on to the placeholder.
    if (mapping && text_.hasSymbolGlyph(mapping->codepoint)) {
        PangoFontDescription* desc = pango_font_description_new();
        pango_font_description_set_family(desc, kSymbolFontFamily);
        // The em is as large as the box's shorter side, so a 24 point box gets the glyph at 24
        // points.
        pango_font_description_set_absolute_size(desc, std::min(f.width, f.height) * PANGO_SCALE);
        // An empty run is only a way to get a layout on the measurer's unhinted context; its font
        // and text are replaced below.
        TextRun probe;
        GObjectPtr<PangoLayout> layout = text_.makeLayout(probe);
        pango_layout_set_font_description(layout.get(), desc);
        pango_font_description_free(desc);
        gchar utf8[8] = {};
        int length = g_unichar_to_utf8(static_cast<gunichar>(mapping->codepoint), utf8);
        pango_layout_set_text(layout.get(), utf8, length);
        PangoRectangle logical{};
        pango_layout_get_extents(layout.get(), nullptr, &logical);
        double w = static_cast<double>(logical.width) / PANGO_SCALE;
        double h = static_cast<double>(logical.height) / PANGO_SCALE;
        setColor(cr, resolveColor(laid.environment.foreground, appearance));
        // Centres the glyph's logical box, not its ink, in the frame, and takes off the offset of
        // that box within the layout.
        cairo_move_to(cr, f.midX() - w / 2 - static_cast<double>(logical.x) / PANGO_SCALE,
                      f.midY() - h / 2 - static_cast<double>(logical.y) / PANGO_SCALE);
        pango_cairo_show_layout(cr, layout.get());
        return;
    }
    // Never nothing: a crossed box shows where a symbol is missing.
    missingSymbols_.insert(laid.node->symbol);
    double side = std::min(f.width, f.height);
    double inset = side * kPlaceholderInset;
    Rect box{f.midX() - side / 2 + inset, f.midY() - side / 2 + inset, side - 2 * inset, side - 2 * inset};
    cairo_save(cr);
    setColor(cr, missingSymbolColor());
    cairo_set_line_width(cr, std::max(1.0, side * kPlaceholderLine));
    cairo_rectangle(cr, box.x, box.y, box.width, box.height);
    cairo_move_to(cr, box.x, box.y);
    cairo_line_to(cr, box.maxX(), box.maxY());
    cairo_move_to(cr, box.maxX(), box.y);
    cairo_line_to(cr, box.x, box.maxY());
    cairo_stroke(cr);
    cairo_restore(cr);
}

// Draws a node before its children and the children in order, so later siblings cover earlier ones
// where they overlap. Each branch sets its own colour, as the source left by the previous node
// stays in force.
void WidgetRenderer::drawNode(cairo_t* cr, const LaidOutNode& laid, Appearance appearance) {
    const ViewNode& node = *laid.node;
    const Rect& f = laid.frame;
    switch (node.type) {
        case NodeType::Text: {
            // Leaves the switch, not the method, so the children are still visited.
            if (laid.run.text.empty()) break;
            GObjectPtr<PangoLayout> layout = text_.makeLayout(laid.run);
            PangoRectangle logical{};
            pango_layout_get_extents(layout.get(), nullptr, &logical);
            double h = static_cast<double>(logical.height) / PANGO_SCALE;
            setColor(cr, resolveColor(laid.environment.foreground, appearance));
            // A wrapped layout keeps its full width, so centred or trailing lines start at an
            // offset. With a width of 100 and a longest line of 60 centred, logical.x is 20, while
            // the measured text is 60 wide; taking off the 20 puts it back on the frame's left
            // edge. Any spare height is split above and below.
            cairo_move_to(cr, f.x - static_cast<double>(logical.x) / PANGO_SCALE, f.y + (f.height - h) / 2);
            pango_cairo_show_layout(cr, layout.get());
            break;
        }
        case NodeType::Image:
            drawSymbol(cr, laid, appearance);
            break;
        case NodeType::Divider:
            setColor(cr, separatorColor(appearance));
            // Across a horizontal stack the divider is an upright line. In a vertical stack, and
            // outside stacks, it lies flat.
            if (laid.axis == StackAxis::Horizontal) {
                cairo_rectangle(cr, f.midX() - kDividerThickness / 2, f.y, kDividerThickness, f.height);
            } else {
                cairo_rectangle(cr, f.x, f.midY() - kDividerThickness / 2, f.width, kDividerThickness);
            }
            cairo_fill(cr);
            break;
        case NodeType::Circle:
            drawCircle(cr, laid, appearance);
            break;
        // Other node types have no drawing of their own here; only their children appear.
        default:
            break;
    }
    for (const LaidOutNode& child : laid.children) drawNode(cr, child, appearance);
}

// Draws on a transparent surface and converts the result to bytes in the order red, green, blue,
// alpha. If cairo cannot make the surface, an empty image is returned, which writePNG recognises
// by its size.
PixelImage WidgetRenderer::renderImage(const ViewNode& root, Size size, const RenderOptions& options) {
    PixelImage image;
    // Rounded up so that a fraction of a pixel at the edge is not cut off: 141 points at scale 1.5
    // are 211.5 pixels and give 212.
    image.width = static_cast<int>(std::ceil(size.width * options.scale));
    image.height = static_cast<int>(std::ceil(size.height * options.scale));
    SurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, image.width, image.height));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return PixelImage{};
    {
        ContextPtr cr(cairo_create(surface.get()));
        cairo_scale(cr.get(), options.scale, options.scale);
        draw(cr.get(), root, size, options);
    }
    // Direct access to the pixels requires a flush first, so that pending drawing has reached
    // memory. The context is already gone by then, as its scope has ended.
    cairo_surface_flush(surface.get());
    const unsigned char* data = cairo_image_surface_get_data(surface.get());
    int stride = cairo_image_surface_get_stride(surface.get());
    image.rgba.resize(static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4);
    for (int y = 0; y < image.height; ++y) {
        // Rows are stepped by the stride, in bytes, because cairo may pad them beyond four bytes
        // per pixel; the output has no padding.
        const auto* row =
            reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
        for (int x = 0; x < image.width; ++x) {
            std::uint32_t argb = row[x];  // premultiplied, native endian
            unsigned a = argb >> 24;
            // Cairo stores colours multiplied by alpha, while the image keeps them straight.
            // Adding half of alpha rounds to nearest: 64 at alpha 128 gives (64 * 255 + 64) / 128
            // = 128. Fully transparent pixels become 0 without a division.
            auto unpremultiply = [a](unsigned c) { return a == 0 ? 0u : (c * 255 + a / 2) / a; };
            std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) +
                             static_cast<std::size_t>(x)) *
                            4;
            image.rgba[i] = static_cast<std::uint8_t>(unpremultiply((argb >> 16) & 0xff));
            image.rgba[i + 1] = static_cast<std::uint8_t>(unpremultiply((argb >> 8) & 0xff));
            image.rgba[i + 2] = static_cast<std::uint8_t>(unpremultiply(argb & 0xff));
            image.rgba[i + 3] = static_cast<std::uint8_t>(a);
        }
    }
    return image;
}

RenderStatus WidgetRenderer::writePNG(const ViewNode& root, Size size, const RenderOptions& options,
                                      const std::filesystem::path& file) {
    PixelImage image = renderImage(root, size, options);
    if (image.width <= 0 || image.height <= 0)
        return failure("cannot create a picture of " + file.filename().string());
    // libpng needs the structure zeroed and its version set before use. The format matches
    // renderImage's byte order and straight alpha.
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = static_cast<png_uint_32>(image.width);
    png.height = static_cast<png_uint_32>(image.height);
    png.format = PNG_FORMAT_RGBA;
    // Fast compression: the files are a little larger and written several times faster.
    png.flags = PNG_IMAGE_FLAG_FAST;
    // The zero stride tells libpng that rows follow each other without padding, as renderImage
    // writes them. The message is copied into a string before the structure is released.
    if (!png_image_write_to_file(&png, file.c_str(), 0, image.rgba.data(), 0, nullptr)) {
        std::string reason = png.message[0] != '\0' ? png.message : "unknown error";
        png_image_free(&png);
        return failure("cannot write " + file.string() + ": " + reason);
    }
    png_image_free(&png);
    return {};
}

// The surface is measured in points and the drawing stays in vectors, so options.scale has no
// effect here; appearance and margin still apply through draw.
RenderStatus WidgetRenderer::writeSVG(const ViewNode& root, Size size, const RenderOptions& options,
                                      const std::filesystem::path& file) {
    SurfacePtr surface(cairo_svg_surface_create(file.c_str(), size.width, size.height));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
        return failure("cannot write " + file.string() + ": " +
                       cairo_status_to_string(cairo_surface_status(surface.get())));
    }
    {
        ContextPtr cr(cairo_create(surface.get()));
        draw(cr.get(), root, size, options);
    }
    // Finishing writes out what is left of the file, so errors such as a full disk may only show
    // in the status afterwards. Left to the destructor, this would happen too late to be reported.
    cairo_surface_finish(surface.get());
    if (cairo_status_t status = cairo_surface_status(surface.get()); status != CAIRO_STATUS_SUCCESS) {
        return failure("cannot write " + file.string() + ": " + cairo_status_to_string(status));
    }
    return {};
}

}  // namespace tessary::widgetkit::render
