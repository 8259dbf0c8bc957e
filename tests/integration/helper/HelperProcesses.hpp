#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "Services/SMCHelperWire.hpp"
#include "tests/support/TempDir.hpp"

extern char** environ;

namespace tessary::testing {

namespace fs = std::filesystem;

inline const fs::path kBin = fs::path(TESSARY_BUILD_DIR) / "bin";
inline const fs::path kHelper = kBin / "com.orvane.Tessary.SMCHelper";
inline const fs::path kSimulator = kBin / "tessary-smc-sim";
inline const fs::path kFanctl = kBin / "tessary-fanctl";

/// What a finished program printed and how it ended.
struct RunResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

inline std::string slurp(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

/// A child process with extra environment variables; stdout and stderr go to files.
class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                 const fs::path& logBase) {
        outPath_ = logBase.string() + ".out";
        errPath_ = logBase.string() + ".err";
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
        for (const auto& e : extraEnv) env.push_back(e);
        std::vector<char*> cargv, cenv;
        for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
        cargv.push_back(nullptr);
        for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
        cenv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (::posix_spawn(&pid_, cargv[0], &actions, nullptr, cargv.data(), cenv.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ChildProcess(ChildProcess&& other) noexcept
        : pid_(std::exchange(other.pid_, -1)),
          outPath_(std::move(other.outPath_)),
          errPath_(std::move(other.errPath_)) {}
    ChildProcess& operator=(ChildProcess&& other) noexcept {
        if (this != &other) {
            stop();
            pid_ = std::exchange(other.pid_, -1);
            outPath_ = std::move(other.outPath_);
            errPath_ = std::move(other.errPath_);
        }
        return *this;
    }
    ~ChildProcess() { stop(); }

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    /// Still running (not exited)?
    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            exitStatus_ = status;
            pid_ = -1;
            return false;
        }
        return true;
    }
    /// Waits for the end; the exit code, or 128 + signal.
    int wait() {
        if (pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
            exitStatus_ = status;
            pid_ = -1;
        }
        if (WIFEXITED(exitStatus_)) return WEXITSTATUS(exitStatus_);
        if (WIFSIGNALED(exitStatus_)) return 128 + WTERMSIG(exitStatus_);
        return -1;
    }
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            wait();
        }
    }
    std::string out() const { return slurp(outPath_); }
    std::string err() const { return slurp(errPath_); }

private:
    pid_t pid_ = -1;
    int exitStatus_ = 0;
    std::string outPath_;
    std::string errPath_;
};

/// Runs a program to its end.
inline RunResult run(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                     const fs::path& logBase) {
    ChildProcess child(argv, extraEnv, logBase);
    RunResult result;
    result.exitCode = child.wait();
    result.out = child.out();
    result.err = child.err();
    return result;
}

/// Polls `ready` until it holds or about 20 s have passed: long enough for a sanitizer build
/// on a loaded machine, bounded so a broken start fails instead of hanging.
template <typename Predicate>
bool eventually(Predicate ready) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ready();
}

/// True when something accepts connections on `path`.
inline bool listening(const fs::path& path) { return xpc::ServiceClient::connect(path.string()).ok(); }

/// The simulator and the helper, each on a socket in a fresh folder, torn down with the object.
class HelperProcesses {
public:
    /// `authorisedClient` is the helper's TESSARY_HELPER_CLIENT; `simulator` false leaves the
    /// helper without an SMC; `extraEnv` ("NAME=value") goes to the helper too.
    explicit HelperProcesses(const fs::path& authorisedClient, bool simulator = true,
                             const std::vector<std::string>& extraEnv = {}) {
        if (simulator) {
            simulator_ = ChildProcess({kSimulator.string(), "serve", "--profile", "apple-silicon", "--socket",
                                       simSocket().string()},
                                      {}, dir_.path() / "sim");
            simulatorUp_ = eventually([&] { return listening(simSocket()); });
        }
        std::vector<std::string> env{"TESSARY_HELPER_SOCKET=" + helperSocket().string(),
                                     "TESSARY_HELPER_CLIENT=" + authorisedClient.string()};
        for (const auto& setting : smcEnvironment()) env.push_back(setting);
        for (const auto& setting : extraEnv) env.push_back(setting);
        helper_ = ChildProcess({kHelper.string()}, env, dir_.path() / "helper");
        helperUp_ =
            eventually([&] { return listening(helperSocket()) || !helper_.running(); }) && helper_.running();
    }

    bool up() const { return helperUp_ && (simulatorUp_ || !simulator_.started()); }
    fs::path folder() const { return dir_.path(); }
    fs::path helperSocket() const { return dir_.path() / "helper.sock"; }
    fs::path simSocket() const { return dir_.path() / "sim.sock"; }
    /// The helpers' state folder, with the record of the fans they took.
    fs::path stateFolder() const { return dir_.path() / "state"; }
    fs::path record() const { return stateFolder() / "manual-fans.json"; }
    ChildProcess& helper() { return helper_; }
    ChildProcess& simulator() { return simulator_; }

    /// Another helper on `socket` over the same simulator and state folder, serving
    /// `authorisedClient`.
    ChildProcess startHelper(const fs::path& socket, const fs::path& authorisedClient) {
        ChildProcess helper(
            {kHelper.string()},
            {"TESSARY_HELPER_SOCKET=" + socket.string(), "TESSARY_SMC_SIM_SOCKET=" + simSocket().string(),
             "TESSARY_HELPER_CLIENT=" + authorisedClient.string(),
             "TESSARY_HELPER_STATE_DIR=" + stateFolder().string()},
            dir_.path() / ("helper" + std::to_string(++runs_)));
        eventually([&] { return listening(socket) || !helper.running(); });
        return helper;
    }

    /// What the helpers here are told of their SMC and state folder.
    std::vector<std::string> smcEnvironment() const {
        return {"TESSARY_HELPER_STATE_DIR=" + stateFolder().string(), "TESSARY_SMC_TRANSPORT=sim",
                "TESSARY_SMC_SIM_SOCKET=" + simSocket().string()};
    }

    /// `com.orvane.Tessary.SMCHelper --hand-back` with this helper's settings.
    RunResult handBack() {
        return run({kHelper.string(), "--hand-back"}, smcEnvironment(),
                   dir_.path() / ("hand-back" + std::to_string(++runs_)));
    }

    /// tessary-fanctl against the helper on `socket`.
    RunResult fanctlAt(const fs::path& socket, const std::vector<std::string>& args) {
        std::vector<std::string> argv{kFanctl.string(), "--socket", socket.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, {}, dir_.path() / ("fanctl" + std::to_string(++runs_)));
    }

    /// tessary-fanctl (or `program`) against this helper.
    RunResult fanctl(const std::vector<std::string>& args, const fs::path& program = kFanctl) {
        std::vector<std::string> argv{program.string(), "--socket", helperSocket().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, {}, dir_.path() / ("fanctl" + std::to_string(++runs_)));
    }

    /// `tessary-smc-sim ctl` against this simulator.
    RunResult ctl(const std::vector<std::string>& args) {
        std::vector<std::string> argv{kSimulator.string(), "ctl", "--socket", simSocket().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, {}, dir_.path() / ("ctl" + std::to_string(++runs_)));
    }

    /// The fan table as the simulator sees it.
    nlohmann::json fans() {
        RunResult result = ctl({"fans", "--json"});
        return nlohmann::json::parse(result.out, nullptr, false);
    }
    /// "manual" or "auto" of fan `index`.
    std::string mode(int index) {
        auto table = fans();
        if (!table.is_array() || static_cast<int>(table.size()) <= index) return "?";
        return table[static_cast<std::size_t>(index)].value("mode", "?");
    }
    std::int64_t target(int index) {
        auto table = fans();
        if (!table.is_array() || static_cast<int>(table.size()) <= index) return -1;
        return table[static_cast<std::size_t>(index)].value("target", std::int64_t{-1});
    }
    /// The SMC calls the simulator has received.
    nlohmann::json journal() { return nlohmann::json::parse(ctl({"journal", "--json"}).out, nullptr, false); }

private:
    TempDir dir_;
    ChildProcess simulator_;
    ChildProcess helper_;
    bool simulatorUp_ = false;
    bool helperUp_ = false;
    int runs_ = 0;
};

/// Makes `path` a file only root can change, as the helper requires of its client (a build
/// folder may have been made under another umask).
inline void makeRootOnly(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0)
        ::chmod(path.c_str(), info.st_mode & ~static_cast<mode_t>(S_IWGRP | S_IWOTH));
}

/// The helper serves only a root-owned client, so these tests need root; elsewhere they skip.
#define TESSARY_REQUIRE_ROOT()                                                                         \
    do {                                                                                               \
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: the helper serves only root-owned clients"; \
    } while (false)

/// This test program's own executable, for tests that talk to the helper directly.
inline fs::path ownExecutable() { return fs::read_symlink("/proc/self/exe"); }

/// A direct connection to the helper, as the desktop application makes it.
inline helperwire::SMCHelperClient connectTo(const fs::path& socket) {
    auto connected = helperwire::SMCHelperClient::connect(socket.string());
    return std::move(connected).value();
}

}  // namespace tessary::testing
