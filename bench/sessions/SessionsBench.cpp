// A frame log at the cap (kMaxFrameLogFrames, three hours at 1,000 FPS), beside a small one:
//   attach (read the CSV, parse, store in one transaction)   peak added memory < 100 MiB
//   get_performance_session over it                          peak added memory < 100 MiB
// Counters: peak_added_mib (VmHWM after the run minus VmRSS before it, with the peak reset
// first); longest_write_wait_ms (while attaching, another connection writes every few ms, as
// the service does every second: the longest it waited for SQLite's write lock, which must
// stay well under the service's 2 s busy time-out).

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <thread>

#include "app/sessions/FrameLog.hpp"
#include "app/sessions/SessionStore.hpp"
#include "app/sessions/SessionTools.hpp"
#include "tests/support/TempDir.hpp"

namespace tessary::app {
namespace {

constexpr std::int64_t kStart = 1'800'000'000;

std::int64_t statusKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    const std::string prefix = std::string(field) + ":";
    for (std::string line; std::getline(status, line);)
        if (line.rfind(prefix, 0) == 0) return std::stoll(line.substr(prefix.size()));
    return 0;
}

// Resets the peak resident size to the current one, so VmHWM afterwards is this run's peak.
std::int64_t resetPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
    return statusKiB("VmRSS");
}

double peakAddedMiB(std::int64_t baseKiB) {
    return static_cast<double>(statusKiB("VmHWM") - baseKiB) / 1024.0;
}

// One log per size: a MangoHud log of `frames` frames near 1,000 FPS (the three columns that
// matter, the way MangoHud writes them), and a finished session long enough for it.
struct Fixture {
    tessary::testing::TempDir dir;
    std::filesystem::path log = dir.path() / "frames.csv";
    std::filesystem::path database = dir.path() / "state" / "history.sqlite3";
    std::int64_t sessionSeconds = 0;

    explicit Fixture(std::size_t frames) {
        std::filesystem::create_directories(database.parent_path());
        std::FILE* out = std::fopen(log.c_str(), "w");
        std::fputs(
            "os,cpu,gpu\nDebian GNU/Linux 12,AMD Ryzen 5 5600X,AMD Radeon RX 6600\nfps,frametime,elapsed\n",
            out);
        std::uint64_t elapsedNs = 0;
        for (std::size_t i = 0; i < frames; ++i) {
            const std::uint64_t ns = i % 500 == 0 ? 9'000'000 : 800'000 + (i * 7919) % 400'000;
            elapsedNs += ns;
            std::fprintf(out, "%.1f,%.3f,%llu\n", 1e9 / static_cast<double>(ns),
                         static_cast<double>(ns) / 1e6, static_cast<unsigned long long>(elapsedNs));
        }
        std::fclose(out);
        sessionSeconds = static_cast<std::int64_t>(elapsedNs / 1'000'000'000) + 1;
        auto store = SessionStore::open(database).value();
        (void)store->start("Benchmark", std::nullopt, std::nullopt, kStart);
        (void)store->stop(kStart + sessionSeconds);
    }
};

Fixture& fixtureFor(std::size_t frames) {
    static std::map<std::size_t, std::unique_ptr<Fixture>> fixtures;
    auto& fixture = fixtures[frames];
    if (!fixture) fixture = std::make_unique<Fixture>(frames);
    return *fixture;
}

void BM_AttachFrameLog(benchmark::State& state) {
    Fixture& fixture = fixtureFor(static_cast<std::size_t>(state.range(0)));
    auto store = SessionStore::open(fixture.database).value();
    auto service = SessionStore::open(fixture.database).value();
    double peak = 0, longestWaitMs = 0;
    for (auto _ : state) {
        const std::int64_t base = resetPeak();
        auto frames = readMangoHudLog(fixture.log, fixture.sessionSeconds);
        if (!frames) {
            state.SkipWithError(frames.error().message.c_str());
            return;
        }
        std::atomic<bool> attaching{true};
        std::thread writer([&] {
            while (attaching) {
                const auto before = std::chrono::steady_clock::now();
                (void)service->closeRecordingAtLastSample();  // a write, whether or not a session records
                longestWaitMs = std::max(longestWaitMs, std::chrono::duration<double, std::milli>(
                                                            std::chrono::steady_clock::now() - before)
                                                            .count());
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        Status attached = store->attachFrames(1, *frames);
        attaching = false;
        writer.join();
        if (!attached) {
            state.SkipWithError(attached.error().message.c_str());
            return;
        }
        peak = std::max(peak, peakAddedMiB(base));
    }
    state.counters["peak_added_mib"] = peak;
    state.counters["longest_write_wait_ms"] = longestWaitMs;
    state.counters["frames"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_AttachFrameLog)
    ->Arg(65536)
    ->Arg(static_cast<std::int64_t>(kMaxFrameLogFrames))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void BM_AnalyseSession(benchmark::State& state) {
    Fixture& fixture = fixtureFor(static_cast<std::size_t>(state.range(0)));
    auto store = SessionStore::open(fixture.database).value();
    if (store->find(1).value()->frameCount != state.range(0)) {
        auto frames = readMangoHudLog(fixture.log, fixture.sessionSeconds);
        if (!frames || !store->attachFrames(1, *frames)) {
            state.SkipWithError("the log could not be attached");
            return;
        }
    }
    SessionTools tools(*store, [&] { return kStart + fixture.sessionSeconds; });
    double peak = 0;
    for (auto _ : state) {
        const std::int64_t base = resetPeak();
        auto outcome = tools.getSession({{"session_id", 1}});
        if (!outcome.ok()) {
            state.SkipWithError(outcome.error().message.c_str());
            return;
        }
        benchmark::DoNotOptimize(outcome);
        peak = std::max(peak, peakAddedMiB(base));
    }
    state.counters["peak_added_mib"] = peak;
}
BENCHMARK(BM_AnalyseSession)
    ->Arg(65536)
    ->Arg(static_cast<std::int64_t>(kMaxFrameLogFrames))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

}  // namespace
}  // namespace tessary::app

BENCHMARK_MAIN();
