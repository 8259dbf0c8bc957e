/*
 * Sends one tool request over a Unix socket and hands back the raw text of the one-line reply. The
 * path runs straight through: build the address, connect, send a JSON line, read a line, check
 * that it parses. Each stage that fails returns its own Error, whose kind tells a timeout from an
 * unreachable service or an unusable reply. No state outlives a call, since every request opens
 * its own connection.
 */
#include "app/server/AgentSocketClient.hpp"

#include <cstdint>
#include <span>
#include <string>

#include "platform/base/Time.hpp"
#include "platform/base/UniqueFd.hpp"
#include "platform/foundation/JsonReader.hpp"
#include "platform/net/LineReader.hpp"
#include "platform/net/Socket.hpp"
#include "platform/net/UnixAddress.hpp"

namespace tessary::app {

namespace {
// The longest reply taken: the largest tool reply is far smaller, and the bridge stops at the same.
constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kMaxReplyBytes = 64 * kMiB;
constexpr char kNotListening[] = "Tessary is not running or does not accept agents (";
constexpr char kHowToListen[] =
    "). Start the service with `tessary` (or `systemctl --user start tessary.service`); agents are let in "
    "with `tessary defaults write allowAgents true`, which tells a running service to re-read its settings";
constexpr char kNoAnswer[] = "Tessary closed the connection without answering";
constexpr char kTooLate[] = "Tessary did not answer in time";
constexpr char kTooLarge[] = "Tessary's reply is larger than ";
constexpr char kLost[] = "lost the connection to Tessary";
constexpr char kNotAReply[] =
    "Tessary's reply is not one JSON object within the bounds of the agent socket (nesting, number of "
    "values)";

// The line, when it is one JSON object read within the bounds the service reads requests with.
Result<std::string> checkedReply(std::string line) {
    // The parsed object is used only as a test; the caller gets the text exactly as it was
    // received.
    if (!foundation::readJsonObject(line)) return Error{ErrorKind::Failure, kNotAReply, 0};
    return line;
}
}  // namespace

Result<std::string> requestOverAgentSocket(const std::filesystem::path& socketPath, std::string_view tool,
                                           const nlohmann::json& args, std::chrono::milliseconds timeout) {
    const std::string path = socketPath.string();
    auto address = net::UnixAddress::make(path);
    if (!address) return std::move(address).error();
    const Clock& clock = SteadyClock::instance();
    // Fixed before connecting, so time spent connecting and sending shortens the wait for the
    // reply: with 60 s and 10 s already gone, 50 s remain.
    const auto deadline = clock.now() + timeout;
    auto connected = net::connectTo(*address, net::Timeouts{timeout, timeout, std::chrono::microseconds(0)});
    if (!connected) {
        const Error& error = connected.error();
        // A timeout keeps its kind and every other connect failure becomes Unavailable, while
        // sysErrno still carries the cause.
        ErrorKind kind = error.kind == ErrorKind::Timeout ? ErrorKind::Timeout : ErrorKind::Unavailable;
        return Error{kind, kNotListening + path + kHowToListen, error.sysErrno};
    }
    const UniqueFd fd = std::move(connected.value());

    // dump() without an indent escapes line feeds inside strings, so the one appended here is the
    // only one and ends the request.
    const std::string request = nlohmann::json{{"id", 1}, {"tool", tool}, {"args", args}}.dump() + "\n";
    Status sent = net::sendAll(
        fd.get(), std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()));

    // A service that refuses a request (too large, too busy) answers and stops reading it, so a
    // broken pipe may come with a reply waiting: read it before reporting the pipe.
    net::LineReader reader(kMaxReplyBytes);
    net::LineReader::Line reply = reader.next(fd.get(), {deadline, clock, net::PollWaiter::instance()});
    // After a failed send only a complete, non-empty line counts as a reply; otherwise the send's
    // error is reported, not the read's.
    if (!sent && (reply.end != net::LineReader::End::LineFeed || reply.text.empty()))
        return Error{sent.error().kind, std::string(kLost) + ": " + sent.error().message,
                     sent.error().sysErrno};
    switch (reply.end) {
        case net::LineReader::End::LineFeed:
            return checkedReply(std::move(reply.text));
        case net::LineReader::End::Closed:
            if (reply.text.empty()) return Error{ErrorKind::Unavailable, kNoAnswer, 0};
            // A last line without its line feed is accepted, but one cut off midway lacks its
            // closing brace and fails the check.
            return checkedReply(std::move(reply.text));
        case net::LineReader::End::TooLong:
            return Error{ErrorKind::Failure, kTooLarge + std::to_string(kMaxReplyBytes / kMiB) + " MiB", 0};
        case net::LineReader::End::Failed:
            break;
    }
    if (reply.error.kind == ErrorKind::Timeout) return Error{ErrorKind::Timeout, kTooLate, 0};
    return Error{reply.error.kind, std::string(kLost) + ": " + reply.error.message, reply.error.sysErrno};
}

}  // namespace tessary::app
