/*
 * Turns one timeline entry into the view tree for the network rates, with a layout chosen by
 * widget family. The configuration class builds a short-lived view object per call and asks it for
 * its body, which picks the stack and fills it from one of three child builders. Those builders
 * read the entry's record directly and pass the rates through the shared byte formatter. The
 * medium and large layouts share one column builder and differ in the style record they hand to
 * it. The host's time matters only to the large layout, which shows the age of the data.
 */
#include "widgets/NetworkWidget.hpp"

namespace tessary::widgets {

using namespace widgetkit;

namespace {

constexpr const char kNetworkDisplayName[] = "Network";
constexpr const char kNetworkDescription[] = "Current network throughput.";

constexpr const char kDownload[] = "Download";
constexpr const char kUpload[] = "Upload";
constexpr const char kTitle[] = "Network Throughput";
constexpr const char kNetworkUpdatedTemplate[] = "Updated %@";
constexpr const char kDownloadSymbol[] = "arrow.down.circle.fill";
constexpr const char kUploadSymbol[] = "arrow.up.circle.fill";

// Lets a long rate shrink to 70% of its font size when the column is too narrow for it.
constexpr double kMinimumScale = 0.7;
constexpr double kMediumDividerHeight = 50;
constexpr double kLargeDividerHeight = 80;
constexpr double kNetworkVerticalInset = 4;

// The two column builders differ only in these settings.
struct ColumnStyle {
    double spacing;
    TextStyle iconStyle;
    TextStyle valueStyle;
    FontWeight valueWeight;
    TextStyle labelStyle;
};
// Values follow the field order of ColumnStyle: spacing, icon, value, value weight, label.
// Reordering the fields means reordering both style constants.
constexpr ColumnStyle kMediumColumn{6, TextStyle::Title3, TextStyle::Caption, FontWeight::Semibold,
                                    TextStyle::Caption2};
constexpr ColumnStyle kLargeColumn{8, TextStyle::Title, TextStyle::Body, FontWeight::Bold,
                                   TextStyle::Caption};

// Stacks icon, rate and label, then makes the whole column flexible in width so that two columns
// in one row can share the space around their divider. The rate is monospaced to keep its width
// steadier as digits change between reloads.
ViewNode column(const ColumnStyle& s, const std::string& icon, Color color, const std::string& label,
                double speed) {
    return vstack(
               Alignment::Center, s.spacing,
               children(
                   image(icon).font(Font::textStyle(s.iconStyle)).foreground(color),
                   verbatimText(widgetFormattedBytesPerSec(speed))
                       .font(Font::system(s.valueStyle, FontDesign::Monospaced, s.valueWeight))
                       .minimumScaleFactor(kMinimumScale),
                   verbatimText(label).font(Font::textStyle(s.labelStyle)).foreground(colors::secondary())))
        .frame(Frame::flexibleWidth());
}

}  // namespace

// The name is attached here rather than in the shared builder, so the two column kinds stay
// distinguishable in the view tree.
ViewNode NetworkWidgetView::speedColumn(const std::string& icon, Color color, const std::string& label,
                                        double speed) {
    return column(kMediumColumn, icon, color, label, speed).named("speedColumn");
}

ViewNode NetworkWidgetView::largeSpeedDisplay(const std::string& icon, Color color, const std::string& label,
                                              double speed) {
    return column(kLargeColumn, icon, color, label, speed).named("largeSpeedDisplay");
}

// Shows the incoming rate alone; the outgoing rate appears from the medium size up.
Children NetworkWidgetView::smallView() const {
    return children(
        image(kDownloadSymbol).font(Font::textStyle(TextStyle::Title)).foreground(colors::green()),
        verbatimText(widgetFormattedBytesPerSec(entry_.data().networkIn))
            .font(Font::system(TextStyle::Body, FontDesign::Monospaced, FontWeight::Semibold))
            .minimumScaleFactor(kMinimumScale),
        localizedText(kDownload).font(Font::textStyle(TextStyle::Caption2)).foreground(colors::secondary()));
}

// The divider gets a fixed height and no width. Its neighbours are flexible, so it stays between
// two columns that divide the remaining width.
Children NetworkWidgetView::mediumView() const {
    const WidgetSharedData& d = entry_.data();
    return children(speedColumn(kDownloadSymbol, colors::green(), kDownload, d.networkIn),
                    divider().frame(std::nullopt, kMediumDividerHeight),
                    speedColumn(kUploadSymbol, colors::blue(), kUpload, d.networkOut));
}

// The last line derives the age from the record's own update time and the host's current time, not
// from the entry's date. Data 300 seconds old gives "5m ago", which fills the template as "Updated
// 5m ago".
Children NetworkWidgetView::largeView() const {
    const WidgetSharedData& d = entry_.data();
    return children(
        localizedText(kTitle).font(Font::system(TextStyle::Headline, FontDesign::Rounded)),
        hstack(Alignment::Center, 24,
               children(largeSpeedDisplay(kDownloadSymbol, colors::green(), kDownload, d.networkIn),
                        divider().frame(std::nullopt, kLargeDividerHeight),
                        largeSpeedDisplay(kUploadSymbol, colors::blue(), kUpload, d.networkOut))),
        divider(),
        localizedText(kNetworkUpdatedTemplate, {widgetTimeAgo(d.lastUpdated, now_)})
            .font(Font::textStyle(TextStyle::Caption2))
            .foreground(colors::tertiary()));
}

// The child builders return bare children, so the stack direction, spacing and padding are decided
// here: medium runs horizontally, the other two vertically.
ViewNode NetworkWidgetView::body() const {
    switch (family_) {
        case WidgetFamily::SystemSmall:
            return vstack(Alignment::Center, 8, smallView()).named("smallView");
        case WidgetFamily::SystemLarge:
            return vstack(Alignment::Center, 16, largeView())
                .padding(EdgeInsets::vertical(kNetworkVerticalInset))
                .named("largeView");
        default:  // medium, and any family this widget does not declare
            return hstack(Alignment::Center, 20, mediumView()).named("mediumView");
    }
}

std::string NetworkWidget::displayName() const { return kNetworkDisplayName; }
std::string NetworkWidget::description() const { return kNetworkDescription; }

// The view object holds the entry by reference, so it must not outlive this call; it is a
// temporary that ends once its body has been built.
ViewNode NetworkWidget::view(const TessaryEntry& entry, const EnvironmentValues& environment) const {
    return NetworkWidgetView(entry, environment.family, environment.now).body();
}

}  // namespace tessary::widgets
