/*
 * Builds the view tree that summarises the whole system record, from a single CPU gauge in the
 * small family to gauges plus rows of details in the large one. The body first checks whether the
 * record holds real data and shows a waiting display if not; only then does it choose a layout by
 * family. CPU, memory, GPU, network and temperature figures prefer the averaged value and fall
 * back to the current reading when no average was recorded. Gauges, rows and the period caption
 * come from shared helpers, so the layouts differ mainly in which pieces they combine and at what
 * size. Nothing is cached: each call reads the entry afresh.
 */
#include "widgets/SystemOverviewWidget.hpp"

#include "platform/foundation/Date.hpp"
#include "widgets/WidgetBackground.hpp"
#include "widgets/WidgetGaugeView.hpp"
#include "widgets/WidgetNumberFormats.hpp"
#include "widgets/WordCapitalization.hpp"

namespace tessary::widgets {

using namespace widgetkit;

namespace {

constexpr const char kOverviewDisplayName[] = "System Overview";
constexpr const char kOverviewDescription[] = "CPU, memory, disk, and more at a glance.";

constexpr const char kProductName[] = "Tessary";
constexpr const char kWaitingText[] = "Waiting for data...";
// The placeholder is filled with the product name when the waiting display is built.
constexpr const char kOpenAppTemplate[] = "Open %@ to start monitoring";
constexpr const char kWaitingSymbol[] = "gauge.with.dots.needle.33percent";

constexpr const char kCPU[] = "CPU";
constexpr const char kRAM[] = "RAM";
constexpr const char kDisk[] = "Disk";

constexpr const char kDownloadSymbol[] = "arrow.down.circle.fill";
constexpr const char kUploadSymbol[] = "arrow.up.circle.fill";
constexpr const char kThermometerSymbol[] = "thermometer.medium";
constexpr const char kFlameSymbol[] = "flame";
constexpr const char kBatteryChargingSymbol[] = "battery.100.bolt";
constexpr const char kBatterySymbol[] = "battery.75";
constexpr const char kHeartSymbol[] = "heart";
constexpr const char kGPUSymbol[] = "rectangle.3.group";
constexpr const char kDriveSymbol[] = "internaldrive";

constexpr const char kDownload[] = "Download";
constexpr const char kUpload[] = "Upload";
constexpr const char kAvgTemp[] = "Avg Temp";
constexpr const char kPeak[] = "Peak";
constexpr const char kBattery[] = "Battery";
constexpr const char kHealth[] = "Health";
constexpr const char kGPU[] = "GPU";
constexpr const char kDiskFree[] = "Disk Free";

constexpr const char kThermalCritical[] = "Critical";
constexpr const char kThermalWarning[] = "Warning";

constexpr double kSmallGauge = 80;
constexpr double kMediumGauge = 60;
constexpr double kLargeGauge = 70;
constexpr double kGaugeSpacing = 16;
constexpr double kRatesSpacing = 12;
constexpr double kCellSpacing = 4;
// A fixed icon width keeps the labels of stacked rows aligned although the symbols differ in
// width.
constexpr double kCellIconWidth = 14;
constexpr double kRowDividerHeight = 14;
constexpr double kOverviewVerticalInset = 4;

// Temperatures are rounded to whole degrees here, so 71.6 Celsius reads as 72.
constexpr int kTemperatureDecimals = 0;

Font caption2() { return Font::textStyle(TextStyle::Caption2); }

// The spacer between label and value pushes the value to the far edge of the cell. The flexible
// width then lets two cells share a row, which keeps values in columns from row to row.
ViewNode infoCell(const std::string& icon, Color iconColor, const std::string& label,
                  const std::string& value) {
    return hstack(Alignment::Center, kCellSpacing,
                  children(
                      image(icon).font(caption2()).foreground(iconColor).frame(kCellIconWidth, std::nullopt),
                      verbatimText(label).font(caption2()).foreground(colors::secondary()), spacer(),
                      verbatimText(value)
                          .font(Font::system(TextStyle::Caption, FontDesign::Monospaced, FontWeight::Medium))
                          .foreground(colors::primary())))
        .frame(Frame::flexibleWidth());
}

}  // namespace

// The comparison is case sensitive, and an unknown or empty state falls through to green. A new
// state written by the producer of the snapshot therefore needs its own branch here to stand out.
Color SystemOverviewWidgetView::thermalColor(const std::string& thermalState) {
    if (thermalState == kThermalCritical) return colors::red();
    if (thermalState == kThermalWarning) return colors::orange();
    return colors::green();
}

// Both cells are flexible, so the divider sits between two parts that compete for the same width.
// Only its height is fixed, which stops it from stretching the row.
ViewNode SystemOverviewWidgetView::infoRow(const std::string& icon, Color iconColor, const std::string& label,
                                           const std::string& value, const std::string& icon2,
                                           Color icon2Color, const std::string& label2,
                                           const std::string& value2) {
    return hstack(Alignment::Center, std::nullopt,
                  children(infoCell(icon, iconColor, label, value),
                           divider().frame(std::nullopt, kRowDividerHeight),
                           infoCell(icon2, icon2Color, label2, value2)))
        .named("infoRow");
}

// An average counts as present even when it is 0, because the fallback tests for a missing value
// and not for zero. With an average CPU of 31.5 and a current reading of 80 the ring shows 31.5;
// without the average it shows 80. Disk usage has no averaged field and is used as it is.
ViewNode SystemOverviewWidgetView::gaugeRow(double size) const {
    const WidgetSharedData& d = entry_.data();
    return hstack(
        Alignment::Center, kGaugeSpacing,
        children(
            WidgetGaugeView{d.avgCpuUsage.value_or(d.cpuUsage), kCPU, colors::blue(), size}.body(),
            WidgetGaugeView{d.avgMemoryUsage.value_or(d.memoryUsage), kRAM, colors::orange(), size}.body(),
            WidgetGaugeView{d.diskUsage, kDisk, colors::green(), size}.body()));
}

// Returns no node at all when the record has no usable sample count, so callers can put the result
// straight into their child list without testing it.
std::optional<ViewNode> SystemOverviewWidgetView::periodCaption() const {
    std::string period = entry_.data().averagePeriodLabel();
    if (period.empty()) return std::nullopt;
    return verbatimText(std::move(period))
        .font(Font::system(TextStyle::Caption2, FontDesign::Rounded, FontWeight::Medium))
        .foreground(colors::tertiary());
}

Children SystemOverviewWidgetView::placeholderView() const {
    return children(
        image(kWaitingSymbol).font(Font::textStyle(TextStyle::Title)).foreground(colors::secondary()),
        localizedText(kWaitingText).font(Font::textStyle(TextStyle::Caption)).foreground(colors::secondary()),
        localizedText(kOpenAppTemplate, {kProductName}).font(caption2()).foreground(colors::tertiary()));
}

// The caption under the gauge says what the number covers: "Avg 5m" for 60 samples, for instance.
// Without a period it shows the product name, so the line is never blank.
Children SystemOverviewWidgetView::smallView() const {
    const WidgetSharedData& d = entry_.data();
    std::string period = d.averagePeriodLabel();
    return children(
        WidgetGaugeView{d.avgCpuUsage.value_or(d.cpuUsage), kCPU, colors::blue(), kSmallGauge}.body(),
        verbatimText(period.empty() ? std::string(kProductName) : period)
            .font(Font::system(TextStyle::Caption2, FontDesign::Rounded))
            .foreground(colors::secondary()));
}

// The caption and the two rates share one line, with the spacer holding the rates at the far edge.
// Each rate falls back on its own, so one may be an average while the other is a current reading.
Children SystemOverviewWidgetView::mediumView() const {
    const WidgetSharedData& d = entry_.data();
    return children(
        gaugeRow(kMediumGauge),
        hstack(Alignment::Center, kRatesSpacing,
               children(periodCaption(), spacer(),
                        verbatimLabel(widgetFormattedBytesPerSec(d.avgNetworkIn.value_or(d.networkIn)),
                                      kDownloadSymbol)
                            .font(caption2())
                            .foreground(colors::green()),
                        verbatimLabel(widgetFormattedBytesPerSec(d.avgNetworkOut.value_or(d.networkOut)),
                                      kUploadSymbol)
                            .font(caption2())
                            .foreground(colors::blue()))));
}

// Every row is built the same way, two facts per line, and the battery row is the only one that
// depends on the hardware described by the record.
Children SystemOverviewWidgetView::largeView() const {
    const WidgetSharedData& d = entry_.data();
    // Stays empty on a machine without a battery, and is prepared before the child list because
    // that list is a single expression. It is moved in later and must not be used after that.
    std::optional<ViewNode> batteryRow;
    if (d.hasBattery) {
        batteryRow = infoRow(d.isCharging ? kBatteryChargingSymbol : kBatterySymbol, batteryGreen(), kBattery,
                             percentText(d.batteryPercent), kHeartSymbol, colors::pink(), kHealth,
                             capitalizedWords(d.batteryHealth));
    }
    // Both temperature cells fall back to the same maximum reading, so without averaged data they
    // show equal numbers. The flame's colour comes from the thermal state text and not from the
    // peak value beside it, so the two can disagree.
    return children(
        gaugeRow(kLargeGauge), periodCaption(), divider(),
        infoRow(kDownloadSymbol, colors::green(), kDownload,
                widgetFormattedBytesPerSec(d.avgNetworkIn.value_or(d.networkIn)), kUploadSymbol,
                colors::blue(), kUpload, widgetFormattedBytesPerSec(d.avgNetworkOut.value_or(d.networkOut))),
        infoRow(kThermometerSymbol, colors::orange(), kAvgTemp,
                widgetFormattedTemp(d.avgTemp.value_or(d.maxTemp), kTemperatureDecimals), kFlameSymbol,
                thermalColor(d.thermalState), kPeak,
                widgetFormattedTemp(d.peakTemp.value_or(d.maxTemp), kTemperatureDecimals)),
        std::move(batteryRow),
        infoRow(kGPUSymbol, gpuBlue(), kGPU, percentText(d.avgGpuUtilization.value_or(d.gpuUtilization)),
                kDriveSymbol, colors::green(), kDiskFree, gigabytesText(d.diskFreeGB)));
}

ViewNode SystemOverviewWidgetView::body() const {
    // The distant past is the marker that the placeholder record carries, which is also what a
    // failed load returns. The test is an exact comparison and must come before the family switch,
    // otherwise the placeholder's values would be drawn as real measurements.
    if (entry_.data().lastUpdated == foundation::distantPast()) {
        return vstack(Alignment::Center, 8, placeholderView()).named("placeholderView");
    }
    switch (family_) {
        case WidgetFamily::SystemSmall:
            return vstack(Alignment::Center, 4, smallView()).named("smallView");
        case WidgetFamily::SystemLarge:
            // The large layout has the most rows, and its vertical padding keeps them off the
            // container's top and bottom edges.
            return vstack(Alignment::Center, 10, largeView())
                .padding(EdgeInsets::vertical(kOverviewVerticalInset))
                .named("largeView");
        default:  // medium, and any family this widget does not declare
            return vstack(Alignment::Center, 8, mediumView())
                .padding(EdgeInsets::vertical(kOverviewVerticalInset))
                .named("mediumView");
    }
}

std::string SystemOverviewWidget::displayName() const { return kOverviewDisplayName; }
std::string SystemOverviewWidget::description() const { return kOverviewDescription; }

// Unlike a view that shows an age, this one needs no current time, so only the family is taken
// from the environment. The view keeps a reference to the entry and is gone when the call returns.
ViewNode SystemOverviewWidget::view(const TessaryEntry& entry, const EnvironmentValues& environment) const {
    return SystemOverviewWidgetView(entry, environment.family).body();
}

}  // namespace tessary::widgets
