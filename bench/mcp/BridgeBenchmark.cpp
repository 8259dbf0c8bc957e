// Process-level figures of tessary-mcp, each beside its baseline in the same run:
//   start to "initialize" reply        vs bench_trivial_echo answering one line
//   1,000 sequential "tools/list"       vs bench_trivial_echo answering with a reply of equal size
//   "tools/call" through bridge + host  vs a bare socket round trip to the same host
//   peak resident memory of the bridge after all of that (counter "peak_rss_kib")
//   a one-line host reply of 8, 32 and 60 MiB read by the host client (linear in the size)
// bench/mcp.sh runs this and prints the ratios against the targets.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <thread>

#include "mcp/HostSocketClient.hpp"
#include "platform/foundation/ProcessLaunch.hpp"
#include "platform/net/LineReader.hpp"
#include "platform/net/ListeningSocket.hpp"
#include "platform/net/Socket.hpp"
#include "tests/integration/mcp/ChildProcess.hpp"
#include "tests/support/TempDir.hpp"

namespace {

namespace fs = std::filesystem;
using tessary::testing::ChildProcess;

// The paths below are built from this one, so it has to stay first: constants in one file are
// initialised in the order they are written.
const fs::path kBuild = TESSARY_BUILD_DIR;
const fs::path kBridge = kBuild / "bin" / "tessary-mcp";
const fs::path kTrivial = kBuild / "bench" / "bench_trivial_echo";
// The request texts carry no line feed. Each user appends one, since a line is what the other side
// takes as a whole request.
constexpr const char* kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})";
constexpr const char* kToolsList = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";
constexpr const char* kToolCall =
    R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"get_fan_status"}})";
// The same tool as in kToolCall, in the form the host itself reads, for the round trip that leaves
// out the bridge.
constexpr const char* kHostRequest = R"({"args":{},"id":1,"tool":"get_fan_status"})";
constexpr int kRoundTrips = 1000;

/// The demo host on a socket in a scratch folder, for the whole run.
struct Host {
    Host() {
        ::signal(SIGPIPE, SIG_IGN);
        // The members are initialised before this body runs, so the socket path is ready and pid
        // is empty. If the process does not start, pid stays empty and the wait below is skipped;
        // otherwise the socket file's appearance is the sign that the host is up.
        pid = tessary::foundation::startProcess(kBuild / "bin" / "tessary-demo-host", {socket.string()});
        while (pid && !fs::exists(socket)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~Host() {
        if (pid) ::kill(*pid, SIGTERM);
    }
    // The order of the members matters: socket is built from dir, so dir must come first.
    tessary::testing::TempDir dir;
    fs::path socket = dir.path() / "h.sock";
    std::optional<pid_t> pid;
};

// The host starts with the first call and is shared by every later one. It gets its signal when
// the program's statics are destroyed.
Host& host() {
    static Host instance;
    return instance;
}

std::unique_ptr<ChildProcess> startBridge() {
    return std::make_unique<ChildProcess>(kBridge.string(),
                                          std::vector<std::pair<std::string, std::optional<std::string>>>{
                                              {"TESSARY_SOCKET_PATH", host().socket.string()}});
}

// The size goes to the program as its first argument and does not count the line feed it adds.
// With 64 it answers 6 opening bytes, 56 times 'x' and 2 closing bytes.
std::unique_ptr<ChildProcess> startTrivial(std::size_t replyBytes) {
    return std::make_unique<ChildProcess>(kTrivial.string(),
                                          std::vector<std::pair<std::string, std::optional<std::string>>>{},
                                          std::vector<std::string>{std::to_string(replyBytes)});
}

// Asks a bridge of its own once and keeps the length, so repeated runs of the benchmark use the
// same size without starting another process. Without a reply the size is 0, which the trivial
// program raises to its minimum of 8.
std::size_t toolsListReplyBytes() {
    static const std::size_t size = [] {
        auto bridge = startBridge();
        bridge->write(std::string(kToolsList) + "\n");
        auto line = bridge->readLine();
        // The end of input is what tells the child to finish, so it has to come before the wait.
        bridge->closeInput();
        bridge->wait();
        return line ? line->size() : 0;
    }();
    return size;
}

// One iteration covers the whole life of a process: start, request, reply, end of input and exit.
// It takes a function and not a child because every iteration needs a new process.
void answerOnce(benchmark::State& state, const std::function<std::unique_ptr<ChildProcess>()>& start) {
    for (auto _ : state) {
        auto child = start();
        child->write(std::string(kInitialize) + "\n");
        auto reply = child->readLine();
        if (!reply) state.SkipWithError("no reply");
        child->closeInput();
        child->wait();
    }
}

// Owns a child that was started before the loop, so its start is not timed. One iteration is 1,000
// round trips, each sent only after the previous reply was read; a time of 40 ms therefore means
// 40 us per round trip.
void roundTrips(benchmark::State& state, std::unique_ptr<ChildProcess> child) {
    const std::string line = std::string(kToolsList) + "\n";
    for (auto _ : state) {
        for (int i = 0; i < kRoundTrips; ++i) {
            child->write(line);
            if (!child->readLine()) {
                state.SkipWithError("no reply");
                break;
            }
        }
    }
    // The rate counts round trips, not iterations: 5 iterations in 0.5 s give 10,000 per second.
    state.counters["round_trips_per_s"] =
        benchmark::Counter(static_cast<double>(kRoundTrips) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
    child->closeInput();
    child->wait();
}

void BM_StartToInitialize_Bridge(benchmark::State& state) { answerOnce(state, startBridge); }
void BM_StartToInitialize_Trivial(benchmark::State& state) {
    answerOnce(state, [] { return startTrivial(64); });
}
void BM_ToolsList1000_Bridge(benchmark::State& state) { roundTrips(state, startBridge()); }
void BM_ToolsList1000_Trivial(benchmark::State& state) {
    // With replies of equal length, the cost of moving the bytes is alike on both sides and the
    // difference is the bridge's own work.
    roundTrips(state, startTrivial(toolsListReplyBytes()));
}

void BM_ToolCall_Bridge(benchmark::State& state) {
    auto bridge = startBridge();
    const std::string line = std::string(kToolCall) + "\n";
    for (auto _ : state) {
        bridge->write(line);
        if (!bridge->readLine()) state.SkipWithError("no reply");
    }
    // Peak resident memory of the bridge after start-up, the catalog and all these calls.
    std::ifstream status("/proc/" + std::to_string(bridge->pid()) + "/status");
    // Reads word by word, so the number follows its key directly and the unit after it is taken as
    // just another key. This must happen while the bridge is alive, as its /proc entry goes away
    // once it has been waited for.
    for (std::string key; status >> key;) {
        if (key == "VmHWM:") {
            double kib = 0;
            status >> kib;
            state.counters["peak_rss_kib"] = kib;
        }
    }
    bridge->closeInput();
    bridge->wait();
}

void BM_ToolCall_BareSocket(benchmark::State& state) {
    auto address = tessary::net::UnixAddress::make(host().socket.string());
    if (!address) return state.SkipWithError(address.error().message.c_str());
    const std::string request = std::string(kHostRequest) + "\n";
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(request.data()),
                                              request.size());
    // Each iteration makes a new connection for its one request, so connecting is part of the
    // figure.
    for (auto _ : state) {
        auto fd = tessary::net::connectTo(*address);
        if (!fd || !tessary::net::sendAll(fd->get(), bytes)) {
            state.SkipWithError("connect");
            break;
        }
        tessary::net::LineReader reader(64 * 1024 * 1024);
        benchmark::DoNotOptimize(reader.next(fd->get()).text);
    }
}

/// Never launches anything: the host below always listens.
class ListeningApplication final : public tessary::mcp::HostApplication {
public:
    // Answering true leaves the client no reason to launch an application.
    bool isRunning() override { return true; }
    void launch() override {}
};

/// A host reply of N MiB in one line, read by the bridge's host client: the time must grow in
/// proportion to N (bytes per second stays flat across the sizes).
void BM_HostReplyLine(benchmark::State& state) {
    tessary::testing::TempDir dir;
    auto address = tessary::net::UnixAddress::make((dir.path() / "big.sock").string());
    auto listening = tessary::net::ListeningSocket::bind(*address, tessary::net::ListenOptions{});
    if (!listening) return state.SkipWithError(listening.error().message.c_str());
    // The argument is in MiB: 8 becomes 8,388,608 bytes of text. The JSON around it and the line
    // feed add 22 bytes.
    const std::size_t size = static_cast<std::size_t>(state.range(0)) << 20;
    const std::string reply = R"({"ok":true,"text":")" + std::string(size, 'a') + "\"}\n";
    std::atomic<bool> done{false};
    std::thread server([&] {
        while (!done) {
            auto connection = listening->accept();
            // The flag is looked at again after accept because the last connection only wakes this
            // thread and carries no request.
            if (!connection || done) return;
            tessary::net::LineReader requestReader(1 << 20);
            // The request is read but not examined; every one gets the same reply. The connection
            // closes at the end of each pass, so the next request has to come on a new one.
            requestReader.next(connection->get());
            (void)tessary::net::sendAll(connection->get(),
                                        {reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()});
        }
    });
    ListeningApplication application;
    tessary::mcp::HostSocketConfig config;
    config.socketPath = address->path();
    const tessary::mcp::HostSocketClient client(config, application, tessary::SteadyClock::instance(),
                                                tessary::ThreadSleeper::instance());
    for (auto _ : state) {
        const auto result = client.request("get_cpu", nlohmann::json::object());
        // Compares the text field alone, without the 22 bytes around it, so a shortened reply
        // cannot pass as a fast one.
        if (result.isError || result.text.size() != size) {
            state.SkipWithError("the reply did not come back whole");
            break;
        }
    }
    // Set before the connection that wakes the server, so that the thread finds it true when
    // accept returns. A failed request breaks out of the loop to here as well, and the thread is
    // still joined.
    done = true;
    (void)tessary::net::connectTo(*address);  // wakes the server's accept
    // The thread uses the reply, the listening socket and the flag by reference, so it must end
    // before they are destroyed.
    server.join();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(reply.size()));
}

// Real time is used throughout because much of the work is done in other processes or threads,
// which this thread's CPU time does not include.
BENCHMARK(BM_StartToInitialize_Bridge)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StartToInitialize_Trivial)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ToolsList1000_Bridge)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ToolsList1000_Trivial)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ToolCall_Bridge)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ToolCall_BareSocket)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_HostReplyLine)->Arg(8)->Arg(32)->Arg(60)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
