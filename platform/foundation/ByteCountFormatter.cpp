#include "platform/foundation/ByteCountFormatter.hpp"

#include <array>
#include <cstdio>
#include <string_view>

namespace tessary::foundation {

namespace {

constexpr std::string_view kZero = "Zero KB";
constexpr std::array<std::string_view, 6> kUnits = {"KB", "MB", "GB", "TB", "PB", "EB"};
// Fraction digits per unit: KB none, MB one, the rest two.
constexpr std::array<int, 6> kFractionDigits = {0, 1, 2, 2, 2, 2};

// Inserts "," every three digits of the integer part of an unsigned decimal text.
std::string grouped(const std::string& number) {
    std::size_t point = number.find('.');
    std::string integer = number.substr(0, point);
    std::string rest = point == std::string::npos ? std::string() : number.substr(point);
    std::string out;
    int count = 0;
    for (auto it = integer.rbegin(); it != integer.rend(); ++it) {
        if (count != 0 && count % 3 == 0) out.insert(out.begin(), ',');
        out.insert(out.begin(), *it);
        ++count;
    }
    return out + rest;
}

std::string withoutTrailingZeros(std::string number) {
    if (number.find('.') == std::string::npos) return number;
    while (!number.empty() && number.back() == '0') number.pop_back();
    if (!number.empty() && number.back() == '.') number.pop_back();
    return number;
}

std::string fixed(double value, int decimals) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return buffer;
}

}  // namespace

std::string formatByteCountMemoryStyle(std::int64_t bytes) {
    if (bytes == 0) return std::string(kZero);
    // The magnitude of INT64_MIN does not fit an int64_t; an unsigned one holds every value.
    std::uint64_t magnitude =
        bytes < 0 ? 0 - static_cast<std::uint64_t>(bytes) : static_cast<std::uint64_t>(bytes);
    std::string sign = bytes < 0 ? "-" : "";
    if (magnitude < 1024) {
        return sign + grouped(std::to_string(magnitude)) + (magnitude == 1 ? " byte" : " bytes");
    }
    double value = static_cast<double>(magnitude) / 1024.0;
    std::size_t unit = 0;
    while (unit + 1 < kUnits.size() && value >= 1024.0) {
        value /= 1024.0;
        ++unit;
    }
    std::string text = fixed(value, kFractionDigits[unit]);
    // Rounding may reach 1024 of this unit: show it as 1 of the next one instead.
    if (unit + 1 < kUnits.size() && std::string_view(text).substr(0, 4) == "1024" &&
        (text.size() == 4 || text[4] == '.')) {
        ++unit;
        text = fixed(value / 1024.0, kFractionDigits[unit]);
    }
    return sign + grouped(withoutTrailingZeros(text)) + " " + std::string(kUnits[unit]);
}

}  // namespace tessary::foundation
