#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessary {

/// Space, tab, line feed, vertical tab, form feed or carriage return: white space as the C
/// locale has it, whatever locale the program runs in.
constexpr bool isAsciiSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

/// `text` without the white space at either end.
constexpr std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isAsciiSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isAsciiSpace(text.back())) text.remove_suffix(1);
    return text;
}

/// `text` with the ASCII capitals lowered; every other byte (UTF-8 included) as it is.
inline std::string asciiLower(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lowered;
}

/// The byte two hexadecimal digits (either case) spell at the start of `text`; nothing when
/// `text` is shorter or either character is not a hexadecimal digit.
constexpr std::optional<std::uint8_t> hexByte(std::string_view text) {
    if (text.size() < 2) return std::nullopt;
    unsigned value = 0;
    for (char c : text.substr(0, 2)) {
        value <<= 4;
        if (c >= '0' && c <= '9')
            value |= static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            value |= static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            value |= static_cast<unsigned>(c - 'A' + 10);
        else
            return std::nullopt;
    }
    return static_cast<std::uint8_t>(value);
}

}  // namespace tessary
