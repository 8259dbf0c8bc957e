#pragma once

#include <string>
#include <string_view>

namespace tessary::widgets {

/// Capitalises every word of a UTF-8 text: in each run of characters delimited by
/// white space (spaces, tabs, line ends), the first character takes its title case and all
/// others their lower case, with Unicode's full case mappings ("ǆemal" gives "ǅemal",
/// "SERVICE recommended" gives "Service Recommended"). The delimiters are kept as they are.
/// Invalid UTF-8 sequences come back as U+FFFD.
std::string capitalizedWords(std::string_view text);

}  // namespace tessary::widgets
