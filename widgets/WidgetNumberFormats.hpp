#pragma once

#include <string>

namespace tessary::widgets {

/// "%.1f%%": one decimal and a percent sign (87.46 gives "87.5%", -5 gives "-5.0%").
std::string percentText(double value);

/// "%.0f GB": whole gigabytes, rounded (245.6 gives "246 GB").
std::string gigabytesText(double value);

}  // namespace tessary::widgets
