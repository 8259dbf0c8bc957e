// Log calls are checked against their formats when they compile. LOG_PROBE picks the call;
// 0 is a set of calls that must build, every other case must be refused.
#include <cstddef>
#include <cstdlib>
#include <string>

#include "platform/log/Logger.hpp"

namespace {
constexpr const char* kLogNamed = "%{public}s write: OK (manual=%{bool,public}d, attempt %{public}ld)";
}

void probe(const tessary::log::Logger& log) {
#if LOG_PROBE == 0
    log.info(kLogNamed, "F0md", 1, 4L);
    log.info("plain text, 100%% sure");
    log.debug("%d %u %c %hhd %x", 1, 2u, 'c', static_cast<signed char>(3), static_cast<unsigned short>(4));
    log.error("%zu %lld %jd %td %lu", std::size_t{1}, 2LL, std::intmax_t{3}, std::ptrdiff_t{4}, 5UL);
    log.info("%.1f %g %Lf %p %*d %.*s", 95.5, 1.0f, 2.0L, static_cast<const void*>(&log), 3, 7, 2, "ab");
    log.info("%{bool}d %s %s", true, static_cast<const char*>(nullptr), std::string("x").c_str());
#elif LOG_PROBE == 1
    log.info("%{public}s at %ld", "name");
#elif LOG_PROBE == 2
    log.info("%{public}s", "name", 1);
#elif LOG_PROBE == 3
    log.info("%ld RPM", 1200);
#elif LOG_PROBE == 4
    log.error("%s", std::string("name"));
#elif LOG_PROBE == 5
    log.info("%d", "text");
#elif LOG_PROBE == 6
    log.info("odd %y", 1);
#elif LOG_PROBE == 7
    log.info("%{public s", "name");
#elif LOG_PROBE == 8
    const char* built = std::getenv("FORMAT");
    log.info(built);
#endif
}
