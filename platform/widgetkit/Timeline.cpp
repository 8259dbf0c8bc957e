/*
 * Lets provider code read the time without checking whether a clock was supplied.
 */
#include "platform/widgetkit/Timeline.hpp"

namespace tessary::widgetkit {

const foundation::WallClock& TimelineContext::wallClock() const {
    if (clock != nullptr) return *clock;
    return foundation::SystemWallClock::instance();
}

}  // namespace tessary::widgetkit
