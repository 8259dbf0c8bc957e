#pragma once

#include "platform/foundation/Date.hpp"

namespace tessary::foundation {

/// Calendar arithmetic in the user's current calendar (Gregorian) and time zone (TZ, else
/// the system's local zone), read at every call.
class Calendar {
public:
    /// Adds `minutes` to the minute component of `date` in local time, carrying into hours,
    /// days, months and years as needed; the sub-second part is kept. 23:58 plus 5 minutes
    /// is 00:03 on the next day. Across a daylight-saving change the result keeps the
    /// elapsed time (01:58 + 5 minutes before a clock change is 5 minutes later, not an hour).
    static Date dateByAddingMinutes(Date date, int minutes);
};

}  // namespace tessary::foundation
