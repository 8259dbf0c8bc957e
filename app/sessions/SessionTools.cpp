/*
 * Answers two agent tools from the session store, one listing sessions and one analysing a single
 * session, and turns a machine reading into the sample a session keeps. Registration puts handlers
 * in a tool table; each handler checks its JSON arguments, reads the store and returns either an
 * answer or an error carrying a kind and a message. When the store can't be used, the same two
 * tool names are registered with handlers that only report why. The working handlers hold a
 * pointer to their SessionTools, which refers to the store, so both must outlive the calls made
 * through the table.
 */
#include "app/sessions/SessionTools.hpp"

#include <cmath>

#include "Services/Agents/AgentToolCatalog.hpp"
#include "app/sessions/SessionAnalysis.hpp"
#include "app/toolkit/ToolArguments.hpp"

namespace tessary::app {

namespace {

using nlohmann::json;

constexpr const char* kNoSessions =
    "No performance sessions have been recorded yet. Record one with: tessary session start --name NAME, "
    "then "
    "tessary session stop.";

Result<ToolAnswer> failed(const Error& error) { return toolError(error.kind, error.message); }

constexpr const char* kSessionsUnavailable = "Performance sessions are not available: ";

}  // namespace

SessionSample sessionSampleFrom(const MachineReadings& readings) {
    SessionSample sample;
    sample.t = readings.takenAtUnixSeconds;
    sample.cpuPercent = readings.cpu.totalPercent;
    sample.memoryPercent = readings.memory.usedPercent;
    double gpuSum = 0;
    int gpuCount = 0;
    // GPUs without a utilization reading are left out of both the sum and the count: readings of
    // 40, none and 80 average to 60, not 40.
    for (const auto& gpu : readings.gpu.gpus) {
        if (gpu.utilizationPercent) {
            gpuSum += *gpu.utilizationPercent;
            ++gpuCount;
        }
    }
    // With no reading at all the field stays empty, which keeps "unknown" apart from an idle 0 %
    // and avoids dividing by zero.
    if (gpuCount > 0) sample.gpuPercent = gpuSum / gpuCount;
    sample.cpuTemperatureCelsius = readings.thermal.cpuTemperatureCelsius;
    sample.gpuTemperatureCelsius = readings.thermal.gpuTemperatureCelsius;
    sample.hottestTemperatureCelsius = readings.thermal.hottestCelsius();
    sample.cpuClockMHz = readings.cpu.frequencyMHz;
    sample.throttled = readings.cpu.throttled;
    return sample;
}

SessionTools::SessionTools(SessionStore& store, std::function<std::int64_t()> now)
    : store_(store), now_(std::move(now)) {}

void SessionTools::addTo(ToolTable& table) {
    table.add(kToolListPerformanceSessions,
              [this](const json& arguments) { return listSessions(arguments); });
    table.add(kToolGetPerformanceSession, [this](const json& arguments) { return getSession(arguments); });
}

void SessionTools::addUnavailableTo(ToolTable& table, const std::string& why) {
    // Each handler owns its copy of the finished message, so `why` need not outlive this call.
    for (std::string_view tool : {kToolListPerformanceSessions, kToolGetPerformanceSession})
        table.add(tool, [message = kSessionsUnavailable + why](const json&) -> Result<ToolAnswer> {
            return toolError(ErrorKind::Unavailable, message);
        });
}

Result<ToolAnswer> SessionTools::listSessions(const json& arguments) {
    auto args = argumentsObject(arguments);
    if (!args) return argumentError(kArgumentsNotAnObject);
    int limit = kDefaultSessionListLimit;
    // An absent or null limit keeps the default; one outside the range is refused, not clamped.
    if (auto found = args->find("limit"); found != args->end() && !found->is_null()) {
        auto value = wholeNumber(*found, kAnyWholeNumber);
        if (!value || *value < 1 || *value > kMaxSessionListLimit)
            return argumentError("\"limit\" must be a whole number from 1 to " +
                                 std::to_string(kMaxSessionListLimit) + " (default " +
                                 std::to_string(kDefaultSessionListLimit) + ").");
        limit = static_cast<int>(*value);
    }
    auto sessions = store_.list(limit);
    if (!sessions) return failed(sessions.error());
    // The clock is read once, so the JSON and the text measure a session still recording against
    // the same moment.
    const std::int64_t now = now_();
    ToolAnswer answer;
    json list = json::array();
    for (const auto& session : *sessions) list.push_back(sessionJSON(session, now));
    answer.json = {{"sessions", std::move(list)}};
    if (sessions->empty()) {
        answer.text = kNoSessions;
        return answer;
    }
    answer.text = std::to_string(sessions->size()) + (sessions->size() == 1 ? " session" : " sessions") +
                  ", newest first:";
    for (const auto& session : *sessions) {
        answer.text += " #" + std::to_string(session.id) + " \"" + session.name + "\"";
        if (session.app) answer.text += " (" + *session.app + ")";
        // A session still recording is measured up to now. The floor of 0 covers a clock set back
        // since the start: start 1000 and now 990 give 0 s, not -10 s.
        const std::int64_t end = session.end.value_or(now);
        answer.text += " " + std::to_string(std::max<std::int64_t>(0, end - session.start)) + " s";
        if (!session.end) answer.text += ", recording";
        answer.text += session.frameCount > 0 ? ", with frames;" : ";";
    }
    // Every entry ends in a semicolon, so the last one becomes the full stop of the sentence.
    answer.text.back() = '.';
    return answer;
}

Result<ToolAnswer> SessionTools::getSession(const json& arguments) {
    auto args = argumentsObject(arguments);
    if (!args) return argumentError(kArgumentsNotAnObject);
    std::optional<SessionInfo> session;
    if (auto found = args->find("session_id"); found != args->end() && !found->is_null()) {
        auto id = wholeNumber(*found, kAnyWholeNumber);
        if (!id)
            return argumentError(
                "\"session_id\" must be a whole number: an id from list_performance_sessions.");
        // Two layers are checked: the outer result fails when the store can't be read, the inner
        // optional is empty when the id is unknown.
        auto lookedUp = store_.find(*id);
        if (!lookedUp) return failed(lookedUp.error());
        if (!*lookedUp) {
            // The id range goes into the error so the caller can correct its argument; an empty
            // range means there are no sessions.
            auto range = store_.idRange();
            if (!range) return failed(range.error());
            if (!*range)
                return argumentError("There is no session " + std::to_string(*id) + ". " + kNoSessions);
            return argumentError("There is no session " + std::to_string(*id) + "; session ids go from " +
                                 std::to_string((*range)->first) + " to " + std::to_string((*range)->second) +
                                 ".");
        }
        session = std::move(*lookedUp);
    } else {
        // The list is newest first, so a limit of 1 yields the latest session.
        auto latest = store_.list(1);
        if (!latest) return failed(latest.error());
        if (latest->empty()) return toolError(ErrorKind::NotFound, kNoSessions);
        session = latest->front();
    }
    auto samples = store_.samples(session->id);
    if (!samples) return failed(samples.error());
    // The frames are gone over where they lie, not copied out: a capped log is tens of MiB.
    Result<std::optional<FrameStats>> stats = std::optional<FrameStats>();
    // Without frames `stats` stays a success holding nothing, so the dereference at the end is
    // valid.
    if (session->frameCount > 0) {
        // The callback returns nothing, so the statistics leave through the captured `stats`. Both
        // results need checking: `read` tells whether the store could run the scan, `stats`
        // whether the computation over it succeeded.
        Status read =
            store_.withFrames(session->id, [&](const FrameScan& scan) { stats = frameStats(scan); });
        if (!read) return failed(read.error());
        if (!stats) return failed(stats.error());
    }
    return analyseSession(*session, *samples, *stats, now_());
}

}  // namespace tessary::app
