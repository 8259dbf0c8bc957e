// Resident memory of the application's service over 24 hours of accelerated sampling:
//   resident memory after 24 hours          < 16 MiB
//   growth over the last 12 hours           < 1 MiB
// The service runs as it does for real (the sampler on its repeating timer, history, the widget
// snapshot, the agent socket) on a manual scheduler moved a second at a time and a wall clock
// that follows it; agents ask for the CPU, the top processes and 30 days of history every ten
// minutes. --soak-hours=N shortens the day (the smoke test runs one hour).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/server/AgentSocketClient.hpp"
#include "app/service/AppService.hpp"
#include "app/settings/AppSettings.hpp"
#include "platform/dispatch/ManualTimerScheduler.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/unit/app/service/AppTestSupport.hpp"

namespace tessary::app {
namespace {

constexpr std::int64_t kStart = 1'800'000'000;
int soakHours = 24;

// A line of /proc/self/status in MiB ("VmRSS", "RssAnon", "RssFile", "RssShmem").
double statusMiB(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field + ":", 0) == 0)
            return static_cast<double>(std::stoll(line.substr(field.size() + 1))) / 1024.0;
    return 0;
}

double residentMiB() { return statusMiB("VmRSS"); }

void printHour(std::int64_t hour) {
    std::printf("soak: hour %2lld  %6.2f MiB (anonymous %.2f, files %.2f, shared %.2f)\n",
                static_cast<long long>(hour), residentMiB(), statusMiB("RssAnon"), statusMiB("RssFile"),
                statusMiB("RssShmem"));
    std::fflush(stdout);
}

// Readings that move from second to second; each sample sets the wall clock to its own second,
// so the tick that asked for it stamps it with that second whatever the driving thread does next.
class DaySource final : public ReadingsSource {
public:
    explicit DaySource(app::testing::ManualWallClock& wall) : wall_(wall) {}
    MachineReadings sample() override {
        const std::int64_t second = samples_.load();
        wall_.set(kStart + second);
        MachineReadings readings = base_;
        readings.cpu.totalPercent = static_cast<double>((second * 7) % 100);
        readings.memory.usedPercent = 20 + static_cast<double>(second % 600) / 20;
        samples_.store(second + 1);
        return readings;
    }
    std::vector<ProcessReading> topProcesses(ProcessSort, int limit, bool) override {
        std::vector<ProcessReading> out(static_cast<std::size_t>(std::min(limit, 10)));
        for (std::size_t i = 0; i < out.size(); ++i) {
            out[i].pid = static_cast<int>(100 + i);
            out[i].name = "process-" + std::to_string(i);
            out[i].cpuPercent = static_cast<double>(i);
        }
        return out;
    }
    void setPublicIPURL(const std::string&) override {}
    std::int64_t samples() const { return samples_.load(); }

private:
    app::testing::ManualWallClock& wall_;
    MachineReadings base_ = app::testing::laptopReadings();
    std::atomic<std::int64_t> samples_{0};
};

void BM_ServiceDayOnAFakeClock(benchmark::State& state) {
    for (auto _ : state) {
        const double beforeService = residentMiB();
        tessary::testing::TempDir dir;
        tessary::testing::ScopedEnv config{"XDG_CONFIG_HOME", (dir.path() / "config").c_str()};
        app::testing::ManualWallClock wall{kStart};
        DaySource source(wall);
        foundation::UserDefaults defaults{kAppDefaultsDomain};
        if (!writeAppSetting(defaults, kAllowAgentsKey, "true")) return state.SkipWithError("settings");
        dispatch::ManualTimerScheduler scheduler;
        AppService::Options options;
        options.paths.historyFile = dir.path() / "state" / "history.sqlite3";
        options.paths.lockFile = dir.path() / "state" / "Tessary.lock";
        options.paths.socketPath = dir.path() / "share" / "Tessary" / "mcp.sock";
        options.paths.snapshotFolder = dir.path() / "share";
        options.fanHelper = std::make_shared<app::testing::AbsentFanHelper>();
        options.fanSource = std::make_shared<app::testing::NoFanSource>();
        AppService service(options, source, wall, scheduler, defaults);
        if (!service.start()) return state.SkipWithError("the service did not start");

        const double atStart = residentMiB();
        std::vector<double> hourly{atStart};
        printHour(0);
        const std::int64_t seconds = static_cast<std::int64_t>(soakHours) * 3600;
        int failedAsks = 0;
        for (std::int64_t second = 1; second <= seconds; ++second) {
            // The first reading was start's; each second's tick then samples once. The next
            // second waits for this one's tick to begin, so none is merged into another.
            scheduler.advance(std::chrono::seconds(1));
            while (source.samples() < second + 1) std::this_thread::yield();
            if (second % 600 == 0) {
                for (auto [tool, arguments] :
                     {std::pair{"get_cpu", nlohmann::json::object()},
                      std::pair{"get_top_processes", nlohmann::json{{"limit", 5}}},
                      std::pair{"get_history", nlohmann::json{{"metric", "cpu"}, {"range", "30d"}}}}) {
                    auto reply = requestOverAgentSocket(options.paths.socketPath, tool, arguments);
                    if (!reply || reply->find("\"ok\":true") == std::string::npos) ++failedAsks;
                }
            }
            if (second % 3600 == 0) {
                hourly.push_back(residentMiB());
                printHour(second / 3600);
            }
        }
        service.stop();
        const double end = hourly.back();
        const double half = hourly[static_cast<std::size_t>(soakHours / 2)];
        state.counters["hours"] = soakHours;
        state.counters["rssBeforeServiceMiB"] = beforeService;
        state.counters["rssStartMiB"] = atStart;
        state.counters["rssEndMiB"] = end;
        state.counters["growthLastHalfMiB"] = end - half;
        state.counters["failedAsks"] = failedAsks;
        std::printf(
            "soak: %d hours, %.2f MiB at the end (goal < 16), %+.2f MiB over the last %d hours (goal < 1)\n",
            soakHours, end, end - half, soakHours - soakHours / 2);
    }
}
BENCHMARK(BM_ServiceDayOnAFakeClock)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace tessary::app

int main(int argc, char** argv) {
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument.rfind("--soak-hours=", 0) == 0)
            tessary::app::soakHours = std::max(1, std::atoi(argument.c_str() + 13));
        else
            rest.push_back(argv[i]);
    }
    int count = static_cast<int>(rest.size());
    benchmark::Initialize(&count, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
