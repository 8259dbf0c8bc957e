#pragma once

#include <cstdint>
#include <string>

namespace tessary::foundation {

/// Renders a byte count in the memory style of the platform's byte-count formatter:
/// multiples of 1024, with the units bytes, KB, MB, GB, TB, PB and EB.
///
/// - 0 is "Zero KB"; 1 is "1 byte"; 2 to 1023 are "N bytes" ("1,023 bytes").
/// - KB are shown without a fraction ("2 KB" for 1536 bytes), MB with at most one decimal
///   ("1.5 MB"), GB and larger units with at most two ("1.25 GB"); trailing zeros after
///   the point are dropped ("1 MB", not "1.0 MB"). Rounding is to nearest; a value that
///   rounds up to 1024 of a unit is shown as 1 of the next unit ("1 MB" for 1,048,575).
/// - Digits are grouped by thousands with "," and the decimal separator is ".".
/// - Negative counts are the positive rendering with a leading "-".
std::string formatByteCountMemoryStyle(std::int64_t bytes);

}  // namespace tessary::foundation
