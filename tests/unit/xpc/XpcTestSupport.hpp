#pragma once

#include <sys/socket.h>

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
#include "platform/xpc/ListenerDelegate.hpp"
#include "platform/xpc/MessageHandler.hpp"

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
