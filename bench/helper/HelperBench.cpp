// Speed goals of the fan helper:
//   - record calls through SMCConnection in process: at least 1,000,000 a second;
//   - the worst-case CPU temperature search (29 keys, two calls each): under 5 ms through the
//     simulator socket;
//   - one curve tick on two fans, in process, no retry pauses: under 1 ms.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "Services/Collectors/SMCConnection.hpp"
#include "helper/SMCHelperHandler.hpp"
#include "platform/dispatch/ManualTimerScheduler.hpp"
#include "platform/log/Logger.hpp"
#include "platform/smc/SimulatedSMC.hpp"
#include "platform/smc/SimulatorClient.hpp"
#include "platform/smc/SimulatorServer.hpp"

namespace {

using tessary::smc::SimulatedSMC;

// Gives the four bytes of a float lowest byte first, whatever the byte order of the machine, since
// the shifts work on the value and not on memory. For example, 62.5f has the bits 0x427A0000 and
// becomes {0x00, 0x00, 0x7A, 0x42}. The bits are taken with memcpy because reading a float through
// an integer pointer is undefined behaviour.
std::vector<std::uint8_t> floatBytes(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return {static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
            static_cast<std::uint8_t>(bits >> 16), static_cast<std::uint8_t>(bits >> 24)};
}

// Logging is not what is measured: lines are dropped.
class NullSink final : public tessary::log::Sink {
public:
    void write(const tessary::log::Entry&) override {}
};

// Every one of the 29 keys exists and reads 0 °C, so the search reads them all, two calls each.
std::shared_ptr<SimulatedSMC> worstCaseMachine() {
    auto sim = std::make_shared<SimulatedSMC>();
    // With no room in the journal, the timed calls do not add entries to it as the iterations pile
    // up.
    sim->setJournalCapacity(0);
    // The keys come from the shared table and not from a copy here, so this machine follows when
    // that table changes.
    for (const char* key : tessary::kCPUTemperatureKeys) {
        sim->addKey({key, "flt ", tessary::smc::kAttributesReadOnly, floatBytes(0.0f)});
    }
    return sim;
}

// Two "flt " fans and one plausible sensor.
std::shared_ptr<SimulatedSMC> twoFanMachine() {
    auto sim = std::make_shared<SimulatedSMC>();
    sim->setJournalCapacity(0);
    // One row per fan: lowest and highest speed. The actual speed and the target below both start
    // at the lowest.
    const float bounds[2][2] = {{1200, 5000}, {1300, 6400}};
    for (int fan = 0; fan < 2; ++fan) {
        const std::string prefix = "F" + std::to_string(fan);
        sim->addKey({prefix + "Mn", "flt ", tessary::smc::kAttributesReadOnly, floatBytes(bounds[fan][0])});
        sim->addKey({prefix + "Mx", "flt ", tessary::smc::kAttributesReadOnly, floatBytes(bounds[fan][1])});
        sim->addKey({prefix + "Ac", "flt ", tessary::smc::kAttributesReadOnly, floatBytes(bounds[fan][0])});
        sim->addKey({prefix + "Tg", "flt ", tessary::smc::kAttributesReadWrite, floatBytes(bounds[fan][0])});
        sim->addKey({prefix + "md", "ui8 ", tessary::smc::kAttributesReadWrite, {0}});
    }
    // This reading lies between the 60 and 80 degree points of the curve in BM_CurveTick_TwoFans.
    sim->addKey({"Tp01", "flt ", tessary::smc::kAttributesReadOnly, floatBytes(62.5f)});
    return sim;
}

// A transport that answers at once: the cost of SMCConnection alone.
class EchoTransport final : public tessary::smc::SMCTransport {
public:
    std::optional<tessary::smc::ConnectionHandle> open() override { return 1; }
    tessary::smc::ReturnCode call(tessary::smc::ConnectionHandle, std::uint32_t,
                                  const tessary::smc::Record& input, tessary::smc::Record& output) override {
        // The request record comes back as the answer, with no key looked up and no state kept
        // between calls.
        output = input;
        return tessary::smc::kReturnSuccess;
    }
    void close(tessary::smc::ConnectionHandle) override {}
};

// Times one read-key-info call per iteration, on a connection opened once before the loop, so that
// opening it is not counted. The transport decides what is measured: the simulator adds its own
// work, EchoTransport next to none.
void recordCalls(benchmark::State& state, std::shared_ptr<tessary::smc::SMCTransport> transport) {
    tessary::SMCConnection smc(transport);
    const auto connection = smc.getConnection().value();
    tessary::SMCKeyData input;
    input.key = tessary::stringToFourCharCode("Tp01");
    input.command = tessary::kSMCCommandReadKeyInfo;
    for (auto _ : state) benchmark::DoNotOptimize(smc.callSMC(connection, input));
    // kIsRate divides the count by the elapsed time: 3,000,000 iterations in 2 s show as 1,500,000
    // calls/s.
    state.counters["calls/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_RecordCall_SimulatedSMC(benchmark::State& state) { recordCalls(state, worstCaseMachine()); }
BENCHMARK(BM_RecordCall_SimulatedSMC)->UseRealTime();

void BM_RecordCall_EchoTransport(benchmark::State& state) {
    recordCalls(state, std::make_shared<EchoTransport>());
}
BENCHMARK(BM_RecordCall_EchoTransport)->UseRealTime();

void temperatureSearch(benchmark::State& state, std::shared_ptr<tessary::smc::SMCTransport> transport) {
    // Declared before the handler and so destroyed after it, which keeps the handler's last lines
    // out of the output too.
    tessary::log::ScopedSink quiet(std::make_shared<NullSink>());
    auto handler = tessary::SMCHelperHandler::create(transport);
    const auto connection = handler->getConnection();
    if (!connection) {
        state.SkipWithError("SMC unavailable");
        return;
    }
    for (auto _ : state) {
        auto celsius = handler->readCPUTemperature(*connection);
        // A value here means that the search found a key it could accept, so the figure would not
        // stand for the full search.
        if (celsius) state.SkipWithError("a key was plausible: not the worst case");
        benchmark::DoNotOptimize(celsius);
    }
}

void BM_TemperatureSearchWorstCase_InProcess(benchmark::State& state) {
    temperatureSearch(state, worstCaseMachine());
}
BENCHMARK(BM_TemperatureSearchWorstCase_InProcess)->Unit(benchmark::kMicrosecond);

void BM_TemperatureSearchWorstCase_Socket(benchmark::State& state) {
    auto sim = worstCaseMachine();
    // The process id in the name keeps two runs at the same time from using one socket path.
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("tessary-bench-smc-" + std::to_string(::getpid()) + ".sock"))
                                 .string();
    auto created = tessary::smc::SimulatorServer::create(*sim, path, {});
    if (!created.server) {
        state.SkipWithError(created.error.c_str());
        return;
    }
    // Started only once the server is known to exist: returning with a joinable std::thread would
    // end the program.
    std::thread serving([&] { created.server->run(); });
    temperatureSearch(state, std::make_shared<tessary::smc::SimulatorClient>(path));
    // The stop request has to come before the join, which otherwise waits for a run() that nobody
    // has asked to end. Joining here also ends the thread before the server and the simulated
    // machine it uses go out of scope.
    created.server->requestStop();
    serving.join();
}
BENCHMARK(BM_TemperatureSearchWorstCase_Socket)->Unit(benchmark::kMicrosecond);

void BM_CurveTick_TwoFans(benchmark::State& state) {
    tessary::log::ScopedSink quiet(std::make_shared<NullSink>());
    auto sim = twoFanMachine();
    // A scheduler nobody advances: the timer never fires on its own, each tick is called here.
    auto scheduler = std::make_shared<tessary::dispatch::ManualTimerScheduler>();
    auto handler = tessary::SMCHelperHandler::create(sim, tessary::ThreadSleeper::instance(), scheduler);
    const std::string curve =
        R"({"name":"Bench","points":[{"temperatureC":40,"rpmPercent":20},{"temperatureC":60,"rpmPercent":55},{"temperatureC":80,"rpmPercent":100}]})";
    bool applied = false;
    // The flag is a local captured by reference and is read right after the call, so this relies
    // on applyCurve calling back before it returns.
    handler->applyCurve({curve.begin(), curve.end()},
                        [&](bool ok, std::optional<std::string>) { applied = ok; });
    if (!applied) {
        state.SkipWithError("curve rejected");
        return;
    }
    for (auto _ : state) handler->curveTimerFired();
    // Checked once after the loop, outside the timing: ticks that left a fan alone would give too
    // good a figure.
    if (handler->manualFanIds().size() != 2) state.SkipWithError("the tick did not drive both fans");
}
BENCHMARK(BM_CurveTick_TwoFans)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
