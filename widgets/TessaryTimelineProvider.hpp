#pragma once

#include <memory>

#include "platform/widgetkit/Timeline.hpp"
#include "widgets/WidgetSharedData.hpp"

namespace tessary::widgets {

/// A timeline entry: when it was made and the snapshot the views draw.
class TessaryEntry final : public widgetkit::TimelineEntry {
public:
    TessaryEntry(Date date, WidgetSharedData data) : date_(date), data_(std::move(data)) {}
    Date date() const override { return date_; }
    const WidgetSharedData& data() const { return data_; }

private:
    Date date_;
    WidgetSharedData data_;
};

/// The one provider all three widgets share. It keeps nothing: every snapshot or timeline
/// request that needs data reads the snapshot file again. The current time comes from the
/// context's clock.
class TessaryTimelineProvider final : public widgetkit::TimelineProvider {
public:
    /// Minutes from a timeline's request to its reload.
    static constexpr int kReloadMinutes = 5;

    /// An entry of the placeholder record at the current time; reads no file.
    widgetkit::EntryPtr placeholder(const widgetkit::TimelineContext& context) const override;
    /// The placeholder record in a preview, the loaded snapshot otherwise.
    void getSnapshot(const widgetkit::TimelineContext& context,
                     const std::function<void(widgetkit::EntryPtr)>& completion) const override;
    /// One entry of the loaded snapshot, reload 5 minutes later by calendar addition in
    /// local time.
    void getTimeline(const widgetkit::TimelineContext& context,
                     const std::function<void(widgetkit::Timeline)>& completion) const override;
};

}  // namespace tessary::widgets
