// Figures of the application's service, each beside its target:
//   snapshot write                         < 1 ms
//   get_history 30d through the socket     <= 10 ms (read through the hour rollups, beside the
//                                          same answer read from every minute and a bare
//                                          socket round trip)
//   resident memory after an hour          < 16 MiB (in-process, over a fake source)

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>

#include "app/database/SqliteDatabase.hpp"
#include "app/server/AgentSocketClient.hpp"
#include "app/server/AgentSocketServer.hpp"
#include "app/service/Sampler.hpp"
#include "app/snapshot/WidgetSnapshotWriter.hpp"
#include "app/tools/AgentTools.hpp"
#include "platform/dispatch/ManualTimerScheduler.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/unit/app/service/AppTestSupport.hpp"

namespace tessary::app {
namespace {

constexpr std::int64_t kNow = 1'800'000'000;

std::int64_t residentKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
    return 0;
}

void BM_SnapshotWrite(benchmark::State& state) {
    tessary::testing::TempDir dir;
    WidgetSnapshotWriter writer(dir.path());
    MachineReadings now = app::testing::laptopReadings();
    now.takenAtUnixSeconds = kNow;
    std::vector<RecentSample> recent(180);
    for (std::size_t i = 0; i < recent.size(); ++i) {
        recent[i].t = kNow - 5 * static_cast<std::int64_t>(i);
        for (auto& v : recent[i].values) v = static_cast<double>(i % 50);
    }
    for (auto _ : state) {
        auto written = writer.write(makeWidgetSnapshot(now, recent));
        if (!written) state.SkipWithError(written.error().message.c_str());
    }
}
BENCHMARK(BM_SnapshotWrite)->Unit(benchmark::kMicrosecond);

// 30 days of minute rollups and a day of 5-second samples for all 13 metrics, written directly
// into a file of the first schema version (no hour rollups); the store's migration adds the
// hours when it opens the file, as it does for a file an earlier version wrote.
void fillHistory(const std::filesystem::path& file) {
    { auto store = HistoryStore::open(file, kNow); }  // schema
    auto db = SqliteDatabase::open(file);
    (void)db->execute("DROP TABLE hours; PRAGMA user_version = 1");
    (void)db->execute("BEGIN");
    auto minute =
        db->prepare("INSERT INTO minutes(metric, t, vmin, vmax, vsum, n) VALUES(?1, ?2, ?3, ?4, ?5, 12)");
    auto sample = db->prepare("INSERT INTO samples(metric, t, v) VALUES(?1, ?2, ?3)");
    for (std::int64_t metric = 0; metric < 13; ++metric) {
        for (std::int64_t t = kNow - 30 * 86400 + 60; t <= kNow; t += 60) {
            const double v = static_cast<double>((t / 60) % 100);
            minute->reset();
            minute->bind(1, metric).bind(2, t - t % 60).bind(3, v).bind(4, v + 1).bind(5, 12 * v);
            (void)minute->run();
        }
        for (std::int64_t t = kNow - 86400 + 5; t <= kNow; t += 5) {
            sample->reset();
            sample->bind(1, metric).bind(2, t).bind(3, static_cast<double>(t % 100));
            (void)sample->run();
        }
    }
    (void)db->execute("COMMIT");
}

class HistoryContext final : public ToolContext {
public:
    explicit HistoryContext(HistoryStore& store) : store_(store) {}
    std::optional<MachineReadings> currentReadings() override { return app::testing::laptopReadings(); }
    std::vector<RecentSample> recentSamples() override { return {}; }
    std::vector<ProcessReading> topProcesses(ProcessSort, int, bool) override { return {}; }
    Result<HistorySeries> history(HistoryMetric metric, HistoryRange range) override {
        return everyMinute ? store_.queryEveryMinute(metric, range, kNow) : store_.query(metric, range, kNow);
    }
    bool groupProcessesByApp() override { return false; }
    std::int64_t nowUnixSeconds() override { return kNow; }

    bool everyMinute = false;

private:
    HistoryStore& store_;
};

// Arguments: the range (0 = 30d, 1 = 7d, 2 = 24h) and the read (0 = through the hour rollups,
// as the service answers; 1 = every minute row, the anchor).
void BM_GetHistoryThroughSocket(benchmark::State& state) {
    tessary::testing::TempDir dir;
    fillHistory(dir.path() / "history.sqlite3");
    const auto openStarted = std::chrono::steady_clock::now();
    auto store = HistoryStore::open(dir.path() / "history.sqlite3", kNow);
    state.counters["migrateMs"] =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - openStarted).count();
    HistoryContext context(*store);
    context.everyMinute = state.range(1) == 1;
    ToolTable table;
    addContextTools(table, context);
    const AgentTools tools(std::move(table));
    AgentSocketServer::Options options;
    options.socketPath = dir.path() / "s" / "mcp.sock";
    AgentSocketServer server(options,
                             [&](std::string_view line) { return replyLine(tools.handleRequestLine(line)); });
    if (!server.start()) return state.SkipWithError("no socket");
    const char* range = state.range(0) == 0 ? "30d" : state.range(0) == 1 ? "7d" : "24h";
    for (auto _ : state) {
        auto reply =
            requestOverAgentSocket(options.socketPath, "get_history", {{"metric", "cpu"}, {"range", range}});
        if (!reply || reply->find("\"ok\":true") == std::string::npos) return state.SkipWithError("no reply");
    }
    state.SetLabel(std::string(range) + (context.everyMinute ? " every minute (anchor)" : " hour rollups"));
}
BENCHMARK(BM_GetHistoryThroughSocket)
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({2, 0})
    ->Unit(benchmark::kMillisecond);

// The baseline: the same connection and line exchange with a reply that costs nothing.
void BM_BareSocketRoundTrip(benchmark::State& state) {
    tessary::testing::TempDir dir;
    AgentSocketServer::Options options;
    options.socketPath = dir.path() / "s" / "mcp.sock";
    AgentSocketServer server(options,
                             [](std::string_view) { return std::string(R"({"ok":true,"text":""})"); });
    if (!server.start()) return state.SkipWithError("no socket");
    for (auto _ : state)
        benchmark::DoNotOptimize(requestOverAgentSocket(options.socketPath, "x", nlohmann::json::object()));
}
BENCHMARK(BM_BareSocketRoundTrip)->Unit(benchmark::kMillisecond);

// One second of the sampler's own work (the collectors' sample() is in bench_collectors):
// every fifth second records history and writes the snapshot.
void BM_SamplerSecond(benchmark::State& state) {
    tessary::testing::TempDir dir;
    app::testing::FakeReadingsSource source;
    app::testing::ManualWallClock wall(kNow);
    auto store = HistoryStore::open(dir.path() / "history.sqlite3", kNow);
    WidgetSnapshotWriter writer(dir.path());
    dispatch::ManualTimerScheduler scheduler;
    Sampler sampler(source, store.get(), wall, scheduler,
                    [&](const MachineReadings& now, const std::vector<RecentSample>& recent) {
                        (void)writer.write(makeWidgetSnapshot(now, recent));
                    });
    for (auto _ : state) {
        sampler.tick();
        wall.advance(1);
    }
}
BENCHMARK(BM_SamplerSecond)->Unit(benchmark::kMicrosecond);

// An hour of samples (3,600 ticks, 720 history samples) and the resident memory afterwards.
void BM_ResidentAfterAnHour(benchmark::State& state) {
    for (auto _ : state) {
        tessary::testing::TempDir dir;
        app::testing::FakeReadingsSource source;
        app::testing::ManualWallClock wall(kNow);
        auto store = HistoryStore::open(dir.path() / "history.sqlite3", kNow);
        WidgetSnapshotWriter writer(dir.path());
        dispatch::ManualTimerScheduler scheduler;
        Sampler sampler(source, store.get(), wall, scheduler,
                        [&](const MachineReadings& now, const std::vector<RecentSample>& recent) {
                            (void)writer.write(makeWidgetSnapshot(now, recent));
                        });
        for (int second = 0; second < 3600; ++second) {
            sampler.tick();
            wall.advance(1);
        }
        state.counters["rssMiB"] = static_cast<double>(residentKiB()) / 1024.0;
    }
}
BENCHMARK(BM_ResidentAfterAnHour)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessary::app

BENCHMARK_MAIN();
