#include "app/sessions/SessionTools.hpp"

#include <cmath>

#include "app/sessions/SessionAnalysis.hpp"

namespace tessary::app {

namespace {

using nlohmann::json;

constexpr const char* kNoSessions =
    "No performance sessions have been recorded yet. Record one with: tessary session start --name NAME, "
    "then "
    "tessary session stop.";

ToolOutcome invalid(std::string message) { return toolError(ErrorKind::InvalidArgument, std::move(message)); }
ToolOutcome failed(const Error& error) { return toolError(error.kind, error.message); }

std::optional<std::int64_t> wholeNumber(const json& value) {
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        auto raw = value.get<std::uint64_t>();
        if (raw > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(raw);
    }
    if (value.is_number_float()) {
        double raw = value.get<double>();
        if (std::isfinite(raw) && std::trunc(raw) == raw && std::fabs(raw) < 9.0e18)
            return static_cast<std::int64_t>(raw);
    }
    return std::nullopt;
}

std::optional<json> argumentsObject(const json& arguments) {
    if (arguments.is_null()) return json::object();
    if (!arguments.is_object()) return std::nullopt;
    return arguments;
}

}  // namespace

SessionSample sessionSampleFrom(const MachineReadings& readings) {
    SessionSample sample;
    sample.t = readings.takenAtUnixSeconds;
    sample.cpuPercent = readings.cpu.totalPercent;
    sample.memoryPercent = readings.memory.usedPercent;
    double gpuSum = 0;
    int gpuCount = 0;
    for (const auto& gpu : readings.gpu.gpus) {
        if (gpu.utilizationPercent) {
            gpuSum += *gpu.utilizationPercent;
            ++gpuCount;
        }
    }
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

std::optional<ToolOutcome> SessionTools::call(std::string_view tool, const json& arguments) {
    if (tool == kToolListPerformanceSessions) return listSessions(arguments);
    if (tool == kToolGetPerformanceSession) return getSession(arguments);
    return std::nullopt;
}

ToolOutcome SessionTools::listSessions(const json& arguments) {
    auto args = argumentsObject(arguments);
    if (!args) return invalid("The arguments must be a JSON object.");
    int limit = kDefaultSessionListLimit;
    if (auto found = args->find("limit"); found != args->end() && !found->is_null()) {
        auto value = wholeNumber(*found);
        if (!value || *value < 1 || *value > kMaxSessionListLimit)
            return invalid("\"limit\" must be a whole number from 1 to " +
                           std::to_string(kMaxSessionListLimit) + " (default " +
                           std::to_string(kDefaultSessionListLimit) + ").");
        limit = static_cast<int>(*value);
    }
    auto sessions = store_.list(limit);
    if (!sessions) return failed(sessions.error());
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
        const std::int64_t end = session.end.value_or(now);
        answer.text += " " + std::to_string(std::max<std::int64_t>(0, end - session.start)) + " s";
        if (!session.end) answer.text += ", recording";
        answer.text += session.frameCount > 0 ? ", with frames;" : ";";
    }
    answer.text.back() = '.';
    return answer;
}

ToolOutcome SessionTools::getSession(const json& arguments) {
    auto args = argumentsObject(arguments);
    if (!args) return invalid("The arguments must be a JSON object.");
    std::optional<SessionInfo> session;
    if (auto found = args->find("session_id"); found != args->end() && !found->is_null()) {
        auto id = wholeNumber(*found);
        if (!id)
            return invalid("\"session_id\" must be a whole number: an id from list_performance_sessions.");
        auto lookedUp = store_.find(*id);
        if (!lookedUp) return failed(lookedUp.error());
        if (!*lookedUp) {
            auto range = store_.idRange();
            if (!range) return failed(range.error());
            if (!*range) return invalid("There is no session " + std::to_string(*id) + ". " + kNoSessions);
            return invalid("There is no session " + std::to_string(*id) + "; session ids go from " +
                           std::to_string((*range)->first) + " to " + std::to_string((*range)->second) + ".");
        }
        session = std::move(*lookedUp);
    } else {
        auto latest = store_.list(1);
        if (!latest) return failed(latest.error());
        if (latest->empty()) return toolError(ErrorKind::NotFound, kNoSessions);
        session = latest->front();
    }
    auto samples = store_.samples(session->id);
    if (!samples) return failed(samples.error());
    // The frames are gone over where they lie, not copied out: a capped log is tens of MiB.
    Result<std::optional<FrameStats>> stats = std::optional<FrameStats>();
    if (session->frameCount > 0) {
        Status read =
            store_.withFrames(session->id, [&](const FrameScan& scan) { stats = frameStats(scan); });
        if (!read) return failed(read.error());
        if (!stats) return failed(stats.error());
    }
    return analyseSession(*session, *samples, *stats, now_());
}

}  // namespace tessary::app
