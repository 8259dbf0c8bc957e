/*
 * Sizes and positions a tree of view nodes in two passes that share a memo of sizes. sizeOf finds
 * how large a node is for a proposal, going through padding, frame and contentSize, which measures
 * texts and lets allocate divide a stack's length. place then walks the tree with the same
 * proposals, reads those sizes back and fixes the rectangles, using placeStack for stacks. Both
 * passes must derive a child's proposal in the same way, or positions would no longer match the
 * measured sizes. sizeThatFits and layout clear the memo before they start.
 */
#include "platform/widgetkit/render/LayoutEngine.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tessary::widgetkit::render {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
// Shapes without a proposal take the framework's ideal size for them.
constexpr double kShapeIdealSize = 10;
// A text is "fitting" within this much of its offer, so rounding never shrinks it.
constexpr double kFitTolerance = 0.01;
constexpr double kNoProposal = -1;  // memo key for an empty proposal dimension
// Bounds on what a text can show, so that laying out a long text costs no more than laying
// out what fits: no glyph is narrower than a quarter of its em, no line lower than its size,
// and a dimension the proposal leaves open is taken as this many points.
constexpr double kNarrowestAdvanceEm = 0.25;
constexpr double kOpenDimension = 1024;
constexpr const char kEllipsis[] = "\u2026";

double finiteOr(const std::optional<double>& length, double fallback) {
    return length && std::isfinite(*length) && *length >= 0 ? *length : fallback;
}

// Keeps the first `characters` characters of a text (counted as UTF-8 lead bytes, so a
// malformed text is cut too) and marks the cut with an ellipsis; true when it cut.
bool cutAfter(std::string& text, std::size_t characters) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Continuation bytes have the form 10xxxxxx; skipping them counts characters and puts the
        // cut on a character boundary.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        // True at the first character past the limit: "abcd" with a limit of 3 is cut at index 3,
        // while "abc" stays whole.
        if (seen++ == characters) {
            text.resize(i);
            text += kEllipsis;
            return true;
        }
    }
    return false;
}

// Lengths from a view tree that no layout can use (not a number, infinite where a fixed
// length is meant, negative where a length cannot be) are read as the nearest sound value.
double soundLength(double v) { return std::isfinite(v) && v > 0 ? v : 0.0; }
// An infinite fixed length counts as not given; a negative one or NaN becomes 0.
std::optional<double> soundFixed(std::optional<double> v) {
    if (!v || std::isinf(*v)) return std::nullopt;
    return soundLength(*v);
}
// Infinity is kept here, because an infinite maximum means taking the whole offer. NaN counts as
// no maximum and a negative one as 0.
std::optional<double> soundMaximum(std::optional<double> v) {
    if (!v || std::isnan(*v)) return std::nullopt;
    return std::max(0.0, *v);
}
double soundSpacing(std::optional<double> spacing, double fallback) {
    // Negative spacing is allowed: it overlaps neighbours.
    return spacing && std::isfinite(*spacing) ? *spacing : fallback;
}

// Works on its own copy of the environment, so what a node sets reaches its descendants but not
// its siblings. An absent modifier leaves the inherited value.
TextEnvironment applyModifiers(TextEnvironment env, const Modifiers& m) {
    if (m.font) env.font = *m.font;
    if (m.foreground) env.foreground = *m.foreground;
    if (m.minimumScaleFactor) {
        double factor = *m.minimumScaleFactor;
        // NaN is tested first because std::clamp would let it through to the comparisons in
        // textRun.
        env.minimumScaleFactor = std::isnan(factor) ? 1.0 : std::clamp(factor, 0.01, 1.0);
    }
    if (m.multilineTextAlignment) env.multilineTextAlignment = *m.multilineTextAlignment;
    if (m.monospacedDigit) env.monospacedDigit = *m.monospacedDigit;
    return env;
}

Frame soundFrame(Frame f) {
    f.width = soundFixed(f.width);
    f.height = soundFixed(f.height);
    f.maxWidth = soundMaximum(f.maxWidth);
    f.maxHeight = soundMaximum(f.maxHeight);
    return f;
}

std::optional<double> inset(std::optional<double> length, double by) {
    if (!length) return std::nullopt;
    return std::max(0.0, *length - by);
}

double edge(const std::optional<double>& e) { return e ? soundLength(*e) : 0.0; }

Proposal insetProposal(Proposal p, const std::optional<EdgeInsets>& padding) {
    if (!padding) return p;
    return Proposal{inset(p.width, edge(padding->leading) + edge(padding->trailing)),
                    inset(p.height, edge(padding->top) + edge(padding->bottom))};
}

// What a frame offers its content: its fixed length, or the offer capped by its maximum.
std::optional<double> frameOffer(std::optional<double> fixed, std::optional<double> maximum,
                                 std::optional<double> offer) {
    if (fixed) return fixed;
    if (maximum && offer) return std::min(*offer, *maximum);
    return offer;
}

// The length a frame takes: its fixed length; with a maximum, all it is offered up to the
// maximum (its content's length when asked for its ideal); otherwise its content's.
double frameLength(std::optional<double> fixed, std::optional<double> maximum, std::optional<double> offer,
                   double content) {
    if (fixed) return *fixed;
    // With a maximum of 200, an offer of 300 gives 200 and an offer of 120 gives 120, even if the
    // content is 50 long. Without an offer the result is 50.
    if (maximum) return offer ? std::min(*offer, *maximum) : std::min(content, *maximum);
    return content;
}

std::optional<double> mainOf(const Proposal& p, StackAxis axis) {
    return axis == StackAxis::Horizontal ? p.width : p.height;
}
std::optional<double> crossOf(const Proposal& p, StackAxis axis) {
    return axis == StackAxis::Horizontal ? p.height : p.width;
}
double mainOf(const Size& s, StackAxis axis) { return axis == StackAxis::Horizontal ? s.width : s.height; }
double crossOf(const Size& s, StackAxis axis) { return axis == StackAxis::Horizontal ? s.height : s.width; }
Proposal along(StackAxis axis, std::optional<double> main, std::optional<double> cross) {
    return axis == StackAxis::Horizontal ? Proposal{main, cross} : Proposal{cross, main};
}

enum class Place { Start, Center, End };

Place horizontalPart(Alignment a) {
    switch (a) {
        case Alignment::TopLeading:
        case Alignment::Leading:
        case Alignment::BottomLeading:
            return Place::Start;
        case Alignment::TopTrailing:
        case Alignment::Trailing:
        case Alignment::BottomTrailing:
            return Place::End;
        default:
            return Place::Center;
    }
}

Place verticalPart(Alignment a) {
    switch (a) {
        case Alignment::TopLeading:
        case Alignment::Top:
        case Alignment::TopTrailing:
            return Place::Start;
        case Alignment::BottomLeading:
        case Alignment::Bottom:
        case Alignment::BottomTrailing:
            return Place::End;
        default:
            return Place::Center;
    }
}

// A length larger than the room gives a negative offset: 60 in 40 starts at -10 when centred and
// at -20 when placed at the end.
double offsetFor(Place place, double room, double length) {
    switch (place) {
        case Place::Start:
            return 0;
        case Place::End:
            return room - length;
        case Place::Center:
            break;
    }
    return (room - length) / 2;
}

Point aligned(const Rect& in, Size size, Alignment alignment) {
    return Point{in.x + offsetFor(horizontalPart(alignment), in.width, size.width),
                 in.y + offsetFor(verticalPart(alignment), in.height, size.height)};
}

double memoKey(std::optional<double> v) { return v ? *v : kNoProposal; }

// Anything but a VStack counts as horizontal, which is what makes a Label measure as a row.
StackAxis axisOf(NodeType t) { return t == NodeType::VStack ? StackAxis::Vertical : StackAxis::Horizontal; }

}  // namespace

Size LayoutEngine::sizeThatFits(const ViewNode& node, Proposal proposal) {
    // Keys hold node addresses, so a size left from an earlier tree could be taken for that of a
    // new node at the same address.
    sizes_.clear();
    return sizeOf(node, proposal, TextEnvironment{}, StackAxis::None);
}

// Measures first, since centring the root needs its size, then places with the same proposal. A
// root larger than the container sticks out equally on opposite sides.
LaidOutNode LayoutEngine::layout(const ViewNode& root, const Rect& container) {
    sizes_.clear();
    Proposal p{container.width, container.height};
    Size size = sizeOf(root, p, TextEnvironment{}, StackAxis::None);
    Point origin{container.x + (container.width - size.width) / 2,
                 container.y + (container.height - size.height) / 2};
    LaidOutNode out = place(root, p, origin, TextEnvironment{}, StackAxis::None);
    sizes_.clear();
    return out;
}

// Works inwards and back out: padding is taken off the proposal, the frame turns the rest into an
// offer for the content, and the content's size then passes through frame and padding again. An
// offer of 10 with 24 of padding leaves 0 for the content, yet the padding is added in full.
Size LayoutEngine::sizeOf(const ViewNode& node, Proposal proposal, const TextEnvironment& inherited,
                          StackAxis axis) {
    // The inherited environment is not part of the key: within one pass it follows from the node's
    // ancestors, so it is the same on each visit. This needs a node to stand at one place in the
    // tree. The axis is included because spacers and dividers measure by it.
    auto key =
        std::make_tuple(&node, memoKey(proposal.width), memoKey(proposal.height), static_cast<int>(axis));
    if (auto found = sizes_.find(key); found != sizes_.end()) return found->second;

    TextEnvironment env = applyModifiers(inherited, node.modifiers);
    Proposal inner = insetProposal(proposal, node.modifiers.padding);
    Size size;
    if (node.modifiers.frame) {
        const Frame f = soundFrame(*node.modifiers.frame);
        // The frame lies inside the padding, so a fixed width of 100 with 8 on both sides measures
        // 116.
        Proposal offer{frameOffer(f.width, f.maxWidth, inner.width),
                       frameOffer(f.height, f.maxHeight, inner.height)};
        Size content = contentSize(node, offer, env, axis);
        size = Size{frameLength(f.width, f.maxWidth, inner.width, content.width),
                    frameLength(f.height, f.maxHeight, inner.height, content.height)};
    } else {
        size = contentSize(node, inner, env, axis);
    }
    if (const auto& pad = node.modifiers.padding) {
        size.width += edge(pad->leading) + edge(pad->trailing);
        size.height += edge(pad->top) + edge(pad->bottom);
    }
    sizes_.emplace(key, size);
    return size;
}

// Decides whether a text is shown whole, wrapped, shrunk or cut. contentSize calls it to measure
// and place calls it again for the final run, so the same proposal and environment must lead to
// the same run.
TextRun LayoutEngine::textRun(const ViewNode& node, Proposal proposal, const TextEnvironment& env) {
    TextRun run;
    run.text = node.text.resolved;
    run.font = resolveFont(env.font);
    run.tabularDigits = env.monospacedDigit;
    {
        // Whatever lies past what the box could show at the text's smallest size is never
        // drawn: leave it out before measuring.
        const double smallest =
            std::max(1.0, run.font.pointSize * std::clamp(env.minimumScaleFactor, 0.01, 1.0));
        // At 13 points without shrinking, a 130 by 26 box gives 130 / 3.25 = 40 characters a line
        // and 26 / 13 = 2 lines. One more of each sets the limit at 41 * 3 = 123, beyond what the
        // box can show.
        const double perLine =
            std::ceil(finiteOr(proposal.width, kOpenDimension) / (smallest * kNarrowestAdvanceEm));
        const double lines = std::ceil(finiteOr(proposal.height, kOpenDimension) / smallest);
        cutAfter(run.text, static_cast<std::size_t>((perLine + 1) * (lines + 1)));
    }
    Size natural = text_.measure(run);
    if (!proposal.width || std::isinf(*proposal.width) || natural.width <= *proposal.width + kFitTolerance)
        return run;

    double width = *proposal.width;
    if (env.minimumScaleFactor >= 1.0) {
        // A text that may not shrink breaks into lines at word boundaries, as the
        // framework's texts do when they have no line limit.
        run.mode = TextRun::Mode::Wrap;
        run.width = width;
        // Within the height offered: the lines past it are dropped, the last kept one is cut
        // with an ellipsis.
        if (proposal.height && std::isfinite(*proposal.height)) run.height = *proposal.height;
        run.alignment = env.multilineTextAlignment.value_or(TextAlignment::Leading);
        return run;
    }
    // One line: first shrink towards the minimum scale, then cut with an ellipsis.
    double scale = width / natural.width;
    // A text 100 wide offered 80 needs a scale of 0.8. With a minimum of 0.5 it is shrunk; with
    // 0.9 it goes straight to the ellipsis.
    if (scale >= env.minimumScaleFactor) {
        run.scale = scale;
        // Glyph advances do not scale exactly linearly; step down until it fits.
        for (int i = 0; i < 4 && text_.measure(run).width > width + kFitTolerance; ++i) run.scale *= 0.99;
        // The steps can pass the minimum: from 0.8 one step gives 0.792 and two give about 0.784,
        // which a minimum of 0.79 rejects.
        if (run.scale >= env.minimumScaleFactor) return run;
    }
    // Set again because the steps above may have left the scale below the minimum.
    run.scale = env.minimumScaleFactor;
    run.mode = TextRun::Mode::Ellipsize;
    run.width = width;
    return run;
}

Size LayoutEngine::contentSize(const ViewNode& node, Proposal p, const TextEnvironment& env, StackAxis axis) {
    switch (node.type) {
        case NodeType::Text: {
            TextRun run = textRun(node, p, env);
            Size s = text_.measure(run);
            // Keeps a cut text from claiming more than its offer, which would push its neighbours
            // in a stack.
            if (run.mode == TextRun::Mode::Ellipsize) s.width = std::min(s.width, run.width);
            return s;
        }
        case NodeType::Image: {
            double side = resolveFont(env.font).pointSize * kSymbolBoxFactor;
            return Size{side, side};
        }
        case NodeType::Spacer: {
            // A spacer takes its whole offer but at least its minimum: with 8, an offer of 30
            // gives 30, while an offer of 3 or none gives 8.
            double minimum = edge(node.minLength);
            auto grow = [minimum](std::optional<double> offer) {
                return std::max(minimum, offer.value_or(minimum));
            };
            if (axis == StackAxis::Horizontal) return Size{grow(p.width), 0};
            if (axis == StackAxis::Vertical) return Size{0, grow(p.height)};
            return Size{grow(p.width), grow(p.height)};
        }
        case NodeType::Divider:
            if (axis == StackAxis::Horizontal) return Size{kDividerThickness, p.height.value_or(0.0)};
            return Size{p.width.value_or(0.0), kDividerThickness};
        case NodeType::Circle:
            return Size{p.width.value_or(kShapeIdealSize), p.height.value_or(kShapeIdealSize)};
        case NodeType::Overlay:
            if (node.children.empty()) return Size{};
            // The first child alone decides the size; place fits the later layers to it.
            return sizeOf(node.children.front(), p, env, StackAxis::None);
        case NodeType::VStack:
        case NodeType::HStack:
        case NodeType::Label: {
            double spacing =
                node.type == NodeType::Label ? kLabelSpacing : soundSpacing(node.spacing, kDefaultSpacing);
            return allocate(node, p, env, axisOf(node.type), spacing).total;
        }
    }
    return Size{};
}

// Divides a stack's length among its children and returns proposals beside sizes, because
// placeStack must hand each child the proposal it was measured with. Take a row 100 wide with
// spacing 8 and a spacer between texts of 20 and 30, served in that order: 84 remain after
// spacing, the first text is offered 42 and takes 20, the second is offered 64 and takes 30, and
// the spacer gets 34.
LayoutEngine::Allocation LayoutEngine::allocate(const ViewNode& stack, Proposal p, const TextEnvironment& env,
                                                StackAxis stackAxis, double spacing) {
    Allocation out;
    const std::size_t n = stack.children.size();
    out.proposals.resize(n);
    out.sizes.resize(n);
    // Returns before n - 1 below, which would wrap around for an unsigned 0.
    if (n == 0) return out;
    const double spacingTotal = spacing * static_cast<double>(n - 1);
    const std::optional<double> main = mainOf(p, stackAxis);
    const std::optional<double> cross = crossOf(p, stackAxis);

    if (!main || std::isinf(*main)) {
        // Asked for its ideal or its largest size: every child is asked the same.
        for (std::size_t i = 0; i < n; ++i) {
            out.proposals[i] = along(stackAxis, main, cross);
            out.sizes[i] = sizeOf(stack.children[i], out.proposals[i], env, stackAxis);
        }
    } else {
        // Share what the spacing leaves: the other children first, least flexible first,
        // each offered an equal part of what is left once the spacers' minimum lengths
        // are set aside; then the spacers share the rest.
        std::vector<double> flexibility(n);
        std::vector<std::size_t> others;
        std::vector<std::size_t> spacers;
        // Can turn negative when spacing and minimum lengths exceed the stack. The shares below
        // then stop at 0, and the total may be longer than the proposal.
        double available = *main - spacingTotal;
        for (std::size_t i = 0; i < n; ++i) {
            const ViewNode& child = stack.children[i];
            if (child.type == NodeType::Spacer) {
                spacers.push_back(i);
                available -= edge(child.minLength);
                continue;
            }
            others.push_back(i);
            double smallest = mainOf(sizeOf(child, along(stackAxis, 0.0, cross), env, stackAxis), stackAxis);
            double largest =
                mainOf(sizeOf(child, along(stackAxis, kInfinity, cross), env, stackAxis), stackAxis);
            // Avoids infinity minus infinity, a NaN that would break the ordering the sort relies
            // on.
            flexibility[i] = std::isinf(largest) ? kInfinity : largest - smallest;
        }
        // With 100 to share, a child fixed at 20 is offered 50 and leaves 80 for a circle. The
        // other way round, the circle would take 50 and 30 would stay unused. The sort is stable,
        // so equally flexible children keep their tree order.
        std::stable_sort(others.begin(), others.end(),
                         [&](std::size_t a, std::size_t b) { return flexibility[a] < flexibility[b]; });
        std::size_t remaining = others.size();
        for (std::size_t i : others) {
            double offer = std::max(0.0, available) / static_cast<double>(remaining);
            out.proposals[i] = along(stackAxis, offer, cross);
            out.sizes[i] = sizeOf(stack.children[i], out.proposals[i], env, stackAxis);
            // Subtracts what the child took, not what it was offered, so unused length passes to
            // later children.
            available -= mainOf(out.sizes[i], stackAxis);
            --remaining;
        }
        remaining = spacers.size();
        for (std::size_t i : spacers) {
            double minimum = edge(stack.children[i].minLength);
            // The minimum was set aside above, so it is added back here: with 30 left, two spacers
            // with a minimum of 8 are offered 23 each.
            double offer = minimum + std::max(0.0, available) / static_cast<double>(remaining);
            out.proposals[i] = along(stackAxis, offer, cross);
            out.sizes[i] = sizeOf(stack.children[i], out.proposals[i], env, stackAxis);
            // Takes off just the part beyond the minimum, which was already subtracted.
            available -= mainOf(out.sizes[i], stackAxis) - minimum;
            --remaining;
        }
    }
    double mainTotal = spacingTotal;
    double crossTotal = 0;
    for (const Size& s : out.sizes) {
        mainTotal += mainOf(s, stackAxis);
        crossTotal = std::max(crossTotal, crossOf(s, stackAxis));
    }
    out.total =
        stackAxis == StackAxis::Horizontal ? Size{mainTotal, crossTotal} : Size{crossTotal, mainTotal};
    return out;
}

// Fixes the rectangles of a node and its descendants from a top-left origin. The proposal must be
// the one the node was measured with, as its size is looked up under it again. In the result,
// bounds includes the padding and the frame modifier, while frame is the content's own rectangle.
LaidOutNode LayoutEngine::place(const ViewNode& node, Proposal proposal, Point origin,
                                const TextEnvironment& inherited, StackAxis axis) {
    LaidOutNode out;
    // The result points into the view tree, which must outlive it.
    out.node = &node;
    out.axis = axis;
    out.environment = applyModifiers(inherited, node.modifiers);
    // Passes the inherited environment, since sizeOf applies the node's modifiers itself.
    Size outer = sizeOf(node, proposal, inherited, axis);
    out.bounds = Rect{origin.x, origin.y, outer.width, outer.height};

    Rect inner = out.bounds;
    if (const auto& pad = node.modifiers.padding) {
        inner.x += edge(pad->leading);
        inner.y += edge(pad->top);
        inner.width = std::max(0.0, inner.width - edge(pad->leading) - edge(pad->trailing));
        inner.height = std::max(0.0, inner.height - edge(pad->top) - edge(pad->bottom));
    }
    Proposal contentProposal = insetProposal(proposal, node.modifiers.padding);
    if (node.modifiers.frame) {
        const Frame f = soundFrame(*node.modifiers.frame);
        contentProposal = Proposal{frameOffer(f.width, f.maxWidth, contentProposal.width),
                                   frameOffer(f.height, f.maxHeight, contentProposal.height)};
        // The frame modifier may differ in size from its content, so the content is measured on
        // its own and aligned inside: content 40 wide, centred in 100, starts 30 in.
        Size content = contentSize(node, contentProposal, out.environment, axis);
        Point at = aligned(inner, content, f.alignment);
        out.frame = Rect{at.x, at.y, content.width, content.height};
    } else {
        out.frame = inner;
    }

    switch (node.type) {
        case NodeType::Text:
            out.run = textRun(node, contentProposal, out.environment);
            break;
        case NodeType::VStack:
        case NodeType::HStack:
            placeStack(node, contentProposal, out, axisOf(node.type),
                       soundSpacing(node.spacing, kDefaultSpacing), node.alignment);
            break;
        case NodeType::Label:
            placeStack(node, contentProposal, out, StackAxis::Horizontal, kLabelSpacing, Alignment::Center);
            break;
        case NodeType::Overlay: {
            if (node.children.empty()) break;
            out.children.push_back(place(node.children.front(), contentProposal,
                                         Point{out.frame.x, out.frame.y}, out.environment, StackAxis::None));
            // A copy, because adding layers below can move the vector's elements.
            Rect base = out.children.front().bounds;
            Proposal layerProposal{base.width, base.height};
            for (std::size_t i = 1; i < node.children.size(); ++i) {
                Size layer = sizeOf(node.children[i], layerProposal, out.environment, StackAxis::None);
                out.children.push_back(place(node.children[i], layerProposal,
                                             aligned(base, layer, node.alignment), out.environment,
                                             StackAxis::None));
            }
            break;
        }
        default:
            break;
    }
    return out;
}

void LayoutEngine::placeStack(const ViewNode& node, Proposal proposal, LaidOutNode& out, StackAxis stackAxis,
                              double spacing, Alignment alignment) {
    // Repeats the division with the same input, so the children's sizes come from the memo.
    // Results are indexed by child, whatever order they were worked out in.
    Allocation a = allocate(node, proposal, out.environment, stackAxis, spacing);
    double cursor = stackAxis == StackAxis::Horizontal ? out.frame.x : out.frame.y;
    for (std::size_t i = 0; i < node.children.size(); ++i) {
        const Size& s = a.sizes[i];
        Point at;
        if (stackAxis == StackAxis::Horizontal) {
            at = Point{cursor, out.frame.y + offsetFor(verticalPart(alignment), out.frame.height, s.height)};
            // The spacing is also added after the last child, where the cursor is no longer read.
            cursor += s.width + spacing;
        } else {
            at = Point{out.frame.x + offsetFor(horizontalPart(alignment), out.frame.width, s.width), cursor};
            cursor += s.height + spacing;
        }
        out.children.push_back(place(node.children[i], a.proposals[i], at, out.environment, stackAxis));
    }
}

}  // namespace tessary::widgetkit::render
