/*
 * Builds the battery widget's view tree from one entry, the family and the current time. The
 * configuration class makes a short-lived view object and asks it for its body, which first tests
 * for a battery and then picks a layout by family. The layout methods return bare children, and
 * the body wraps them in a stack with its own spacing and name. Texts, colours and the gauge come
 * from small helpers that the layouts share, so one change there reaches each layout that uses
 * them.
 */
#include "widgets/BatteryWidget.hpp"

#include "widgets/WidgetBackground.hpp"
#include "widgets/WidgetGaugeView.hpp"
#include "widgets/WidgetNumberFormats.hpp"
#include "widgets/WordCapitalization.hpp"

namespace tessary::widgets {

using namespace widgetkit;

namespace {

constexpr const char kBatteryDisplayName[] = "Battery";
constexpr const char kBatteryDescription[] = "Battery charge, health, and status.";

constexpr const char kGaugeLabel[] = "Battery";
constexpr const char kCharging[] = "Charging";
constexpr const char kOnBattery[] = "On Battery";
constexpr const char kNoBattery[] = "No Battery";
constexpr const char kNoBatteryDetail[] = "This Mac doesn't have a battery.";
// The age or health text takes the place of %@. The template stays whole so that a translation can
// move the argument.
constexpr const char kHealthTemplate[] = "Health: %@";
constexpr const char kBatteryUpdatedTemplate[] = "Updated %@";
constexpr const char kStatusLabel[] = "Status";
constexpr const char kHealthLabel[] = "Health";
constexpr const char kChargeLabel[] = "Charge";

constexpr const char kEmptyBatterySymbol[] = "battery.0";
constexpr const char kBoltSymbol[] = "bolt.fill";
constexpr const char kBatterySymbol[] = "battery.75";
constexpr const char kHeartSymbol[] = "heart.fill";
constexpr const char kPercentSymbol[] = "percent";

// The gauge is smallest in the medium family, where it shares the width with a text column, and
// largest in the large one, where it stands above the rows.
constexpr double kSmallGauge = 80;
constexpr double kMediumGauge = 70;
constexpr double kLargeGauge = 90;
constexpr double kDetailIconWidth = 16;
constexpr double kBatteryVerticalInset = 4;

Font style(TextStyle s) { return Font::textStyle(s); }

}  // namespace

// The entry is held by reference and not copied, so it must outlive this view. The colour function
// needs its namespace here, because the plain name would find the member being initialised.
BatteryWidgetView::BatteryWidgetView(const TessaryEntry& entry, WidgetFamily family, Date now)
    : batteryGreen(widgets::batteryGreen()), entry_(entry), family_(family), now_(now) {}

std::string BatteryWidgetView::statusText() const {
    return entry_.data().isCharging ? kCharging : kOnBattery;
}

Color BatteryWidgetView::statusColor() const {
    return entry_.data().isCharging ? colors::yellow() : colors::primary();
}

std::string BatteryWidgetView::healthText() const { return capitalizedWords(entry_.data().batteryHealth); }

std::string BatteryWidgetView::chargeText() const { return percentText(entry_.data().batteryPercent); }

// The age is measured against the time passed in and not a clock read here, so a host with a fixed
// time gets the same text on each run.
std::string BatteryWidgetView::timeAgoText() const { return widgetTimeAgo(entry_.data().lastUpdated, now_); }

// The callers differ only in size; value, label and colour are the same in each layout.
ViewNode BatteryWidgetView::gauge(double size) const {
    return WidgetGaugeView{entry_.data().batteryPercent, kGaugeLabel, batteryGreen, size}.body();
}

ViewNode BatteryWidgetView::updatedText() const {
    return localizedText(kBatteryUpdatedTemplate, {timeAgoText()})
        .font(style(TextStyle::Caption2))
        .foreground(colors::tertiary());
}

// The fixed icon width of 16 makes the labels of stacked rows start at the same place, however
// wide each symbol is. The spacer takes the free width and pushes the value to the trailing edge.
ViewNode BatteryWidgetView::detailRow(const std::string& icon, const std::string& label,
                                      const std::string& value, Color color) {
    return hstack(
               Alignment::Center, std::nullopt,
               children(image(icon)
                            .font(style(TextStyle::Caption))
                            .foreground(color)
                            .frame(kDetailIconWidth, std::nullopt),
                        verbatimText(label).font(style(TextStyle::Caption)).foreground(colors::secondary()),
                        spacer(),
                        verbatimText(value).font(
                            Font::system(TextStyle::Caption, FontDesign::Monospaced, FontWeight::Medium))))
        .named("detailRow");
}

// Uses nothing from the entry, since charge and health mean nothing without a battery.
Children BatteryWidgetView::noBatteryView() const {
    return children(
        image(kEmptyBatterySymbol).font(style(TextStyle::LargeTitle)).foreground(colors::secondary()),
        localizedText(kNoBattery).font(style(TextStyle::Headline)).foreground(colors::secondary()),
        localizedText(kNoBatteryDetail)
            .font(style(TextStyle::Caption2))
            .foreground(colors::tertiary())
            .multilineTextAlignment(TextAlignment::Center));
}

Children BatteryWidgetView::smallView() const {
    // Stays empty unless charging, so the bolt over the gauge's top trailing corner appears only
    // then. The status text below follows the same flag, so the two agree.
    std::optional<ViewNode> bolt;
    if (entry_.data().isCharging) {
        bolt = image(kBoltSymbol).font(style(TextStyle::Caption)).foreground(colors::yellow());
    }
    return children(
        overlay(Alignment::TopTrailing, children(gauge(kSmallGauge), std::move(bolt))),
        localizedText(statusText()).font(style(TextStyle::Caption2)).foreground(colors::secondary()));
}

// While charging, the label reads "Charging" with a yellow bolt; otherwise it reads "On Battery"
// with the battery symbol in the primary colour. That symbol is fixed and does not follow the
// charge, which only the gauge shows here.
Children BatteryWidgetView::mediumView() const {
    return children(
        gauge(kMediumGauge),
        vstack(
            Alignment::Leading, 6,
            children(
                label(statusText(), entry_.data().isCharging ? kBoltSymbol : kBatterySymbol)
                    .font(style(TextStyle::Caption))
                    .foreground(statusColor()),
                hstack(
                    Alignment::Center, 4,
                    children(image(kHeartSymbol).font(style(TextStyle::Caption2)).foreground(colors::pink()),
                             localizedText(kHealthTemplate, {healthText()}).font(style(TextStyle::Caption)))),
                updatedText())));
}

// The bolt marks the status row whether or not the battery is charging; only its colour and the
// text change. The charge appears twice, in the gauge and as a row.
Children BatteryWidgetView::largeView() const {
    return children(gauge(kLargeGauge),
                    vstack(Alignment::Center, 8,
                           children(detailRow(kBoltSymbol, kStatusLabel, statusText(), statusColor()),
                                    detailRow(kHeartSymbol, kHealthLabel, healthText(), colors::pink()),
                                    detailRow(kPercentSymbol, kChargeLabel, chargeText(), batteryGreen),
                                    divider(), updatedText())));
}

ViewNode BatteryWidgetView::body() const {
    // The battery check comes first: without one every family shows the same notice.
    if (!entry_.data().hasBattery)
        return vstack(Alignment::Center, 8, noBatteryView()).named("noBatteryView");
    // Each stack direction fits its children: small and large stack the gauge above the text,
    // while medium puts it beside the column. The names identify the chosen layout in the tree.
    switch (family_) {
        case WidgetFamily::SystemSmall:
            return vstack(Alignment::Center, 4, smallView()).named("smallView");
        case WidgetFamily::SystemLarge:
            return vstack(Alignment::Center, 12, largeView())
                .padding(EdgeInsets::vertical(kBatteryVerticalInset))
                .named("largeView");
        default:  // medium, and any family this widget does not declare
            return hstack(Alignment::Center, 16, mediumView()).named("mediumView");
    }
}

std::string BatteryWidget::displayName() const { return kBatteryDisplayName; }
std::string BatteryWidget::description() const { return kBatteryDescription; }

ViewNode BatteryWidget::view(const TessaryEntry& entry, const EnvironmentValues& environment) const {
    // The temporary view refers to the entry only during this call. The tree is returned by value,
    // and the texts in it were already made from the entry.
    return BatteryWidgetView(entry, environment.family, environment.now).body();
}

}  // namespace tessary::widgets
