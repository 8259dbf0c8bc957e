/*
 * Supplies the earliest date, differences in fractional seconds and a shared, stateless system
 * clock whose readings are reduced to microseconds.
 */
#include "platform/foundation/Date.hpp"

namespace tessary::foundation {

Date distantPast() {
    using namespace std::chrono;
    // Year 1 starts 719162 days before 1970, about -6.2e16 microseconds.
    return Date(sys_days(year(1) / January / 1).time_since_epoch());
}

double timeIntervalSince(Date from, Date to) { return std::chrono::duration<double>(from - to).count(); }

Date SystemWallClock::now() const {
    return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

const SystemWallClock& SystemWallClock::instance() {
    static const SystemWallClock clock;
    return clock;
}

}  // namespace tessary::foundation
