#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/foundation/Date.hpp"
#include "platform/widgetkit/WidgetFamily.hpp"

namespace tessary::widgetkit {

using foundation::Date;

/// One entry of a timeline. Widgets define their own entry types; the host only reads the
/// date and hands the entry back to the widget's content function.
class TimelineEntry {
public:
    virtual ~TimelineEntry() = default;
    /// From when the host shows this entry.
    virtual Date date() const = 0;
};

using EntryPtr = std::shared_ptr<const TimelineEntry>;

/// When the host should ask the provider for the next timeline.
struct TimelineReloadPolicy {
    enum class Kind { AtEnd, After, Never };
    Kind kind = Kind::AtEnd;
    Date date{};  ///< for After

    static TimelineReloadPolicy atEnd() { return {Kind::AtEnd, Date{}}; }
    static TimelineReloadPolicy after(Date when) { return {Kind::After, when}; }
    static TimelineReloadPolicy never() { return {Kind::Never, Date{}}; }
};

/// Entries in date order and the reload policy.
struct Timeline {
    std::vector<EntryPtr> entries;
    TimelineReloadPolicy policy;
};

/// What the host tells a provider about a request. `clock` is the time source the
/// provider reads; the host owns it and keeps it alive for the call.
struct TimelineContext {
    WidgetFamily family = WidgetFamily::SystemSmall;
    bool isPreview = false;  ///< the host wants an example for its widget gallery
    const foundation::WallClock* clock = nullptr;

    /// The context's clock, or the system clock when none was given.
    const foundation::WallClock& wallClock() const;
};

/// The provider role: every call completes before returning, calling its completion
/// exactly once.
class TimelineProvider {
public:
    virtual ~TimelineProvider() = default;
    virtual EntryPtr placeholder(const TimelineContext& context) const = 0;
    virtual void getSnapshot(const TimelineContext& context,
                             const std::function<void(EntryPtr)>& completion) const = 0;
    virtual void getTimeline(const TimelineContext& context,
                             const std::function<void(Timeline)>& completion) const = 0;
};

}  // namespace tessary::widgetkit
