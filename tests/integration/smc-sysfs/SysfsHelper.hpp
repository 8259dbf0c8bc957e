#pragma once

// The helper on a copy of a fixture sysfs tree, with tessary-fanctl as its client.

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/integration/helper/HelperProcesses.hpp"
#include "tests/support/SysfsFixture.hpp"

namespace tessary::testing {

/// The helper on a fixture tree, with no simulator anywhere. Its state folder is `stateFolder`
/// (shared by the helpers of one test), else a folder of its own.
class SysfsHelper {
public:
    SysfsHelper(const SysfsFixture& tree, const std::string& mode = "auto",
                std::filesystem::path stateFolder = {}, const std::vector<std::string>& extraEnv = {})
        : state_(stateFolder.empty() ? dir_.path() / "state" : std::move(stateFolder)) {
        env_ = {"TESSARY_SMC_TRANSPORT=" + mode, "TESSARY_SYSFS_ROOT=" + tree.root().string(),
                "TESSARY_SMC_SIM_SOCKET=", "TESSARY_HELPER_STATE_DIR=" + state_.string()};
        env_.insert(env_.end(), extraEnv.begin(), extraEnv.end());
        std::vector<std::string> env = env_;
        env.push_back("TESSARY_HELPER_SOCKET=" + socket().string());
        env.push_back("TESSARY_HELPER_CLIENT=" + kFanctl.string());
        helper_ = ChildProcess({kHelper.string()}, env, dir_.path() / "helper");
        up_ = eventually([&] { return listening(socket()) || !helper_.running(); }) && helper_.running();
    }

    bool up() const { return up_; }
    std::string log() const { return helper_.err(); }
    /// Sends `signal` and waits for the end: the exit code, or 128 + signal.
    /// A helper that has ended already is only waited for: its pid is no longer its own, and
    /// kill(-1) would reach every process.
    int terminate(int signal = SIGTERM) {
        if (helper_.running()) ::kill(helper_.pid(), signal);
        return helper_.wait();
    }
    /// `--hand-back` with this helper's settings.
    RunResult handBack() { return command({"--hand-back"}); }
    /// The helper's program with other arguments and this helper's settings.
    RunResult command(const std::vector<std::string>& args) {
        std::vector<std::string> argv{kHelper.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, env_, dir_.path() / ("command" + std::to_string(++runs_)));
    }
    const std::vector<std::string>& environment() const { return env_; }
    const std::filesystem::path& folder() const { return dir_.path(); }
    const std::filesystem::path& stateFolder() const { return state_; }
    std::filesystem::path socket() const { return dir_.path() / "helper.sock"; }

    RunResult fanctl(const std::vector<std::string>& args) {
        std::vector<std::string> argv{kFanctl.string(), "--socket", socket().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, {}, dir_.path() / ("fanctl" + std::to_string(++runs_)));
    }

    RunResult applyCurve(const std::string& json) {
        const auto file = dir_.path() / "curve.json";
        std::ofstream(file) << json;
        return fanctl({"curve", file.string()});
    }

private:
    TempDir dir_;
    std::filesystem::path state_;
    std::vector<std::string> env_;
    ChildProcess helper_;
    bool up_ = false;
    int runs_ = 0;
};

}  // namespace tessary::testing
