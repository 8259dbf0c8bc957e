#include "app/sessions/FrameLog.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <fstream>
#include <optional>
#include <string>

namespace tessary::app {

namespace {

constexpr std::string_view kFrameTimeColumn = "frametime";
constexpr std::string_view kElapsedColumn = "elapsed";
constexpr double kNanosecondsPerMs = 1e6;

std::string_view trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

std::vector<std::string_view> splitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t begin = 0;
    for (;;) {
        std::size_t comma = line.find(',', begin);
        fields.push_back(trim(
            line.substr(begin, comma == std::string_view::npos ? std::string_view::npos : comma - begin)));
        if (comma == std::string_view::npos) return fields;
        begin = comma + 1;
    }
}

std::optional<double> number(std::string_view text) {
    double value = 0;
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

Error refused(std::size_t line, const std::string& why) {
    return Error{ErrorKind::InvalidArgument, "line " + std::to_string(line) + ": " + why, 0};
}

std::string shown(std::string_view field) {
    constexpr std::size_t kShown = 40;
    std::string text(field.substr(0, kShown));
    if (field.size() > kShown) text += "...";
    return "\"" + text + "\"";
}

}  // namespace

Result<std::vector<Frame>> parseMangoHudLog(std::string_view text) {
    if (text.size() > kMaxFrameLogBytes)
        return Error{ErrorKind::TooLarge,
                     "the file is larger than " + std::to_string(kMaxFrameLogBytes >> 20) + " MiB", 0};
    // Column positions; kNone until the header names them.
    constexpr std::size_t kNone = std::string_view::npos;
    std::size_t frameTimeAt = kNone;
    std::size_t elapsedAt = kNone;
    std::size_t columns = 0;
    std::vector<Frame> frames;
    double clockMs = 0;
    double lastElapsedMs = 0;

    std::size_t lineNumber = 0;
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t newline = text.find('\n', begin);
        std::string_view line =
            text.substr(begin, newline == std::string_view::npos ? std::string_view::npos : newline - begin);
        begin = newline == std::string_view::npos ? text.size() : newline + 1;
        ++lineNumber;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.find('\0') != std::string_view::npos)
            return refused(lineNumber, "binary data, not a CSV log");

        if (frameTimeAt == kNone) {
            auto fields = splitFields(line);
            for (std::size_t i = 0; i < fields.size(); ++i) {
                const std::string name = lower(fields[i]);
                if (name == kFrameTimeColumn) frameTimeAt = i;
                if (name == kElapsedColumn) elapsedAt = i;
            }
            if (frameTimeAt != kNone) {
                columns = fields.size();
            } else if (lineNumber >= kMaxFrameLogPreambleLines) {
                return refused(lineNumber, "no header line with a \"frametime\" column in the first " +
                                               std::to_string(kMaxFrameLogPreambleLines) +
                                               " lines; is this a MangoHud CSV log?");
            } else {
                elapsedAt = kNone;
            }
            continue;
        }
        if (trim(line).empty()) continue;
        auto fields = splitFields(line);
        if (fields.size() != columns)
            return refused(lineNumber, std::to_string(fields.size()) + " fields where the header has " +
                                           std::to_string(columns));
        auto frameTime = number(fields[frameTimeAt]);
        if (!frameTime || *frameTime <= 0 || *frameTime > kMaxFrameTimeMs)
            return refused(lineNumber, "frametime " + shown(fields[frameTimeAt]) +
                                           " is not a number of milliseconds above 0 and at most 60000");
        double endMs = clockMs + *frameTime;
        if (elapsedAt != kNone) {
            auto elapsed = number(fields[elapsedAt]);
            if (!elapsed || *elapsed < 0)
                return refused(lineNumber,
                               "elapsed " + shown(fields[elapsedAt]) + " is not a number of nanoseconds");
            endMs = *elapsed / kNanosecondsPerMs;
            if (endMs < lastElapsedMs)
                return refused(lineNumber, "elapsed goes back in time (" + shown(fields[elapsedAt]) + ")");
            lastElapsedMs = endMs;
        }
        clockMs = endMs;
        if (frames.size() >= kMaxFrameLogFrames)
            return refused(lineNumber, "more than " + std::to_string(kMaxFrameLogFrames) + " frames");
        frames.push_back({endMs, *frameTime});
    }
    if (frameTimeAt == kNone)
        return refused(std::max<std::size_t>(lineNumber, 1),
                       "no header line with a \"frametime\" column; is this a MangoHud CSV log?");
    if (frames.empty()) return refused(lineNumber, "the log holds no frames");
    return frames;
}

Result<std::vector<Frame>> readMangoHudLog(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return Error::fromErrno("cannot read " + file.string());
    std::string text;
    char buffer[1 << 16];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (text.size() > kMaxFrameLogBytes)
            return Error{ErrorKind::TooLarge,
                         file.string() + ": larger than " + std::to_string(kMaxFrameLogBytes >> 20) + " MiB",
                         0};
    }
    if (in.bad()) return Error::fromErrno("cannot read " + file.string());
    auto frames = parseMangoHudLog(text);
    if (!frames) {
        Error error = std::move(frames).error();
        error.message = file.string() + ": " + error.message;
        return error;
    }
    return frames;
}

}  // namespace tessary::app
