#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/UniqueFd.hpp"
#include "platform/xpc/ClientRequirement.hpp"
#include "platform/xpc/Connection.hpp"
#include "platform/xpc/FramedSocket.hpp"
#include "platform/xpc/ListenerDelegate.hpp"
#include "platform/xpc/MessageHandler.hpp"
#include "platform/xpc/PeerCredentials.hpp"

namespace tessary::testing {

/// Replies with the request, prefixed "echo:".
class EchoHandler final : public xpc::MessageHandler {
public:
    std::vector<std::uint8_t> handleMessage(std::span<const std::uint8_t> request) noexcept override {
        static constexpr char kPrefix[] = "echo:";
        std::vector<std::uint8_t> reply(sizeof kPrefix - 1 + request.size());
        std::copy(kPrefix, kPrefix + sizeof kPrefix - 1, reply.begin());
        std::copy(request.begin(), request.end(), reply.begin() + sizeof kPrefix - 1);
        return reply;
    }
};

/// Accepts or refuses every connection; counts the decisions.
class FixedDelegate final : public xpc::ListenerDelegate {
public:
    explicit FixedDelegate(bool accept) : accept_(accept) {}
    bool shouldAcceptNewConnection(xpc::Connection& connection) override {
        ++asked;
        if (accept_) connection.setExportedObject(handler_);
        return accept_;
    }
    std::atomic<int> asked{0};

private:
    bool accept_;
    std::shared_ptr<EchoHandler> handler_ = std::make_shared<EchoHandler>();
};

inline std::pair<UniqueFd, UniqueFd> socketPair() {
    int fds[2] = {-1, -1};
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

inline std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

inline std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

/// A small program the peer-check tests copy and run as a client (tests/unit/xpc/PeerProgram.cpp).
inline const std::filesystem::path kPeerProgram =
    std::filesystem::path(TESSARY_BUILD_DIR) / "tests" / "xpc_test_peer";

/// A copy of the peer program, started and left waiting: it has exec'd and sent "ready" on a
/// socket pair, and now waits for a reply, so its pid, pidfd and executable can be examined
/// for as long as the test needs. Answered and reaped when it goes.
class RunningPeer {
public:
    explicit RunningPeer(const std::filesystem::path& program) {
        auto [ours, theirs] = socketPair();
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only system calls from here: the test process may have threads.
            int fd = theirs.get();
            if (fd == 3) {
                ::fcntl(fd, F_SETFD, 0);
            } else {
                ::dup2(fd, 3);
            }
            int quiet = ::open("/dev/null", O_WRONLY);
            ::dup2(quiet, 1);
            ::execl(program.c_str(), program.c_str(), "--fd", "3", "ready", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        theirs.reset();
        socket_ = std::make_unique<xpc::FramedSocket>(std::move(ours));
        ready_ = pid_ > 0 && socket_->readFrame().status == xpc::FrameStatus::Ok;
        if (ready_) pidfd_ = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    }
    ~RunningPeer() { finish(); }
    RunningPeer(const RunningPeer&) = delete;
    RunningPeer& operator=(const RunningPeer&) = delete;

    /// True once the program runs and has spoken.
    bool ready() const { return ready_ && pidfd_.valid(); }
    pid_t pid() const { return pid_; }

    /// Its credentials as the kernel would give them, with a pidfd of their own.
    xpc::PeerCredentials credentials() const {
        xpc::PeerCredentials peer;
        peer.pid = pid_;
        peer.pidfd = UniqueFd(::fcntl(pidfd_.get(), F_DUPFD_CLOEXEC, 0));
        return peer;
    }

    /// Lets it exit and reaps it; its pid may then be given to another process.
    void finish() {
        if (pid_ <= 0) return;
        if (socket_) socket_->writeFrame(bytes("bye"));
        socket_.reset();
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
    UniqueFd pidfd_;
    std::unique_ptr<xpc::FramedSocket> socket_;
};

/// Serves echo only to peers that pass the requirement, as the helper's delegate does; the
/// listener makes the same decision again for every request's sender.
class RequirementDelegate final : public xpc::ListenerDelegate {
public:
    explicit RequirementDelegate(xpc::ClientRequirement requirement) : requirement_(std::move(requirement)) {}
    bool shouldAcceptNewConnection(xpc::Connection& connection) override {
        if (!connection.peer() || !requirement_.check(*connection.peer()).accepted) return false;
        connection.setExportedObject(std::make_shared<EchoHandler>());
        return true;
    }

private:
    xpc::ClientRequirement requirement_;
};

}  // namespace tessary::testing
