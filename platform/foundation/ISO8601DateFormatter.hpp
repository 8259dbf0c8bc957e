#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Date.hpp"

namespace tessary::foundation {

/// The ISO 8601 internet date-time form: "YYYY-MM-DDThh:mm:ss" and a zone designator,
/// "Z" or an offset "+hh:mm" / "-hh:mm". Whole seconds only: a fraction of a second, a
/// lower-case "t" or "z", a missing zone, an offset without its colon and out-of-range
/// fields (month 13, 30 February, hour 24, second 60) are all refused.
std::optional<Date> parseISO8601(std::string_view text);

/// The same form in UTC with "Z", to whole seconds (a fraction is dropped, toward the
/// earlier second). Years before 1 or after 9999 do not fit the form and give nothing.
std::optional<std::string> formatISO8601(Date date);

}  // namespace tessary::foundation
