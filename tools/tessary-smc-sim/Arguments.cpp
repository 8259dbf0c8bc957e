#include "tools/tessary-smc-sim/Arguments.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace tessary::smcsim {

const char* const kUsage =
    "usage:\n"
    "  tessary-smc-sim serve --profile NAME|FILE --socket PATH [--load PERCENT]\n"
    "  tessary-smc-sim ctl --socket PATH COMMAND\n"
    "commands:\n"
    "  fans [--json]            one row per fan: index, mode, min, max, target, actual (RPM)\n"
    "  read KEY                 type, size, bytes and decoded value of a key\n"
    "  write KEY VALUE          VALUE is a number in the key's type, or 0x and hexadecimal bytes\n"
    "  set-temp CELSIUS         pins every CPU temperature key at CELSIUS\n"
    "  load PERCENT             hands the temperature back to the thermal model at that load\n"
    "  temp                     the CPU temperature now\n"
    "  fail KEY COUNT CODE [info|read|write]\n"
    "                           the next COUNT calls for KEY answer CODE (e.g. 0xe00002c1)\n"
    "  remove KEY               the machine loses KEY\n"
    "  journal [--json] [--clear]\n"
    "                           the calls received so far, oldest first\n"
    "profiles: apple-silicon, intel, no-mode-key, fanless, or the path of a profile file\n";

std::optional<double> parseNumber(std::string_view text) {
    double value = 0;
    const char* end = text.data() + text.size();
    if (!text.empty() && text.front() == '+') return std::nullopt;
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end || !std::isfinite(value)) return std::nullopt;
    return value;
}

std::optional<std::int64_t> parseInteger(std::string_view text) {
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
    return value;
}

std::optional<std::int32_t> parseReturnCode(std::string_view text) {
    if (text.starts_with("0x") || text.starts_with("0X")) {
        std::uint32_t value = 0;
        const auto digits = text.substr(2);
        const char* end = digits.data() + digits.size();
        const auto [ptr, ec] = std::from_chars(digits.data(), end, value, 16);
        if (digits.empty() || ec != std::errc() || ptr != end) return std::nullopt;
        return static_cast<std::int32_t>(value);
    }
    const auto value = parseInteger(text);
    if (!value || *value < std::numeric_limits<std::int32_t>::min() ||
        *value > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(*value);
}

int usageError(const std::string& message) {
    std::fprintf(stderr, "%s: %s\n%s", kProgramName, message.c_str(), kUsage);
    return kExitUsage;
}

}  // namespace tessary::smcsim
