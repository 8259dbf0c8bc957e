// The helper's service front, measured against what the machine gives for free:
//   - one getVersion round trip through the helper's socket, beside a bare Unix-socket echo
//     round trip of the same size (goal: within 2x);
//   - the helper's resident memory idle and under 8 concurrent clients (goal: under 8 MiB);
//   - the peer check alone, on the walk it keeps and walking the path afresh every time.
// Each round trip runs 5 times, interleaved at random with the other, and the ratio is taken
// between the medians, so a burst of load on a shared machine does not land on one side only.
// The bench program itself is the helper's authorised client, so it must be owned by root and
// not writable by group or others (it makes itself so).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/xpc/ClientRequirement.hpp"
#include "tests/integration/helper/HelperProcesses.hpp"

namespace {

using namespace tessary;

testing::HelperProcesses* processes = nullptr;

// Keeps the median real time per round trip of each side (or the one run's, with a single
// repetition), for the ratio at the end, and prints as usual.
class FigureReporter : public benchmark::ConsoleReporter {
public:
    FigureReporter() : ConsoleReporter(OO_Tabular) {}

    double echoNanos = 0;
    double helperNanos = 0;

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (!median && run.run_type == Run::RT_Aggregate) continue;
            const std::string name = run.run_name.function_name;
            double* figure = name == "BM_BareSocketEchoRoundTrip"     ? &echoNanos
                             : name == "BM_HelperGetVersionRoundTrip" ? &helperNanos
                                                                      : nullptr;
            if (figure == nullptr) continue;
            if (median) {
                *figure = run.GetAdjustedRealTime();
                medians_.push_back(figure);
            } else if (std::find(medians_.begin(), medians_.end(), figure) == medians_.end()) {
                *figure = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

private:
    std::vector<double*> medians_;
};

// A request as the helper gets it: a 4-byte header and a 1-byte getVersion body; the echo,
// like the helper a process of its own, answers the same five bytes.
void BM_BareSocketEchoRoundTrip(benchmark::State& state) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    UniqueFd client(fds[0]);
    UniqueFd server(fds[1]);
    pid_t echo = ::fork();
    if (echo == 0) {
        // Only system calls from here: the parent has threads.
        ::close(fds[0]);
        char buffer[64];
        for (;;) {
            ssize_t n = ::recv(fds[1], buffer, sizeof buffer, 0);
            if (n <= 0 || ::send(fds[1], buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) ::_exit(0);
        }
    }
    server.reset();
    const char request[5] = {0, 0, 0, 1, 6};
    char reply[5];
    for (auto _ : state) {
        ::send(client.get(), request, sizeof request, MSG_NOSIGNAL);
        std::size_t got = 0;
        while (got < sizeof reply) {
            ssize_t n = ::recv(client.get(), reply + got, sizeof reply - got, 0);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
    }
    client.reset();
    ::waitpid(echo, nullptr, 0);
}
BENCHMARK(BM_BareSocketEchoRoundTrip)->UseRealTime();

void BM_HelperGetVersionRoundTrip(benchmark::State& state) {
    auto client = testing::connectTo(processes->helperSocket());
    const auto request = helperwire::Request::getVersion();
    for (auto _ : state) {
        auto reply = client.call(request);
        benchmark::DoNotOptimize(reply);
    }
}
BENCHMARK(BM_HelperGetVersionRoundTrip)->UseRealTime();

// The check the helper makes for every request, with this program as the authorised client
// and itself as the peer: on the kept walk (1), or as a first check each time (0), which walks
// the path and places its watches.
void BM_PeerCheck(benchmark::State& state) {
    const bool keepsWalk = state.range(0) != 0;
    auto [a, b] = [] {
        int fds[2] = {-1, -1};
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
        return std::pair<UniqueFd, UniqueFd>(fds[0], fds[1]);
    }();
    auto peer = xpc::PeerCredentials::ofSocket(a.get());
    const std::string self = testing::ownExecutable();
    xpc::ClientRequirement kept(self);
    if (!peer || !kept.check(*peer).accepted) {
        state.SkipWithError("this program is not accepted as its own client");
        return;
    }
    for (auto _ : state) {
        bool accepted =
            keepsWalk ? kept.check(*peer).accepted : xpc::ClientRequirement(self).check(*peer).accepted;
        benchmark::DoNotOptimize(accepted);
    }
    state.SetLabel(keepsWalk ? "kept walk" : "full walk");
}
BENCHMARK(BM_PeerCheck)->Arg(1)->Arg(0);

// VmRSS and VmHWM of `pid` in KiB.
std::pair<long, long> residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    long rss = -1, hwm = -1;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) rss = std::stol(line.substr(6));
        if (line.rfind("VmHWM:", 0) == 0) hwm = std::stol(line.substr(6));
    }
    return {rss, hwm};
}

// 8 clients, each on its own connection, driving fans and asking the version for ~2 s.
long rssUnderLoad(pid_t pid) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c) {
        clients.emplace_back([&, c] {
            auto client = testing::connectTo(processes->helperSocket());
            while (!stop.load()) {
                (void)client.call(helperwire::Request::setFanSpeed(c % 2, 2000 + c * 100, 1200, 6000));
                (void)client.call(helperwire::Request::getVersion());
                (void)client.call(helperwire::Request::resetFan(c % 2));
            }
        });
    }
    long peak = 0;
    for (int sample = 0; sample < 20; ++sample) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        peak = std::max(peak, residentKiB(pid).first);
    }
    stop = true;
    for (auto& t : clients) t.join();
    return peak;
}

}  // namespace

int main(int argc, char** argv) {
    testing::makeRootOnly(testing::ownExecutable());
    testing::HelperProcesses helper(testing::ownExecutable());
    if (!helper.up()) {
        std::fprintf(stderr, "the helper did not start: %s\n", helper.helper().err().c_str());
        return 1;
    }
    processes = &helper;
    pid_t pid = helper.helper().pid();

    // Unless told otherwise: five runs of each, interleaved (see the top of this file).
    std::vector<char*> args(argv, argv + argc);
    std::string repetitions = "--benchmark_repetitions=5";
    std::string interleaved = "--benchmark_enable_random_interleaving=true";
    const bool told = std::any_of(args.begin(), args.end(), [](const char* arg) {
        return std::string(arg).rfind("--benchmark_repetitions", 0) == 0;
    });
    if (!told) {
        args.push_back(repetitions.data());
        args.push_back(interleaved.data());
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    FigureReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    auto [idleRss, idleHwm] = residentKiB(pid);
    long loadRss = rssUnderLoad(pid);
    auto [afterRss, afterHwm] = residentKiB(pid);

    std::printf("\n%-44s %12s %12s\n", "figure", "measured", "target");
    const double echo = reporter.echoNanos;
    const double helperTrip = reporter.helperNanos;
    if (echo > 0 && helperTrip > 0) {
        std::printf("%-44s %10.1f us %12s\n", "bare socket echo round trip (median)", echo / 1000, "-");
        std::printf("%-44s %10.1f us %12s\n", "helper getVersion round trip (median)", helperTrip / 1000,
                    "-");
        std::printf("%-44s %11.2fx %12s\n", "helper / bare echo", helperTrip / echo, "<= 2.00x");
    }
    std::printf("%-44s %8.2f MiB %12s\n", "helper VmRSS idle (after one client)", idleRss / 1024.0,
                "< 8 MiB");
    std::printf("%-44s %8.2f MiB %12s\n", "helper VmRSS peak, 8 concurrent clients", loadRss / 1024.0,
                "< 8 MiB");
    std::printf("%-44s %8.2f MiB %12s\n", "helper VmHWM after the load", std::max(afterHwm, idleHwm) / 1024.0,
                "< 8 MiB");
    std::printf("%-44s %8.2f MiB %12s\n", "helper VmRSS after the load", afterRss / 1024.0, "-");
    return 0;
}
