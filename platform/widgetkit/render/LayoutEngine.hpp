#pragma once

#include <map>
#include <optional>
#include <tuple>
#include <vector>

#include "platform/widgetkit/ViewNode.hpp"
#include "platform/widgetkit/render/FontBook.hpp"
#include "platform/widgetkit/render/Geometry.hpp"
#include "platform/widgetkit/render/TextMeasurer.hpp"

namespace tessary::widgetkit::render {

/// The space a parent offers a child. An empty dimension asks for the child's ideal size;
/// infinity asks how large it could grow.
struct Proposal {
    std::optional<double> width;
    std::optional<double> height;
};

/// The axis of the stack a node sits in: spacers grow along it, dividers cross it.
enum class StackAxis { None, Horizontal, Vertical };

/// Spacing between the children of a stack that sets none.
inline constexpr double kDefaultSpacing = 8;
/// Spacing between a label's symbol and its title.
inline constexpr double kLabelSpacing = 4;
/// A symbol image's box, as a multiple of its font's point size.
inline constexpr double kSymbolBoxFactor = 1.2;
/// Thickness of a divider.
inline constexpr double kDividerThickness = 1;

/// The text environment a node sees: what it inherits from its ancestors and sets itself.
struct TextEnvironment {
    Font font = Font::textStyle(TextStyle::Body);
    Color foreground = Color::foreground(ForegroundLevel::Primary);
    double minimumScaleFactor = 1.0;
    std::optional<TextAlignment> multilineTextAlignment;
    bool monospacedDigit = false;
};

/// A node with its place: `bounds` is the box its parent gave it (padding included),
/// `frame` the box of its own content (inside its padding, aligned within a fixed or
/// flexible frame). Texts carry the run to draw; the other drawing inputs come from the
/// node and the environment.
struct LaidOutNode {
    const ViewNode* node = nullptr;
    Rect bounds;
    Rect frame;
    TextEnvironment environment;
    StackAxis axis = StackAxis::None;  ///< of the enclosing stack
    TextRun run;                       ///< Text nodes: the string, font, scale and cut
    std::vector<LaidOutNode> children;
};

/// Lays out a view tree with stack semantics: a parent proposes a size, the child chooses
/// its own, the parent places it. The rules are written down in docs/widget-rendering.md.
class LayoutEngine {
public:
    explicit LayoutEngine(TextMeasurer& text) : text_(text) {}

    /// Proposes the container's size to the root and centres what it chooses in the
    /// container. The tree must outlive the result.
    LaidOutNode layout(const ViewNode& root, const Rect& container);

    /// The size a node chooses for a proposal, in the default environment outside a stack.
    Size sizeThatFits(const ViewNode& node, Proposal proposal);

private:
    struct Allocation {
        std::vector<Proposal> proposals;
        std::vector<Size> sizes;
        Size total;
    };

    Size sizeOf(const ViewNode& node, Proposal proposal, const TextEnvironment& inherited, StackAxis axis);
    Size contentSize(const ViewNode& node, Proposal proposal, const TextEnvironment& env, StackAxis axis);
    Allocation allocate(const ViewNode& stack, Proposal proposal, const TextEnvironment& env,
                        StackAxis stackAxis, double spacing);
    TextRun textRun(const ViewNode& node, Proposal proposal, const TextEnvironment& env);
    LaidOutNode place(const ViewNode& node, Proposal proposal, Point origin, const TextEnvironment& inherited,
                      StackAxis axis);
    void placeStack(const ViewNode& node, Proposal proposal, LaidOutNode& out, StackAxis stackAxis,
                    double spacing, Alignment alignment);

    TextMeasurer& text_;
    // Sizes already chosen during one layout, by node, proposal and enclosing axis.
    std::map<std::tuple<const ViewNode*, double, double, int>, Size> sizes_;
};

}  // namespace tessary::widgetkit::render
