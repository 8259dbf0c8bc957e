// What the service pays for its readings. sample() runs once a second, so its CPU time per call
// is the sampling cost as a fraction of one core (1 ms = 0.1%). On the generated workstation
// tree it runs beside its floor: the same changing files pread once each through descriptors
// kept open, the least any sampler of them could pay. Eight get_top_processes requests at once
// run on this machine's /proc with the real one-second interval: the slowest answer is the
// figure (one measurement serves them all).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "app/collectors/MachineCollector.hpp"
#include "bench/collectors/WorkstationTree.hpp"
#include "platform/base/UniqueFd.hpp"

namespace {

using tessary::Clock;
using tessary::SteadyClock;
using tessary::ThreadSleeper;
using tessary::UniqueFd;
using tessary::app::MachineCollector;
using tessary::app::ProcessSort;
using tessary::app::SourceRoots;
using tessary::bench::WorkstationTree;

/// A second passes between two samples, as it does for the sampler, without waiting for it;
/// the layout is found again every tenth sample as it is in a real run.
class SecondsClock final : public Clock {
public:
    TimePoint now() const override { return TimePoint(std::chrono::seconds(seconds_.load())); }
    void tick() { seconds_.fetch_add(1); }

private:
    std::atomic<long long> seconds_{1000};
};

void sampleThisMachine(benchmark::State& state) {
    MachineCollector machine(SourceRoots{}, SteadyClock::instance(), ThreadSleeper::instance(), {"", true});
    machine.sample();
    for (auto _ : state) benchmark::DoNotOptimize(machine.sample());
}
BENCHMARK(sampleThisMachine)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

void sampleFixtureLaptop(benchmark::State& state) {
    std::string fixtures = std::string(TESSARY_SOURCE_DIR) + "/tests/fixtures/";
    SourceRoots roots{fixtures + "procfs-laptop", fixtures + "sysfs-laptop"};
    MachineCollector machine(roots, SteadyClock::instance(), ThreadSleeper::instance(), {"", false});
    for (auto _ : state) benchmark::DoNotOptimize(machine.sample());
}
BENCHMARK(sampleFixtureLaptop)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

void sampleWorkstation(benchmark::State& state) {
    WorkstationTree tree;
    SecondsClock clock;
    MachineCollector machine(tree.roots(), clock, ThreadSleeper::instance(), {"", false});
    machine.sample();
    for (auto _ : state) {
        clock.tick();
        benchmark::DoNotOptimize(machine.sample());
    }
    state.counters["files"] = static_cast<double>(tree.changingFiles().size());
}
BENCHMARK(sampleWorkstation)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

void floorWorkstation(benchmark::State& state) {
    WorkstationTree tree;
    std::vector<UniqueFd> kept;
    for (const auto& path : tree.changingFiles())
        kept.emplace_back(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    char buffer[16384];
    for (auto _ : state) {
        for (const auto& fd : kept) benchmark::DoNotOptimize(::pread(fd.get(), buffer, sizeof buffer, 0));
    }
    state.counters["files"] = static_cast<double>(kept.size());
}
BENCHMARK(floorWorkstation)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

// Eight agents ask at once; each answer's wait from the common start, the slowest reported.
void eightTopProcessRequests(benchmark::State& state) {
    constexpr int kRequests = 8;
    MachineCollector machine(SourceRoots{}, SteadyClock::instance(), ThreadSleeper::instance(), {"", false});
    double slowest = 0;
    for (auto _ : state) {
        std::vector<double> waited(kRequests, 0);
        std::vector<std::thread> agents;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kRequests; ++i)
            agents.emplace_back([&, i] {
                benchmark::DoNotOptimize(machine.topProcesses(ProcessSort::Cpu, 10, i % 2 == 0));
                waited[static_cast<std::size_t>(i)] =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            });
        for (auto& agent : agents) agent.join();
        slowest = std::max(slowest, *std::max_element(waited.begin(), waited.end()));
    }
    state.counters["slowest_s"] = slowest;
}
BENCHMARK(eightTopProcessRequests)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
