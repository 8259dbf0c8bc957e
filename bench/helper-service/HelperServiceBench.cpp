// The helper's service front, measured against what the machine gives for free:
//   - one getVersion round trip through the helper's socket, beside a bare Unix-socket echo
//     round trip of the same size (goal: within 2x);
//   - the helper's resident memory idle and under 8 concurrent clients (goal: under 8 MiB).
// The bench program itself is the helper's authorised client, so it must be owned by root and
// not writable by group or others (it makes itself so).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/helper/HelperProcesses.hpp"

namespace {

using namespace tessary;
using Clock = std::chrono::steady_clock;

// Nanoseconds per round trip of the last run of each benchmark, for the ratio at the end.
double echoNanos = 0;
double helperNanos = 0;
testing::HelperProcesses* processes = nullptr;

double nanosPerIteration(Clock::duration elapsed, benchmark::IterationCount iterations) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) /
           static_cast<double>(iterations);
}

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
    auto start = Clock::now();
    for (auto _ : state) {
        ::send(client.get(), request, sizeof request, MSG_NOSIGNAL);
        std::size_t got = 0;
        while (got < sizeof reply) {
            ssize_t n = ::recv(client.get(), reply + got, sizeof reply - got, 0);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
    }
    echoNanos = nanosPerIteration(Clock::now() - start, state.iterations());
    client.reset();
    ::waitpid(echo, nullptr, 0);
}
BENCHMARK(BM_BareSocketEchoRoundTrip)->UseRealTime();

void BM_HelperGetVersionRoundTrip(benchmark::State& state) {
    auto client = testing::connectTo(processes->helperSocket());
    const auto request = helperwire::Request::getVersion();
    auto start = Clock::now();
    for (auto _ : state) {
        auto reply = client.call(request);
        benchmark::DoNotOptimize(reply);
    }
    helperNanos = nanosPerIteration(Clock::now() - start, state.iterations());
}
BENCHMARK(BM_HelperGetVersionRoundTrip)->UseRealTime();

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
                client.call(helperwire::Request::setFanSpeed(c % 2, 2000 + c * 100, 1200, 6000));
                client.call(helperwire::Request::getVersion());
                client.call(helperwire::Request::resetFan(c % 2));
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

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    auto [idleRss, idleHwm] = residentKiB(pid);
    long loadRss = rssUnderLoad(pid);
    auto [afterRss, afterHwm] = residentKiB(pid);

    std::printf("\n%-44s %12s %12s\n", "figure", "measured", "target");
    if (echoNanos > 0 && helperNanos > 0) {
        std::printf("%-44s %10.1f us %12s\n", "bare socket echo round trip", echoNanos / 1000, "-");
        std::printf("%-44s %10.1f us %12s\n", "helper getVersion round trip", helperNanos / 1000, "-");
        std::printf("%-44s %11.2fx %12s\n", "helper / bare echo", helperNanos / echoNanos, "<= 2.00x");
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
