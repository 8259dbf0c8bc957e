// Fuzz target for the widget snapshot file: decoding must refuse or accept without harm,
// an accepted record must survive writing and reading back, and every view must build a
// tree from it in every family.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/widgetkit/ViewTreeJSON.hpp"
#include "widgets/TessaryWidgetBundle.hpp"
#include "widgets/WidgetSharedData.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tessary;
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto record = widgets::WidgetSharedData::decode(bytes);
    if (!record) return 0;

    if (auto written = record->encode()) {
        auto again = widgets::WidgetSharedData::decode(*written);
        if (!again) std::abort();
        // NaN cannot come out of JSON, so equality is well defined here.
        if (!(*again == *record)) std::abort();
    }

    static const widgets::TessaryWidgetBundle bundle;
    widgets::TessaryEntry entry(record->lastUpdated, *record);
    const foundation::Date now = foundation::distantPast() + std::chrono::hours(24 * 365 * 2025);
    for (const widgetkit::Widget* widget : bundle.widgets()) {
        for (widgetkit::WidgetFamily family : widgetkit::allWidgetFamilies()) {
            widgetkit::ViewNode tree = widget->content(entry, widgetkit::EnvironmentValues{family, now});
            if (widgetkit::dumpTree(tree).empty()) std::abort();
        }
    }
    return 0;
}
