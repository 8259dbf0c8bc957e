// Cost of one MachineCollector::sample(): the sampler calls it once a second, so its CPU time
// per call is the service's sampling cost as a fraction of one core (1 ms = 0.1%).

#include <benchmark/benchmark.h>

#include "app/collectors/MachineCollector.hpp"

namespace {

using tessary::SteadyClock;
using tessary::ThreadSleeper;
using tessary::app::MachineCollector;
using tessary::app::SourceRoots;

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

}  // namespace

BENCHMARK_MAIN();
