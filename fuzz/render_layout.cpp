// Builds a view tree from the input bytes and lays it out and draws it in every desktop
// family: the renderer must survive any tree an extension could hand the host.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "platform/widgetkit/render/WidgetRenderer.hpp"

namespace {

using namespace tessary::widgetkit;

// Turns the input into a stream of values that cannot run dry: past the end byte() keeps giving 0,
// so no caller has to test for the end. It borrows the bytes, which must outlive it.
class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    bool done() const { return at_ >= size_; }
    // Lengths that views could plausibly carry, plus the awkward ones.
    double length() {
        // The first byte picks the case; the negative and the ordinary case draw a second one.
        // Bytes 13, 65 give 13 % 8 = 5 and so 32.5; bytes 1, 10 give -10.
        std::uint8_t b = byte();
        switch (b % 8) {
            case 0:
                return 0;
            case 1:
                return -static_cast<double>(byte());
            case 2:
                return std::numeric_limits<double>::infinity();
            case 3:
                return std::numeric_limits<double>::quiet_NaN();
            case 4:
                return 1e9;
            default:
                return byte() / 2.0;
        }
    }
    std::string text() {
        // At most 23 bytes, taken as they come, so the string may hold zero bytes or invalid
        // UTF-8.
        std::size_t n = byte() % 24;
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(byte()));
        return s;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

constexpr int kDeepest = 6;
constexpr int kMostNodes = 80;

// The counter is one for the whole tree, passed by reference, while depth belongs to the branch.
// Exhausted input ends the recursion by itself: kind 0 with a count of 0 is an empty vstack
// without modifiers.
ViewNode build(Reader& r, int depth, int& nodes) {
    ++nodes;
    std::uint8_t kind = r.byte();
    Alignment alignment = static_cast<Alignment>(r.byte() % 9);
    ViewNode node;
    // Nodes at depth 6 get no children. The loop below tests the count again before each child,
    // because an earlier sibling's subtree may have used up the 80.
    bool container = depth < kDeepest && nodes < kMostNodes;
    switch (kind % 10) {
        case 0:
        case 1:
        case 2: {
            Children kids;
            int count = container ? r.byte() % 5 : 0;
            for (int i = 0; i < count && nodes < kMostNodes; ++i) kids.push_back(build(r, depth + 1, nodes));
            std::optional<double> spacing;
            if (r.byte() & 1) spacing = r.length();
            // An overlay takes no spacing, but the bytes for one have been drawn by then all the
            // same.
            node = kind % 10 == 0   ? vstack(alignment, spacing, kids)
                   : kind % 10 == 1 ? hstack(alignment, spacing, kids)
                                    : overlay(alignment, kids);
            break;
        }
        case 3:
            node = spacer(r.byte() & 1 ? std::optional<double>(r.length()) : std::nullopt);
            break;
        case 4:
            node = divider();
            break;
        case 5:
            node = verbatimText(r.text());
            break;
        case 6:
            node = image(r.byte() & 1 ? "heart.fill" : r.text());
            break;
        case 7:
            node = label(r.text(), "bolt.fill");
            break;
        default: {
            Stroke s;
            s.lineWidth = r.length();
            s.lineCap = static_cast<LineCap>(r.byte() % 3);
            node = circle(s, Trim{r.length(), r.length()}, r.length());
            break;
        }
    }
    // Each bit applies one modifier to the result of the earlier ones, in this fixed order: 5 sets
    // a font, then a frame. Bit 128 is ignored.
    std::uint8_t mods = r.byte();
    if (mods & 1)
        node = std::move(node).font(
            Font::system(r.length(), FontWeight::Semibold, static_cast<FontDesign>(r.byte() % 4)));
    if (mods & 2) node = std::move(node).minimumScaleFactor(r.length());
    if (mods & 4) node = std::move(node).frame(r.length(), r.length());
    if (mods & 8) node = std::move(node).frame(Frame::flexibleWidth());
    if (mods & 16) node = std::move(node).padding(EdgeInsets{r.length(), r.length(), r.length(), r.length()});
    if (mods & 32) node = std::move(node).monospacedDigit();
    if (mods & 64) node = std::move(node).multilineTextAlignment(TextAlignment::Center);
    return node;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Built on the first input and reused for the later ones in the same process.
    static render::WidgetRenderer renderer;
    Reader reader(data, size);
    int nodes = 0;
    ViewNode root = build(reader, 0, nodes);
    for (const auto& entry : render::widgetSizeTable()) {
        render::PixelImage image = renderer.renderImage(root, entry.size, {render::Appearance::Dark, 1, 16});
        if (image.width <= 0) return 0;
    }
    return 0;
}
