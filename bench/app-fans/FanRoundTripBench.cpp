// A fan tool's round trip, measured whole and hop by hop in one run:
//   - whole: set_fan_speed through a running tessary-mcp (the bundle's), the application, the
//     helper and the SMC write in tessary-smc-sim;
//   - hops alone: the bridge and agent socket (get_cpu, which answers from memory), the
//     application's SMC fan reading, and the helper's setFanSpeed called directly (this
//     program being that helper's authorised client).
//   - beside them, the helper's setFanSpeed on a new connection per call, what each operation
//     cost while the application connected afresh every time (the helper checks its peer on
//     every new connection).
// The ratio whole / sum of hops says what the joints cost (goal: at most 1.5).
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "Services/SMCHelperWire.hpp"
#include "app/fans/FanSource.hpp"
#include "platform/smc/SimulatorClient.hpp"
#include "tests/integration/mcp/ChildProcess.hpp"
#include "tests/support/TempDir.hpp"

namespace {

using namespace tessary;
namespace fs = std::filesystem;
using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;
using Clock = std::chrono::steady_clock;

// The paths below are built from this one, so it has to stay first: globals in one file are
// initialised in the order they are written.
const fs::path kBuild = TESSARY_BUILD_DIR;
const fs::path kTessary = kBuild / "Tessary.app" / "Contents" / "MacOS" / "Tessary";
const fs::path kBridge = kBuild / "Tessary.app" / "Contents" / "MacOS" / "tessary-mcp";
const fs::path kSimulator = kBuild / "bin" / "tessary-smc-sim";
const fs::path kHelper = kBuild / "bin" / "com.orvane.Tessary.SMCHelper";

// Polls up to 3000 times, 10 ms apart, so it gives up after about 30 seconds. The last check
// decides the result, which says only that the path exists.
bool waitFor(const fs::path& path) {
    for (int i = 0; i < 3000 && !fs::exists(path); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return fs::exists(path);
}

// Takes write permission from group and others and leaves the owner and the other bits alone: 0775
// becomes 0755. A file that cannot be examined is left as it is.
void rootOnly(const fs::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) == 0)
        ::chmod(file.c_str(), info.st_mode & ~static_cast<mode_t>(S_IWGRP | S_IWOTH));
}

// Owns the whole chain of processes and the temporary directory holding their sockets and state.
// `dir` is declared first so that it is destroyed last, after the destructor has stopped the
// processes that use it.
struct Road {
    testing::TempDir dir;
    std::unique_ptr<testing::ChildProcess> simulator, helper, directHelper, service, bridge;
    int id = 0;
    fs::path sim() const { return dir.path() / "sim.sock"; }

    // Starts the chain from the far end, simulator first and bridge last, waiting for each socket
    // before starting what depends on it. On false, the processes already started stay in their
    // members for the destructor to stop.
    bool start() {
        rootOnly(kTessary);
        // The resolved path of this very executable, which the second helper is given as its
        // client.
        const fs::path self = fs::read_symlink("/proc/self/exe");
        rootOnly(self);
        simulator = std::make_unique<testing::ChildProcess>(
            kSimulator.string(), Env{},
            std::vector<std::string>{"serve", "--profile", "apple-silicon", "--socket", sim().string()});
        if (!waitFor(sim())) return false;
        // Log lines go to /dev/null: thousands of calls would fill a pipe nobody reads.
        auto helperFor = [&](const fs::path& client, const fs::path& socket) {
            // The shell is there only for the redirection. `exec` replaces it with the program
            // passed as $0, so the child's pid is the helper's own and the destructor's SIGTERM
            // reaches it. The state directory is named after the socket, so the two helpers do not
            // share one.
            return std::make_unique<testing::ChildProcess>(
                "/bin/sh",
                Env{{"TESSARY_HELPER_SOCKET", socket.string()},
                    {"TESSARY_SMC_SIM_SOCKET", sim().string()},
                    {"TESSARY_HELPER_CLIENT", client.string()},
                    {"TESSARY_HELPER_STATE_DIR", socket.string() + ".state"}},
                std::vector<std::string>{"-c", "exec \"$0\" 2>/dev/null", kHelper.string()});
        };
        // Each helper is given one client, so there are two: one for the application and one for
        // this program. Both work on the same simulator.
        helper = helperFor(kTessary, dir.path() / "helper.sock");
        directHelper = helperFor(self, dir.path() / "direct.sock");
        if (!waitFor(dir.path() / "helper.sock") || !waitFor(dir.path() / "direct.sock")) return false;
        // Shared by the application and the bridge. The home and XDG directories lie in the
        // temporary directory, which is why the agent socket is awaited under "share" below.
        const Env env = {{"HOME", dir.path().string()},
                         {"XDG_STATE_HOME", (dir.path() / "state").string()},
                         {"XDG_DATA_HOME", (dir.path() / "share").string()},
                         {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                         {"TESSARY_SOCKET_PATH", std::nullopt},
                         {"TESSARY_BUNDLE_ID", std::nullopt},
                         {"TESSARY_HELPER_SOCKET", (dir.path() / "helper.sock").string()},
                         {"TESSARY_SMC_SIM_SOCKET", sim().string()}};
        service = std::make_unique<testing::ChildProcess>(
            "/bin/sh", env, std::vector<std::string>{"-c", "exec \"$0\" 2>/dev/null", kTessary.string()});
        if (!waitFor(dir.path() / "share" / "Tessary" / "mcp.sock")) return false;
        bridge = std::make_unique<testing::ChildProcess>(kBridge.string(), env);
        // The reply to this request has to be read here, or the first call() would take it for its
        // own. It uses id 0; calls count from 1.
        return bridge->write(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})"
                             "\n") &&
               bridge->readLine().has_value();
    }

    // Sends one request and blocks for one line. The reply's id is not compared, so each write
    // must be matched by exactly one read. A closed pipe, a missing line or a tool error gives
    // false.
    bool call(const std::string& tool, const nlohmann::json& arguments) {
        nlohmann::json request = {{"jsonrpc", "2.0"},
                                  {"id", ++id},
                                  {"method", "tools/call"},
                                  {"params", {{"name", tool}, {"arguments", arguments}}}};
        if (!bridge->write(request.dump() + "\n")) return false;
        auto line = bridge->readLine();
        return line && line->find("\"isError\":false") != std::string::npos;
    }

    ~Road() {
        // Stops the processes in the reverse of their starting order, waiting for each before the
        // next, so none outlives what it depends on. Pointers are null where start() gave up
        // early.
        for (auto* child : {&bridge, &service, &directHelper, &helper, &simulator}) {
            if (*child) {
                if (child == &bridge) (*child)->closeInput();
                ::kill((*child)->pid(), SIGTERM);
                (*child)->wait();
            }
        }
    }
};

// Set by main before the benchmarks run; they are plain registered functions and reach the running
// chain through it.
Road* road = nullptr;
// Mean time per call, left by each benchmark for main's closing lines. The library may run a
// function several times while it settles the iteration count, and the last run's value stays.
// Zero means that benchmark did not finish a run.
double wholeNanos = 0, bridgeNanos = 0, readNanos = 0, helperNanos = 0, freshNanos = 0;

double nanosPer(Clock::duration elapsed, benchmark::IterationCount n) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) /
           static_cast<double>(n);
}

void BM_SetFanSpeedThroughTheBridge(benchmark::State& state) {
    std::int64_t rpm = 2000;
    auto start = Clock::now();
    for (auto _ : state) {
        // Alternates 2100 and 2000, so no two calls in a row ask for the same speed.
        rpm = rpm == 2000 ? 2100 : 2000;
        if (!road->call("set_fan_speed", {{"rpm", rpm}, {"fan_id", 0}}))
            state.SkipWithError("set_fan_speed failed");
    }
    wholeNanos = nanosPer(Clock::now() - start, state.iterations());
}

// Uses the same call() and the same bridge process as the whole trip, so the JSON and pipe costs
// are included in this hop.
void BM_BridgeAndAgentSocketAlone(benchmark::State& state) {
    auto start = Clock::now();
    for (auto _ : state)
        if (!road->call("get_cpu", nlohmann::json::object())) state.SkipWithError("get_cpu failed");
    bridgeNanos = nanosPer(Clock::now() - start, state.iterations());
}

void BM_ApplicationFanReadingAlone(benchmark::State& state) {
    // Built before the clock starts, so only the readings are timed.
    app::MachineFanSource source(std::make_shared<smc::SimulatorClient>(road->sim().string()), {});
    auto start = Clock::now();
    for (auto _ : state) benchmark::DoNotOptimize(source.readFans());
    readNanos = nanosPer(Clock::now() - start, state.iterations());
}

void BM_HelperSetFanSpeedAlone(benchmark::State& state) {
    // Goes to the helper that was given this program as its client. The connection is made before
    // the clock starts and kept for all iterations, so only the requests are measured.
    auto connected = helperwire::SMCHelperClient::connect((road->dir.path() / "direct.sock").string());
    if (!connected) {
        state.SkipWithError("cannot reach the helper");
        return;
    }
    auto& client = connected.value();
    std::int64_t rpm = 2000;
    auto start = Clock::now();
    for (auto _ : state) {
        rpm = rpm == 2000 ? 2100 : 2000;
        benchmark::DoNotOptimize(client.call(helperwire::Request::setFanSpeed(1, rpm, 1300, 6400)));
    }
    helperNanos = nanosPer(Clock::now() - start, state.iterations());
}

void BM_HelperSetFanSpeedOnANewConnection(benchmark::State& state) {
    const std::string socket = (road->dir.path() / "direct.sock").string();
    std::int64_t rpm = 2000;
    auto start = Clock::now();
    for (auto _ : state) {
        rpm = rpm == 2000 ? 2100 : 2000;
        // Connecting inside the timed loop is the point here: each iteration pays for a new
        // connection, the request and the close when `connected` goes out of scope.
        auto connected = helperwire::SMCHelperClient::connect(socket);
        if (!connected) return state.SkipWithError("cannot reach the helper");
        benchmark::DoNotOptimize(connected->call(helperwire::Request::setFanSpeed(1, rpm, 1300, 6400)));
    }
    freshNanos = nanosPer(Clock::now() - start, state.iterations());
}

// Real time is used because most of the work happens in other processes, which this process's CPU
// time would leave out.
BENCHMARK(BM_SetFanSpeedThroughTheBridge)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_BridgeAndAgentSocketAlone)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_ApplicationFanReadingAlone)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_HelperSetFanSpeedAlone)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_HelperSetFanSpeedOnANewConnection)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (::geteuid() != 0) {
        std::fprintf(stderr, "bench_app_fans: needs root (the helper serves only a root-owned client)\n");
        return 1;
    }
    ::signal(SIGPIPE, SIG_IGN);
    // Local to main, so its destructor stops the processes on both returns below, including after
    // a start that failed halfway.
    Road whole;
    if (!whole.start()) {
        std::fprintf(stderr, "bench_app_fans: the simulator, helpers, application or bridge did not start\n");
        return 1;
    }
    road = &whole;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The new-connection figure stays out of the sum, being another way to make the helper hop.
    // With hops of 200, 100 and 100 us and a whole trip of 600 us, the ratio is 600 / 400 = 1.50.
    const double sum = bridgeNanos + readNanos + helperNanos;
    if (wholeNanos > 0 && sum > 0)
        std::printf(
            "set_fan_speed whole road %.0f us; hops alone %.0f + %.0f + %.0f = %.0f us; ratio %.2f (goal <= "
            "1.5)\n",
            wholeNanos / 1000, bridgeNanos / 1000, readNanos / 1000, helperNanos / 1000, sum / 1000,
            wholeNanos / sum);
    if (freshNanos > 0 && helperNanos > 0)
        std::printf(
            "the helper's setFanSpeed on a kept connection %.0f us, on a new connection per call %.0f us\n",
            helperNanos / 1000, freshNanos / 1000);
    return 0;
}
