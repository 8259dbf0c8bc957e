// Whatever a client writes on the agent socket: one request line, answered by one reply line.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/tools/AgentTools.hpp"

namespace {

using namespace tessary;
using namespace tessary::app;

// Answers depend only on the arguments, and the clock is fixed, so the same request line meets the
// same readings on every replay.
class FixedContext final : public ToolContext {
public:
    std::optional<MachineReadings> currentReadings() override {
        MachineReadings r;
        r.cpu.totalPercent = 12;
        r.cpu.cores = {{0, 12}};
        r.memory.usedPercent = 40;
        r.disks.volumes = {{"/", "/dev/sda1", "ext4", 100, 50, 50}};
        return r;
    }
    std::vector<RecentSample> recentSamples() override { return {}; }
    std::vector<ProcessReading> topProcesses(ProcessSort, int limit, bool) override {
        // The cast relies on a limit of zero or more: -1 would become the largest size_t and the
        // vector constructor would throw.
        return std::vector<ProcessReading>(static_cast<std::size_t>(limit),
                                           ProcessReading{1, "init", 1, 4096, 1});
    }
    Result<HistorySeries> history(HistoryMetric metric, HistoryRange range) override {
        HistorySeries s;
        s.metric = metric;
        s.range = range;
        return s;
    }
    bool groupProcessesByApp() override { return false; }
    std::int64_t nowUnixSeconds() override { return 1'800'000'000; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Both objects are built on the first input and reused for later ones; context comes first so
    // that it is destroyed after tools.
    static FixedContext context;
    static const AgentTools tools = [] {
        ToolTable table;
        addContextTools(table, context);
        return AgentTools(std::move(table));
    }();
    const std::string line = replyLine(tools.handleRequestLine({reinterpret_cast<const char*>(data), size}));
    if (line.find('\n') != std::string::npos) std::abort();
    // With exceptions turned off, malformed JSON yields a discarded value, which is not an object,
    // so the next check aborts.
    const auto parsed = nlohmann::json::parse(line, nullptr, false);
    if (!parsed.is_object() || !parsed["ok"].is_boolean()) std::abort();
    if (parsed["ok"] == false && !parsed["error"].is_string()) std::abort();
    return 0;
}
