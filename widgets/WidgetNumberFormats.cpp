#include "widgets/WidgetNumberFormats.hpp"

#include <cstdio>

namespace tessary::widgets {

namespace {
std::string format(const char* pattern, double value) {
    // The largest double prints 309 integer digits; a fixed buffer of this size always fits.
    char buffer[400];
    std::snprintf(buffer, sizeof buffer, pattern, value);
    return buffer;
}
}  // namespace

std::string percentText(double value) { return format("%.1f%%", value); }

std::string gigabytesText(double value) { return format("%.0f GB", value); }

}  // namespace tessary::widgets
