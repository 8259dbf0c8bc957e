/*
 * Turns a MangoHud CSV log into packed frames without holding the whole text in memory. Input
 * arrives in pieces of any size; the parser cuts them into lines, looks for the header among the
 * first ones, then checks each frame line and advances a clock of frame end times. The first fault
 * ends the parse with an error naming the line, so a caller stops feeding there. After the last
 * piece, finish must be called once: it parses a last line without a newline and hands the frames
 * over.
 */
#include "app/sessions/FrameLog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>
#include <vector>

#include "platform/base/Text.hpp"
#include "platform/base/UniqueFd.hpp"

namespace tessary::app {

namespace {

constexpr std::string_view kFrameTimeColumn = "frametime";
constexpr std::string_view kElapsedColumn = "elapsed";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kStandardInput = "-";
constexpr double kNanosecondsPerMs = 1e6;

// Empty fields are kept, so "a,,b" gives three and "a," gives two, which lets the field count be
// compared with the header's. The views point into the line and are good only while it is.
std::vector<std::string_view> splitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t begin = 0;
    for (;;) {
        std::size_t comma = line.find(',', begin);
        fields.push_back(trimmed(
            line.substr(begin, comma == std::string_view::npos ? std::string_view::npos : comma - begin)));
        if (comma == std::string_view::npos) return fields;
        begin = comma + 1;
    }
}

// The whole field must be a number: "12ms" is refused because parsing stops early. std::from_chars
// takes no leading plus sign, so it is removed first, and it accepts "inf" and "nan", which the
// finite check turns away.
std::optional<double> number(std::string_view text) {
    double value = 0;
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// A faulty field can be nearly as long as the longest line, so a message quotes at most its first
// 40 bytes.
std::string shown(std::string_view field) {
    constexpr std::size_t kShown = 40;
    std::string text(field.substr(0, kShown));
    if (field.size() > kShown) text += "...";
    return "\"" + text + "\"";
}

std::string fixedText(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// "3 s", "2.5 h": a length for a person, from seconds.
std::string lengthText(double seconds) {
    // Each unit runs up to twice the next one, so 100 s stays "100 s" while 150 s becomes "2.5
    // min".
    if (seconds < 120) return fixedText(seconds, seconds < 10 ? 1 : 0) + " s";
    if (seconds < 2 * 3600) return fixedText(seconds / 60, 1) + " min";
    if (seconds < 2 * 86400) return fixedText(seconds / 3600, 1) + " h";
    return fixedText(seconds / 86400, 1) + " days";
}

Error tooLarge() {
    return Error{ErrorKind::TooLarge,
                 "larger than " + std::to_string(kMaxFrameLogBytes >> 20) + " MiB; not a frame log to attach",
                 0};
}

}  // namespace

// A negative length counts as 0. The limit is computed from sessionSeconds_, which must stay
// declared before maxEndMs_; a 600 s session allows frame ends up to 660,000 ms.
MangoHudParser::MangoHudParser(std::int64_t sessionSeconds)
    : sessionSeconds_(std::max<std::int64_t>(0, sessionSeconds)),
      maxEndMs_(static_cast<double>(sessionSeconds_ + kFrameLogGraceSeconds) * 1000.0) {}

// An empty input is refused before any line was counted, so the number shown is at least 1.
Error MangoHudParser::refused(const std::string& why) const {
    return Error{ErrorKind::InvalidArgument,
                 "line " + std::to_string(std::max<std::size_t>(lineNumber_, 1)) + ": " + why, 0};
}

// A line that lies whole inside one piece is parsed in place; only a line split between pieces is
// copied to pending_. The pieces "16.6\n17" and ".1\n" give the lines "16.6" and "17.1".
Status MangoHudParser::feed(std::string_view bytes) {
    bytes_ += bytes.size();
    // The total runs over all calls, which bounds standard input too, where no size is known
    // beforehand.
    if (bytes_ > kMaxFrameLogBytes) return tooLarge();
    while (!bytes.empty()) {
        const std::size_t newline = bytes.find('\n');
        const std::string_view piece = bytes.substr(0, newline);
        // Checked before appending, so input without newlines can't grow pending_ past the limit.
        // The line is counted here because line() never sees it.
        if (pending_.size() + piece.size() > kMaxFrameLogLineBytes) {
            ++lineNumber_;
            return refused("longer than " + std::to_string(kMaxFrameLogLineBytes) +
                           " bytes; is this a MangoHud CSV log?");
        }
        if (newline == std::string_view::npos) {
            pending_.append(piece);
            return {};
        }
        Status done;
        if (pending_.empty()) {
            done = line(piece);
        } else {
            pending_.append(piece);
            done = line(pending_);
            pending_.clear();
        }
        if (!done) return done;
        bytes.remove_prefix(newline + 1);
    }
    return {};
}

// Until a header is found a line is preamble; afterwards it must be blank or a frame.
Status MangoHudParser::line(std::string_view text) {
    ++lineNumber_;
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    // Editors on some systems begin UTF-8 text with a byte-order mark.
    if (lineNumber_ == 1 && text.substr(0, kByteOrderMark.size()) == kByteOrderMark)
        text.remove_prefix(kByteOrderMark.size());
    if (text.find('\0') != std::string_view::npos) return refused("binary data, not a CSV log");

    // The header is the first line with a "frametime" field, in any letter case and position. The
    // last preamble line allowed is still searched before the log is refused.
    if (frameTimeAt_ == kNoColumn) {
        auto fields = splitFields(text);
        for (std::size_t i = 0; i < fields.size(); ++i) {
            const std::string name = asciiLower(fields[i]);
            if (name == kFrameTimeColumn) frameTimeAt_ = i;
            if (name == kElapsedColumn) elapsedAt_ = i;
        }
        if (frameTimeAt_ != kNoColumn) {
            columns_ = fields.size();
        } else if (lineNumber_ >= kMaxFrameLogPreambleLines) {
            return refused("no header line with a \"frametime\" column in the first " +
                           std::to_string(kMaxFrameLogPreambleLines) + " lines; is this a MangoHud CSV log?");
        } else {
            // An "elapsed" on a line without "frametime" is forgotten, or its position would be
            // applied to the real header's columns.
            elapsedAt_ = kNoColumn;
        }
        return {};
    }
    if (trimmed(text).empty()) return {};
    auto fields = splitFields(text);
    // The equal count is also what keeps the two column indexes inside fields.
    if (fields.size() != columns_)
        return refused(std::to_string(fields.size()) + " fields where the header has " +
                       std::to_string(columns_));
    auto frameTime = number(fields[frameTimeAt_]);
    if (!frameTime || *frameTime < kMinFrameTimeMs || *frameTime > kMaxFrameTimeMs)
        return refused("frametime " + shown(fields[frameTimeAt_]) + " is not a number of milliseconds from " +
                       fixedText(kMinFrameTimeMs, 2) + " to " + fixedText(kMaxFrameTimeMs, 0));
    // Without an elapsed column the end times are the running sum of the frame times: 16 ms and 20
    // ms end at 16 and 36. With one, the log's own clock is used, so 36,000,000 ns is 36 ms.
    double endMs = clockMs_ + *frameTime;
    if (elapsedAt_ != kNoColumn) {
        auto elapsed = number(fields[elapsedAt_]);
        if (!elapsed || *elapsed < 0)
            return refused("elapsed " + shown(fields[elapsedAt_]) + " is not a number of nanoseconds");
        endMs = *elapsed / kNanosecondsPerMs;
        // Equal end times pass. The refusal keeps end times from falling, so the frames stay in
        // time order.
        if (endMs < clockMs_) return refused("elapsed goes back in time (" + shown(fields[elapsedAt_]) + ")");
    }
    // The log starts with its session; a frame far past the session's end belongs to another
    // recording (or the file is not what it claims), and would make every per-second figure lie.
    if (endMs > maxEndMs_)
        return refused("the frame ends " + lengthText(endMs / 1000.0) +
                       " after the log's start, past the end of its session (" +
                       lengthText(static_cast<double>(sessionSeconds_)) + " long; a log may run at most " +
                       std::to_string(kFrameLogGraceSeconds) + " s longer)");
    if (frames_.size() >= kMaxFrameLogFrames)
        return refused("more than " + std::to_string(kMaxFrameLogFrames) +
                       " frames (three hours at 1,000 FPS), the most a log may hold");
    // The clock moves only once a frame has passed every check.
    clockMs_ = endMs;
    frames_.push(endMs, *frameTime);
    return {};
}

// Moves the frames out, so the parser is spent after a success.
Result<PackedFrames> MangoHudParser::finish() {
    if (!pending_.empty()) {
        std::string last = std::move(pending_);
        pending_.clear();
        if (auto done = line(last); !done) return std::move(done).error();
    }
    if (frameTimeAt_ == kNoColumn)
        return refused("no header line with a \"frametime\" column; is this a MangoHud CSV log?");
    // A header alone is no log: a success always carries at least one frame.
    if (frames_.empty()) return refused("the log holds no frames");
    return std::move(frames_);
}

Result<PackedFrames> parseMangoHudLog(std::string_view text, std::int64_t sessionSeconds) {
    MangoHudParser parser(sessionSeconds);
    if (auto fed = parser.feed(text); !fed) return std::move(fed).error();
    return parser.finish();
}

Result<PackedFrames> readMangoHudLog(const std::filesystem::path& file, std::int64_t sessionSeconds) {
    const bool standardInput = file == kStandardInput;
    const std::string name = standardInput ? std::string("standard input") : file.string();
    auto named = [&](Error error) {
        error.message = name + ": " + error.message;
        return error;
    };
    // Stays empty for standard input, so descriptor 0 is not closed here; a file opened below is
    // closed on every return.
    UniqueFd owned;
    int fd = STDIN_FILENO;
    if (!standardInput) {
        // O_NONBLOCK: opening a FIFO with no writer would otherwise wait for one.
        owned = UniqueFd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        if (!owned) return Error::fromErrno("cannot read " + name);
        // Asks the open descriptor and not the path, so the file checked is the one read even if
        // the path is replaced meanwhile.
        struct stat info {};
        if (::fstat(owned.get(), &info) != 0) return Error::fromErrno("cannot read " + name);
        // A FIFO would wait for a writer for ever, a device (/dev/zero) never ends.
        if (!S_ISREG(info.st_mode))
            return Error{ErrorKind::InvalidArgument,
                         name + ": not a regular file" + (S_ISDIR(info.st_mode) ? " (a folder)" : "") +
                             "; give the path of a MangoHud CSV log, or - for standard input",
                         0};
        // Refuses a large file before reading it. The parser counts as well, since a file can grow
        // while it is read.
        if (static_cast<std::uint64_t>(info.st_size) > kMaxFrameLogBytes) return named(tooLarge());
        // The flag was wanted for the open alone, so reads go back to blocking mode.
        const int flags = ::fcntl(owned.get(), F_GETFL);
        if (flags >= 0) (void)::fcntl(owned.get(), F_SETFL, flags & ~O_NONBLOCK);
        fd = owned.get();
    }
    MangoHudParser parser(sessionSeconds);
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n == 0) break;
        if (n < 0) {
            // A signal arrived before any data did; nothing was lost, so the read is tried again.
            if (errno == EINTR) continue;
            return Error::fromErrno("cannot read " + name);
        }
        if (auto fed = parser.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n))); !fed)
            return named(std::move(fed).error());
    }
    auto frames = parser.finish();
    if (!frames) return named(std::move(frames).error());
    return frames;
}

// A session without an end counts as 0 s, which leaves its log only the grace period.
std::int64_t sessionSecondsForFrames(const SessionInfo& session) {
    return std::max<std::int64_t>(0, session.end.value_or(session.start) - session.start);
}

}  // namespace tessary::app
