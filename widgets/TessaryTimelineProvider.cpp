/*
 * Answers the host's requests for entries by pairing the clock's current time with either the
 * placeholder record or a freshly loaded snapshot. A failed load still yields an entry, because
 * the loader itself falls back to the placeholder record.
 */
#include "widgets/TessaryTimelineProvider.hpp"

#include "platform/foundation/Calendar.hpp"

namespace tessary::widgets {

widgetkit::EntryPtr TessaryTimelineProvider::placeholder(const widgetkit::TimelineContext& context) const {
    return std::make_shared<TessaryEntry>(context.wallClock().now(), WidgetSharedData::placeholder());
}

void TessaryTimelineProvider::getSnapshot(const widgetkit::TimelineContext& context,
                                          const std::function<void(widgetkit::EntryPtr)>& completion) const {
    // The entry receives its own copy of the record, so the shared placeholder is never modified
    // or moved from.
    WidgetSharedData data = context.isPreview ? WidgetSharedData::placeholder() : WidgetSharedData::load();
    auto entry = std::make_shared<TessaryEntry>(context.wallClock().now(), std::move(data));
    // Calling an empty std::function would throw, hence the test.
    if (completion) completion(std::move(entry));
}

void TessaryTimelineProvider::getTimeline(const widgetkit::TimelineContext& context,
                                          const std::function<void(widgetkit::Timeline)>& completion) const {
    WidgetSharedData data = WidgetSharedData::load();
    const foundation::WallClock& clock = context.wallClock();
    // The entry's date is read after the load, the reload time from a second reading.
    auto entry = std::make_shared<TessaryEntry>(clock.now(), std::move(data));
    // With one entry per timeline, this reload is what brings in new data: a request at 10:02 asks
    // for the next at 10:07.
    Date reload = foundation::Calendar::dateByAddingMinutes(clock.now(), kReloadMinutes);
    widgetkit::Timeline timeline;
    timeline.entries.push_back(std::move(entry));
    timeline.policy = widgetkit::TimelineReloadPolicy::after(reload);
    if (completion) completion(std::move(timeline));
}

}  // namespace tessary::widgets
