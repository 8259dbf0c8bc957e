#pragma once

// A terminal program driven as a person would: in a detached tmux window of a server of its own,
// with keys sent and the screen read back (`send-keys`, `capture-pane`).

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/mcp/ChildProcess.hpp"
#include "tests/support/OwnHome.hpp"

namespace tessary::testing {

/// tmux where Debian and a local install put it; empty when it is missing.
inline std::filesystem::path tmuxProgram() {
    for (const char* folder : {"/usr/bin", "/usr/local/bin", "/bin"})
        if (::access((std::filesystem::path(folder) / "tmux").c_str(), X_OK) == 0)
            return std::filesystem::path(folder) / "tmux";
    return {};
}

class TmuxScreen {
public:
    /// Servers get their sockets in `folder`, with `env` for tmux and what it starts.
    TmuxScreen(std::filesystem::path folder, EnvironmentChanges env)
        : folder_(std::move(folder)), env_(std::move(env)) {}
    ~TmuxScreen() { stop(); }
    TmuxScreen(const TmuxScreen&) = delete;
    TmuxScreen& operator=(const TmuxScreen&) = delete;

    /// Starts `command` (a shell line) in a `width` x `height` window of a new server; `env`
    /// when given replaces the one the screen was made with. False, with a failure, when tmux
    /// did not start it.
    bool start(const std::string& command, int width, int height, EnvironmentChanges env = {}) {
        stop();
        // A server of its own each time: one just told to quit may still hold the last socket.
        socket_ = folder_ / ("tmux-" + std::to_string(++servers_) + ".sock");
        ChildProcess child(tmuxProgram().string(), env.empty() ? env_ : env,
                           {"-S", socket_.string(), "-f", "/dev/null", "new-session", "-d", "-x",
                            std::to_string(width), "-y", std::to_string(height), command});
        child.closeInput();
        (void)child.rest(false);
        const std::string err = child.rest(true);
        const int status = child.wait().value_or(-1);
        EXPECT_EQ(status, 0) << "tmux new-session: " << err;
        started_ = status == 0;
        return started_;
    }

    /// One tmux command against the latest server; what it printed.
    std::string tmux(std::vector<std::string> args) {
        args.insert(args.begin(), {"-S", socket_.string(), "-f", "/dev/null"});
        ChildProcess child(tmuxProgram().string(), env_, args);
        child.closeInput();
        std::string out = child.rest(false);
        (void)child.rest(true);
        (void)child.wait();
        return out;
    }

    void sendKeys(const std::string& keys) { tmux({"send-keys", keys}); }

    std::string screen(bool escapes = false) {
        std::vector<std::string> args = {"capture-pane", "-p"};
        if (escapes) args.push_back("-e");
        return tmux(args);
    }

    /// The screen once `wanted` holds for it, read again for at most 30 s (a failure after).
    std::string waitForScreen(const std::function<bool(const std::string&)>& wanted) {
        using namespace std::chrono_literals;
        std::string shown;
        const auto giveUp = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < giveUp) {
            shown = screen();
            if (wanted(shown)) return shown;
            std::this_thread::sleep_for(50ms);
        }
        ADD_FAILURE() << "the screen never showed what was waited for:\n" << shown;
        return shown;
    }
    std::string waitForText(const std::string& text) {
        return waitForScreen([&](const std::string& s) { return s.find(text) != std::string::npos; });
    }

    void stop() {
        if (started_) tmux({"kill-server"});
        started_ = false;
    }

private:
    std::filesystem::path folder_;
    EnvironmentChanges env_;
    std::filesystem::path socket_;  // the latest server's
    int servers_ = 0;
    bool started_ = false;
};

}  // namespace tessary::testing
