// Speed of the SMC stand-ins. Goals: at least 1,000,000 in-process record calls per second;
// a record call through the simulator socket within 2x of a bare 80-byte Unix-socket echo
// round trip measured in the same run; 58 record calls through the socket (the worst-case
// CPU temperature search: 29 keys, key information then read) under 5 ms.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "platform/net/ListeningSocket.hpp"
#include "platform/net/Socket.hpp"
#include "platform/smc/SMCRecordLayout.hpp"
#include "platform/smc/SimulatedSMC.hpp"
#include "platform/smc/SimulatorClient.hpp"
#include "platform/smc/SimulatorServer.hpp"

namespace {

using namespace tessary::smc;

constexpr const char* kTemperatureKeys[] = {"Tp01", "Tp05", "Tp09", "Tp0D", "Tp0H", "Tp0L", "Tp0P", "Tp0T",
                                            "Tp0X", "Tp0b", "Tp0f", "Tp0j", "Tp0n", "Tp0r", "Tp0v", "Tp0z",
                                            "Tp1h", "Tp1l", "Tp1p", "Tp1t", "Tp1x", "Tcal", "TCAD", "TCAC",
                                            "TC0P", "TC0D", "TC0E", "TC0F", "TC0H"};

Record request(const char* key, std::uint8_t command, std::uint32_t size = 0) {
    Record record{};
    storeField32(record, kKeyOffset, fourCharCode(key));
    storeField32(record, kDataSizeOffset, size);
    record[kCommandOffset] = command;
    return record;
}

std::string socketPath(const char* name) {
    return (std::filesystem::temp_directory_path() /
            (std::string("tessary-bench-") + name + "-" + std::to_string(::getpid()) + ".sock"))
        .string();
}

/// A simulator served on a thread for the length of one benchmark. The journal is off so a
/// long run measures the transport, not a growing log.
class ServedSimulator {
public:
    ServedSimulator() : smc_(*loadShippedProfile("apple-silicon").profile) {
        smc_.setJournalCapacity(0);
        auto created = SimulatorServer::create(smc_, socketPath("smc"), {});
        server_ = std::move(created.server);
        if (server_) thread_ = std::thread([this] { server_->run(); });
    }
    ~ServedSimulator() {
        if (!server_) return;
        server_->requestStop();
        thread_.join();
    }
    bool ok() const { return server_ != nullptr; }
    const std::string& path() const { return server_->socketPath(); }

private:
    SimulatedSMC smc_;
    std::unique_ptr<SimulatorServer> server_;
    std::thread thread_;
};

void BM_InProcessRecordCall(benchmark::State& state) {
    SimulatedSMC smc(*loadShippedProfile("apple-silicon").profile);
    smc.setJournalCapacity(1024);  // journaling stays on, as in tests
    const auto handle = *smc.open();
    const Record input = request("F0Mx", kCommandReadBytes, 4);
    Record output{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(smc.call(handle, kSMCSelector, input, output));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InProcessRecordCall);

void BM_SocketRecordCall(benchmark::State& state) {
    ServedSimulator served;
    if (!served.ok()) return state.SkipWithError("cannot start the simulator");
    SimulatorClient client(served.path());
    const auto handle = client.open();
    if (!handle) return state.SkipWithError("cannot open");
    const Record input = request("F0Mx", kCommandReadBytes, 4);
    Record output{};
    for (auto _ : state) {
        if (client.call(*handle, kSMCSelector, input, output) != kReturnSuccess)
            return state.SkipWithError("call failed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SocketRecordCall)->UseRealTime();

/// The floor: an 80-byte echo over a Unix stream socket to a thread that does nothing else.
void BM_BareUnixSocketEcho80(benchmark::State& state) {
    const std::string path = socketPath("echo");
    auto address = tessary::net::UnixAddress::make(path);
    if (!address) return state.SkipWithError(address.error().message.c_str());
    auto listening = tessary::net::ListeningSocket::bind(*address, tessary::net::ListenOptions{0600, 1});
    if (!listening) return state.SkipWithError(listening.error().message.c_str());
    std::thread echo([&] {
        auto peer = listening->accept();
        if (!peer) return;
        std::array<std::uint8_t, kRecordSize> buffer{};
        while (tessary::net::receiveExact(peer->get(), buffer) &&
               tessary::net::sendAll(peer->get(), buffer)) {
        }
    });
    auto client = tessary::net::connectTo(*address);
    if (!client) {
        state.SkipWithError(client.error().message.c_str());
        // The echo thread waits in accept: a connection of its own lets it end.
        auto unblock = tessary::net::connectTo(*address);
        echo.join();
        return;
    }
    std::array<std::uint8_t, kRecordSize> buffer{};
    for (auto _ : state) {
        if (!tessary::net::sendAll(client->get(), buffer) ||
            !tessary::net::receiveExact(client->get(), buffer)) {
            state.SkipWithError("echo failed");
            break;
        }
    }
    client->reset();
    echo.join();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareUnixSocketEcho80)->UseRealTime();

/// 29 temperature keys, each key information then read: the search that finds no key.
void BM_Socket58RecordCalls(benchmark::State& state) {
    ServedSimulator served;
    if (!served.ok()) return state.SkipWithError("cannot start the simulator");
    SimulatorClient client(served.path());
    const auto handle = client.open();
    if (!handle) return state.SkipWithError("cannot open");
    std::array<Record, 58> inputs;
    for (std::size_t i = 0; i < 29; ++i) {
        inputs[2 * i] = request(kTemperatureKeys[i], kCommandReadKeyInfo);
        inputs[2 * i + 1] = request(kTemperatureKeys[i], kCommandReadBytes, 4);
    }
    Record output{};
    for (auto _ : state) {
        for (const auto& input : inputs)
            benchmark::DoNotOptimize(client.call(*handle, kSMCSelector, input, output));
    }
}
BENCHMARK(BM_Socket58RecordCalls)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
