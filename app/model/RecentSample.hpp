#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "app/model/HistoryMetric.hpp"

namespace tessary::app {

/// One 5-second history sample as the sampler keeps it in memory.
struct RecentSample {
    std::int64_t t = 0;  ///< unix seconds
    HistoryValues values;
    std::optional<double> valueOf(HistoryMetric metric) const {
        return values[static_cast<std::size_t>(metric)];
    }
};

}  // namespace tessary::app
