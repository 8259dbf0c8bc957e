/*
 * Runs a single-threaded poll loop that carries requests from many socket clients to one service
 * and the replies back. create() prepares the wake-up descriptor and the listening socket; run()
 * then waits on those two and the clients, moves the thermal model on when a tick is due, and
 * reads from or flushes the clients that are ready. Replies queue in the client's own buffer and
 * leave as fast as its socket takes them. The client list is local to run() and needs no lock,
 * because requestStop() touches nothing but the wake-up descriptor.
 */
#include "platform/smc/SimulatorServer.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/net/Socket.hpp"
#include "platform/net/UnixAddress.hpp"
#include "platform/smc/SimulatorProtocol.hpp"

namespace tessary::smc {
namespace {

constexpr int kListenBacklog = 16;
/// Owner only: the simulator stands in for hardware that only root reaches.
constexpr unsigned kSocketMode = 0600;
constexpr std::size_t kReadChunk = 16 * 1024;
/// A client that lets this much reply data pile up without reading is dropped.
constexpr std::size_t kMaxPendingOutput = 64 * 1024 * 1024;

}  // namespace

struct SimulatorServer::Client {
    explicit Client(UniqueFd socket) : fd(std::move(socket)), input(wire::kMaxRequestPayload) {}
    UniqueFd fd;
    wire::FrameBuffer input;
    std::vector<std::uint8_t> output;
    std::size_t outputSent = 0;
    bool closing = false;  // a malformed request was answered; drop once the answer is out
};

SimulatorServer::CreateResult SimulatorServer::create(SimulatedSMC& smc, std::string socketPath,
                                                      Options options) {
    CreateResult result;
    // Non-blocking, so the write in requestStop() returns at once even from a signal handler.
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) {
        result.error = "cannot create an event descriptor";
        return result;
    }
    auto address = net::UnixAddress::make(socketPath);
    if (!address) {
        result.error = address.error().message;
        return result;
    }
    auto listening =
        net::ListeningSocket::bind(*address, net::ListenOptions{kSocketMode, kListenBacklog, true, 0});
    if (!listening) {
        result.error = listening.error().message;
        return result;
    }
    // The constructor is private, which std::make_unique could not reach, hence the plain new.
    result.server.reset(new SimulatorServer(smc, std::move(socketPath), options, std::move(listening.value()),
                                            std::move(wake)));
    return result;
}

SimulatorServer::SimulatorServer(SimulatedSMC& smc, std::string socketPath, Options options,
                                 net::ListeningSocket listener, UniqueFd wake)
    : smc_(smc),
      service_(smc),
      path_(std::move(socketPath)),
      options_(options),
      listener_(std::move(listener)),
      wake_(std::move(wake)) {}

// Only our own file goes (net::ListeningSocket::close): a newer server may have taken the
// path over.
SimulatorServer::~SimulatorServer() = default;

void SimulatorServer::requestStop() noexcept {
    const std::uint64_t one = 1;
    // run() does not read the counter back, so a stop is remembered: one requested before run()
    // starts ends it at its first poll.
    [[maybe_unused]] const auto written = ::write(wake_.get(), &one, sizeof one);
}

void SimulatorServer::acceptClients(std::vector<std::unique_ptr<Client>>& clients) {
    for (;;) {
        auto accepted = listener_.accept();
        if (!accepted) return;  // EAGAIN: no more waiting; anything else: try again on the next wake-up
        // Clients that are dropped later in the same pass still count here, so their places become
        // free from the next pass on.
        if (clients.size() >= options_.maxClients) continue;  // closed at once by UniqueFd
        clients.push_back(std::make_unique<Client>(std::move(accepted.value())));
    }
}

// Takes one chunk per wake-up so that a busy client cannot hold up the others; poll reports again
// whatever is left in the socket. Replies to all frames completed by the chunk are queued in
// request order, then sent together.
bool SimulatorServer::readFrom(Client& client) {
    std::uint8_t chunk[kReadChunk];
    const auto n = net::receiveSome(client.fd.get(), chunk);
    // Nothing waiting (the descriptor is non-blocking) is no reason to drop the client.
    if (!n) return n.error().sysErrno == EAGAIN || n.error().sysErrno == EWOULDBLOCK;
    if (*n == 0) return false;
    // Payload spans point into this buffer, so the frames are handled before anything more is
    // appended.
    client.input.append(std::span<const std::uint8_t>(chunk, *n));
    std::span<const std::uint8_t> payload;
    for (;;) {
        const auto next = client.input.next(payload);
        if (next == wire::FrameBuffer::Next::NeedMore) break;
        SimulatorService::Reply reply;
        if (next == wire::FrameBuffer::Next::Invalid) {
            // After a bad length the start of the next frame is unknown, so the connection has to
            // end with this answer.
            reply = {wire::textReplyPayload(wire::MessageType::Error, "frame length out of bounds"), true};
        } else {
            reply = service_.handle(payload);
        }
        const auto framed = wire::frame(reply.payload);
        client.output.insert(client.output.end(), framed.begin(), framed.end());
        if (reply.closeConnection) {
            client.closing = true;
            break;
        }
    }
    if (client.output.size() - client.outputSent > kMaxPendingOutput) return false;
    return flush(client);
}

// Sends until the queue is empty or the socket is full. With 200 bytes queued and 150 taken before
// EAGAIN, outputSent becomes 150, the client is kept, and run() polls for room to send the other
// 50.
bool SimulatorServer::flush(Client& client) {
    while (client.outputSent < client.output.size()) {
        // Without MSG_NOSIGNAL, a client that has gone away would raise SIGPIPE, which by default
        // ends the process; here it becomes an error that drops the client.
        const ssize_t n = ::send(client.fd.get(), client.output.data() + client.outputSent,
                                 client.output.size() - client.outputSent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        client.outputSent += static_cast<std::size_t>(n);
    }
    client.output.clear();
    client.outputSent = 0;
    return !client.closing;
}

void SimulatorServer::run() {
    const Clock& clock = options_.clock != nullptr ? *options_.clock : SteadyClock::instance();
    const bool ticking = options_.tickPeriod.count() > 0;
    auto lastTick = clock.now();
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<pollfd> fds;

    for (;;) {
        fds.clear();
        fds.push_back({wake_.get(), POLLIN, 0});
        fds.push_back({listener_.fd(), POLLIN, 0});
        for (const auto& client : clients) {
            const bool pending = client->outputSent < client->output.size();
            // While replies are pending the client is not polled for input, so one that does not
            // read its replies cannot keep adding requests.
            fds.push_back({client->fd.get(), static_cast<short>(pending ? POLLOUT : POLLIN), 0});
        }
        int timeout = -1;
        if (ticking) {
            const auto due = lastTick + options_.tickPeriod;
            // Rounded up: with 0.4 ms left, rounding down would give a timeout of 0 and spin until
            // the tick is due.
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - clock.now());
            timeout = static_cast<int>(std::max<std::int64_t>(0, wait.count()));
        }
        const int ready = ::poll(fds.data(), fds.size(), timeout);
        if (ready < 0 && errno != EINTR) return;

        if (ticking) {
            const auto now = clock.now();
            if (now - lastTick >= options_.tickPeriod) {
                // Advances by the time really elapsed, not by the period. With a 100 ms period and
                // a wake-up after 250 ms, the model gets one step of 250 ms and does not fall
                // behind.
                smc_.advance(now - lastTick);
                lastTick = now;
            }
        }
        if (ready <= 0) continue;
        // A stop comes before client work, so replies still queued are not sent; the connections
        // close as clients goes out of scope.
        if (fds[0].revents != 0) return;
        if (fds[1].revents & POLLIN) acceptClients(clients);

        // Clients accepted just now are not in fds yet; only the first ones are looked at.
        const std::size_t polled = fds.size() - 2;
        for (std::size_t i = 0; i < polled; ++i) {
            // Client i matches fds[i + 2] because accepting appends at the end and nothing is
            // erased until this loop is over.
            Client& client = *clients[i];
            const short events = fds[i + 2].revents;
            if (events == 0) continue;
            bool keep = true;
            if (events & POLLOUT)
                keep = flush(client);
            else if (events & (POLLIN | POLLHUP | POLLERR))
                keep = readFrom(client);
            // Closes the descriptor now but leaves the entry in place as a mark for the erase
            // below, keeping the indexes in step.
            if (!keep) client.fd.reset();
        }
        std::erase_if(clients, [](const std::unique_ptr<Client>& client) { return !client->fd.valid(); });
    }
}

}  // namespace tessary::smc
