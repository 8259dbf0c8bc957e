#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/UniqueFd.hpp"
#include "platform/net/ListeningSocket.hpp"

namespace tessary::testing {

/// An in-test stand-in for the desktop application's agent socket. Each accepted connection
/// is handed to `serve`, which may read the request and answer however the test needs.
/// Request lines that were read with readRequest() are kept for the test to inspect.
class FakeHost {
public:
    using Serve = std::function<void(FakeHost& host, int connection)>;

    FakeHost(const std::string& path, Serve serve, int connections = 1) : serve_(std::move(serve)) {
        auto address = net::UnixAddress::make(path);
        if (!address) return;
        auto bound = net::ListeningSocket::bind(*address, net::ListenOptions{0600, 8});
        if (!bound) return;
        listener_ = std::make_unique<net::ListeningSocket>(std::move(bound.value()));
        listening_ = true;
        thread_ = std::thread([this, connections] {
            for (int i = 0; i < connections; ++i) {
                auto connection = listener_->accept();
                if (!connection) return;
                serve_(*this, connection->get());
            }
        });
    }
    ~FakeHost() {
        // Wakes an accept() that no client will ever satisfy.
        if (listener_) ::shutdown(listener_->fd(), SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
    }
    FakeHost(const FakeHost&) = delete;
    FakeHost& operator=(const FakeHost&) = delete;

    bool listening() const { return listening_; }

    /// Reads up to and including the first line feed; records the line without it.
    std::string readRequest(int connection) {
        std::string line;
        char c = 0;
        while (::read(connection, &c, 1) == 1 && c != '\n') line += c;
        std::lock_guard<std::mutex> guard(mutex_);
        requests_.push_back(line);
        return line;
    }

    static void send(int connection, const std::string& bytes) {
        ::send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }

    std::vector<std::string> requests() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return requests_;
    }

    /// Waits for the serving thread to finish its connections.
    void join() {
        if (thread_.joinable()) thread_.join();
    }

private:
    Serve serve_;
    std::unique_ptr<net::ListeningSocket> listener_;
    bool listening_ = false;
    std::thread thread_;
    mutable std::mutex mutex_;  // guards requests_
    std::vector<std::string> requests_;
};

}  // namespace tessary::testing
