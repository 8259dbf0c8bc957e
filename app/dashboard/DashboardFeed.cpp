/*
 * Builds one dashboard frame per refresh and carries out the fan commands given from the
 * dashboard. `next` first asks the service through a `ToolAsker`; when that gives no service
 * frame, the machine is sampled in this process, and either way host, clock and sparkline history
 * are added last. A time-out is kept apart from other errors: it starts a pause during which the
 * last service frame is shown again. That pause, the kept frame and the refresh counter live in
 * `DashboardFeed` between calls, so one object has to serve the whole run. `fanPresetsOf` and
 * `applyFanPreset` stand beside it and keep no state.
 */
#include "app/dashboard/DashboardFeed.hpp"

#include <unistd.h>

#include <chrono>
#include <ctime>

#include "Services/Agents/AgentToolCatalog.hpp"
#include "app/collectors/MachineCollector.hpp"
#include "app/collectors/SourceFiles.hpp"
#include "app/server/AgentSocketClient.hpp"
#include "app/tools/DashboardRequest.hpp"
#include "app/tools/ReadingTools.hpp"

namespace tessary::app {

namespace {

using nlohmann::json;

// Takes the agent socket's reply envelope apart: `ok` must be the boolean true, and then the
// `json` member is the answer.
class SocketAsker final : public ToolAsker {
public:
    SocketAsker(std::filesystem::path path, std::chrono::milliseconds timeout)
        : path_(std::move(path)), timeout_(timeout) {}

    // Transport errors pass through with their kind unchanged, because `fromService` and
    // `applyFanPreset` both treat `Timeout` differently from any other failure.
    Result<json> ask(std::string_view tool, const json& args) override {
        auto reply = requestOverAgentSocket(path_, tool, args, timeout_);
        if (!reply) return std::move(reply).error();
        // With exceptions off, malformed text parses to a discarded value, which is no object and
        // so takes the same error path as a reply of the wrong shape.
        auto parsed = json::parse(*reply, nullptr, false);
        if (!parsed.is_object()) return Error{ErrorKind::Failure, "the service's reply is not JSON", 0};
        if (auto ok = parsed.find("ok"); ok == parsed.end() || *ok != true) {
            auto error = parsed.find("error");
            return Error{ErrorKind::Failure,
                         error != parsed.end() && error->is_string() ? error->get<std::string>()
                                                                     : std::string("the tool failed"),
                         0};
        }
        // A successful reply without a `json` member counts as an empty object, not as an error.
        return parsed.value("json", json::object());
    }

private:
    std::filesystem::path path_;
    std::chrono::milliseconds timeout_;
};

// The metrics with a sparkline, and where each one's current value is in a frame.
struct SparkMetric {
    const char* name;
    // A pointer to the frame's member, so one table serves frames from either source.
    json DashboardFrame::*area;
    const char* member;
};
// The names are keys in three places: the service's history reply, `frame.history`, and the calls
// of `Builder::spark` on the screen. Renaming one here leaves its sparkline empty.
constexpr SparkMetric kSparkMetrics[] = {
    {"cpu", &DashboardFrame::cpu, "totalPercent"},
    {"memory", &DashboardFrame::memory, "usedPercent"},
    {"hottestTemperature", &DashboardFrame::thermals, "hottestCelsius"},
    {"download", &DashboardFrame::network, "downloadBytesPerSec"},
    {"upload", &DashboardFrame::network, "uploadBytesPerSec"},
};
// Values of this run kept per metric; the oldest goes when a 61st arrives.
constexpr std::size_t kSparkLength = 60;
constexpr auto kSlowServicePause = std::chrono::seconds(5);  // after a reply given up on
constexpr char kFanCommandNoAnswer[] =
    "Tessary has not answered yet; the fans may still change (the fan line shows what they do)";
constexpr int kHistoryEvery = 30;         // refreshes between history requests
constexpr int kDashboardProcesses = 100;  // processes listed, to scroll through

std::string timeOfDay() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    // The format always gives eight characters and a terminating zero, so 16 bytes are enough.
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

}  // namespace

std::unique_ptr<ToolAsker> agentSocketAsker(std::filesystem::path socketPath,
                                            std::chrono::milliseconds timeout) {
    return std::make_unique<SocketAsker>(std::move(socketPath), timeout);
}

DashboardFeed::DashboardFeed(std::unique_ptr<ToolAsker> service, SourceRoots roots, const Clock& clock,
                             Sleeper& sleeper)
    : service_(std::move(service)), roots_(std::move(roots)), clock_(clock), sleeper_(sleeper) {}

// Defined here because the header only declares `MachineCollector`, and destroying the
// `unique_ptr` to it needs the complete type.
DashboardFeed::~DashboardFeed() = default;

// The order matters: the history step reads the areas and the slow mark, so both must be settled
// before it runs.
DashboardFrame DashboardFeed::next(const DashboardRequest& request) {
    DashboardFrame frame = fromService(request);
    if (!frame.fromService) {
        // `sampledHere` returns a new frame, so the slow mark is carried over by hand. It is set
        // when the first request times out and there is no earlier frame to repeat.
        const bool slow = frame.serviceSlow;
        frame = sampledHere(request);
        frame.serviceSlow = slow;
    }
    // Added after the frame is chosen, so that a repeated frame still shows the current time.
    addMachineFacts(frame);
    fillHistory(frame);
    ++refreshes_;
    return frame;
}

// Returns a frame with `fromService` set when the service's readings, new or repeated, can be
// shown; otherwise the caller samples. The pause after a time-out applies only while there is a
// kept frame: without one, the service is asked again on the next refresh.
DashboardFrame DashboardFeed::fromService(const DashboardRequest& request) {
    DashboardFrame frame;
    if (!service_) return frame;
    // A request given up on still runs in the service until it is done; asking again at once
    // would pile them up there while whatever holds it up lasts.
    if (quietUntil_ && clock_.now() < *quietUntil_ && lastFromService_) return shownAgain();
    // True on refreshes 0, 30, 60 and so on; locally sampled and repeated ones count too.
    const bool withHistory = refreshes_ % kHistoryEvery == 0;
    auto reply = service_->ask(kDashboardRequest,
                               json{{"sort_by", request.sort == ProcessSort::Memory ? "memory" : "cpu"},
                                    {"grouped", request.grouped},
                                    {"limit", kDashboardProcesses},
                                    {"history", withHistory}});
    if (!reply && reply.error().kind == ErrorKind::Timeout) {
        // Connected, but no answer in time (a fan command holding the helper, a loaded machine).
        quietUntil_ = clock_.now() + kSlowServicePause;
        if (lastFromService_) return shownAgain();
        frame.serviceSlow = true;
        return frame;
    }
    // Any error but a time-out ends here, as does a reply that is no object. The kept service
    // frame stays as it was.
    if (!reply || !reply->is_object()) return frame;  // nothing answers: sampled here instead
    frame.fromService = true;
    // On a non-const object `[]` inserts a null for a missing key, so the reference is valid
    // either way and `take` then finds no object in it.
    const json& areas = (*reply)["areas"];
    // An area that is missing or no object leaves the frame's member untouched, and one bad area
    // does not cost the others.
    auto take = [&](std::string_view tool, json DashboardFrame::*area) {
        if (!areas.is_object()) return;
        auto found = areas.find(std::string(tool));
        if (found != areas.end() && found->is_object()) frame.*area = *found;
    };
    take(kToolGetCpu, &DashboardFrame::cpu);
    take(kToolGetMemory, &DashboardFrame::memory);
    take(kToolGetGpu, &DashboardFrame::gpu);
    take(kToolGetThermals, &DashboardFrame::thermals);
    take(kToolGetDisks, &DashboardFrame::disks);
    take(kToolGetNetwork, &DashboardFrame::network);
    take(kToolGetBattery, &DashboardFrame::battery);
    take(kToolGetInsights, &DashboardFrame::insights);
    take(kToolGetFanStatus, &DashboardFrame::fans);
    if ((*reply)["processes"].is_object()) frame.processes = (*reply)["processes"];
    const json& history = (*reply)["history"];
    if (withHistory && history.is_object()) {
        for (const SparkMetric& metric : kSparkMetrics) {
            // A metric the reply lacks gets an empty list here, which replaces the older one, so
            // `fillHistory` falls back to this run's own values.
            std::vector<double> values;
            auto found = history.find(metric.name);
            if (found != history.end() && found->is_array())
                for (const json& value : *found)
                    if (value.is_number()) values.push_back(value.get<double>());
            serviceHistory_[metric.name] = std::move(values);
        }
    }
    // Kept before `next` adds host, clock and history, so a repeated frame gets these anew each
    // time.
    lastFromService_ = frame;
    quietUntil_.reset();
    return frame;
}

// Needs `lastFromService_` to hold a frame; both callers check first. `fromService` stays true,
// which keeps `next` from sampling and, together with the slow mark, tells `fillHistory` that the
// frame is a repeat.
DashboardFrame DashboardFeed::shownAgain() const {
    DashboardFrame kept = *lastFromService_;
    kept.serviceSlow = true;
    return kept;
}

// Insights and fan status are not filled in here, so the screen takes fans and active curve from
// the thermals area instead.
DashboardFrame DashboardFeed::sampledHere(const DashboardRequest& request) {
    if (!collector_) {
        collector_ = std::make_unique<MachineCollector>(roots_, clock_, sleeper_);
        (void)collector_->sample();  // rates and loads are measured from here on
    }
    // The processes are measured over half a second, which also spaces the two samples.
    const auto processes = collector_->topProcesses(request.sort, kDashboardProcesses, request.grouped,
                                                    std::chrono::milliseconds(500));
    // Taken after the process measurement, so at least that interval lies between it and the
    // previous sample.
    const MachineReadings readings = collector_->sample();
    DashboardFrame frame;
    frame.cpu = cpuReply(readings).json;
    frame.memory = memoryReply(readings).json;
    frame.gpu = gpuReply(readings).json;
    frame.thermals = thermalsReply(readings, "").json;
    frame.disks = disksReply(readings).json;
    frame.network = networkReply(readings).json;
    frame.battery = batteryReply(readings).json;
    frame.processes = topProcessesReply(request.sort, processes, request.grouped).json;
    return frame;
}

void DashboardFeed::addMachineFacts(DashboardFrame& frame) const {
    // Zeroed, and offered one byte short, so a host name cut to fit still ends in a zero.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0) frame.host = host;
    frame.clock = timeOfDay();
}

void DashboardFeed::fillHistory(DashboardFrame& frame) {
    // A frame shown again adds nothing new to the run's own values.
    const bool repeated = frame.fromService && frame.serviceSlow;
    for (const SparkMetric& metric : kSparkMetrics) {
        const json& area = frame.*metric.area;
        // Type and presence are checked before `[]`, because on a const object that operator must
        // not be used with a missing key.
        if (!repeated && area.is_object() && area.contains(metric.member) &&
            area[metric.member].is_number()) {
            auto& seen = seen_[metric.name];
            seen.push_back(area[metric.member].get<double>());
            if (seen.size() > kSparkLength) seen.erase(seen.begin());
        }
        // The hour from the service when it holds more than this run has seen.
        auto stored = serviceHistory_.find(metric.name);
        // Creates an empty list for a metric not seen yet, so each metric of the table has an
        // entry in `frame.history`.
        const auto& own = seen_[metric.name];
        // With 60 stored and 12 own values the stored ones are shown; at equal length the run's
        // own win.
        frame.history[metric.name] =
            stored != serviceHistory_.end() && stored->second.size() > own.size() ? stored->second : own;
    }
}

// Keeps the order of the reply's `curves`, and skips an entry without a text name or whose
// `builtIn` is not the boolean true.
std::vector<FanPreset> fanPresetsOf(const json& fanStatus) {
    std::vector<FanPreset> presets;
    if (!fanStatus.is_object()) return presets;
    auto helper = fanStatus.find("helper");
    if (helper == fanStatus.end() || !helper->is_object()) return presets;
    if (auto reachable = helper->find("reachable"); reachable == helper->end() || *reachable != true)
        return presets;
    auto curves = fanStatus.find("curves");
    if (curves == fanStatus.end() || !curves->is_array()) return presets;
    for (const json& curve : *curves) {
        if (!curve.is_object()) continue;
        auto builtIn = curve.find("builtIn");
        auto name = curve.find("name");
        if (builtIn != curve.end() && *builtIn == true && name != curve.end() && name->is_string())
            presets.push_back({name->get<std::string>()});
    }
    return presets;
}

Result<std::string> applyFanPreset(ToolAsker& service, const std::string& curve) {
    // An empty name selects the reset tool, which takes no arguments.
    auto reply = curve.empty() ? service.ask(kToolResetFansToAuto, json::object())
                               : service.ask(kToolSetFanCurve, json{{"curve", curve}});
    // Only a time-out gets its own wording, since the command may still take effect; other errors
    // are handed on as they came.
    if (!reply && reply.error().kind == ErrorKind::Timeout)
        return Error{ErrorKind::Timeout, kFanCommandNoAnswer, 0};
    if (!reply) return std::move(reply).error();
    return curve.empty() ? std::string("Fans are automatic again.")
                         : "The \"" + curve + "\" curve drives the fans.";
}

}  // namespace tessary::app
