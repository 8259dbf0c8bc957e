/*
 * Provides one shared clock and one shared sleeper, each built on first use; a zero or negative
 * wait returns at once.
 */
#include "platform/base/Time.hpp"

#include <thread>

namespace tessary {

SteadyClock& SteadyClock::instance() {
    static SteadyClock clock;
    return clock;
}

void ThreadSleeper::sleepFor(std::chrono::microseconds duration) {
    if (duration.count() > 0) std::this_thread::sleep_for(duration);
}

ThreadSleeper& ThreadSleeper::instance() {
    static ThreadSleeper sleeper;
    return sleeper;
}

}  // namespace tessary
