#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/UniqueFd.hpp"
#include "platform/net/Socket.hpp"
#include "tests/support/FakeTime.hpp"

namespace tessary::testing {

inline std::pair<UniqueFd, UniqueFd> streamPair() {
    int fds[2] = {-1, -1};
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

inline void sendText(int fd, const std::string& text) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

/// Waits on a manual clock: readable data is reported at once; otherwise the clock is moved
/// on by the whole time-out and the wait reports that time passed. No real waiting.
class ManualWaiter final : public net::ReadWaiter {
public:
    explicit ManualWaiter(ManualClock& clock) : clock_(clock) {}
    Result<bool> waitReadable(int fd, std::chrono::milliseconds timeout) override {
        waits.push_back(timeout);
        auto ready = net::PollWaiter::instance().waitReadable(fd, std::chrono::milliseconds(0));
        if (!ready || *ready) return ready;
        clock_.advance(timeout);
        return false;
    }
    std::vector<std::chrono::milliseconds> waits;

private:
    ManualClock& clock_;
};

}  // namespace tessary::testing
