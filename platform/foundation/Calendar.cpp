#include "platform/foundation/Calendar.hpp"

#include <ctime>
#include <limits>
#include <mutex>

namespace tessary::foundation {

namespace {
// Guards the C library's time-zone state, which tzset and mktime rewrite when TZ changes.
// glibc locks it internally too, but with a lock that thread checkers cannot see.
std::mutex& timeZoneMutex() {
    static std::mutex m;
    return m;
}
}  // namespace

Date Calendar::dateByAddingMinutes(Date date, int minutes) {
    using namespace std::chrono;
    auto fallback = date + std::chrono::minutes(minutes);
    sys_seconds whole = floor<seconds>(date);
    auto fraction = date - whole;
    auto count = whole.time_since_epoch().count();
    if (count < std::numeric_limits<std::time_t>::min() || count > std::numeric_limits<std::time_t>::max()) {
        return fallback;
    }
    std::lock_guard<std::mutex> guard(timeZoneMutex());
    ::tzset();  // follow TZ as it is now, not as it was at the first call
    std::time_t t = static_cast<std::time_t>(count);
    std::tm local{};
    if (::localtime_r(&t, &local) == nullptr) return fallback;
    // Keeping the daylight-saving flag of the start makes mktime normalise a wall-clock
    // time that a clock change skipped or repeated to the instant the minutes describe.
    local.tm_min += minutes;
    std::time_t moved = ::mktime(&local);
    if (moved == static_cast<std::time_t>(-1)) {
        // -1 is also a real instant (one second before the epoch); tell them apart.
        std::tm check{};
        if (::localtime_r(&moved, &check) == nullptr || check.tm_min != local.tm_min) return fallback;
    }
    return Date(seconds(moved)) + fraction;
}

}  // namespace tessary::foundation
