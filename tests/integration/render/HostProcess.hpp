#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tessary::testing {

/// Runs a program with its output in files, for the render host's integration tests.
struct HostRun {
    int status = -1;  ///< exit status, or -1 if it did not exit normally
    std::string out;
    std::string err;
};

inline std::string readWhole(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

/// Starts `argv` with stdout and stderr going to `outFile` and `errFile`; the child's pid,
/// or -1.
inline pid_t startProgram(const std::vector<std::string>& argv, const std::filesystem::path& outFile,
                          const std::filesystem::path& errFile) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

inline int waitForExit(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/// Runs the program to its end, its output captured in `scratch`.
inline HostRun runProgram(const std::vector<std::string>& argv, const std::filesystem::path& scratch) {
    HostRun run;
    pid_t pid = startProgram(argv, scratch / "stdout.txt", scratch / "stderr.txt");
    if (pid < 0) return run;
    run.status = waitForExit(pid);
    run.out = readWhole(scratch / "stdout.txt");
    run.err = readWhole(scratch / "stderr.txt");
    return run;
}

/// Polls until `ready` holds, for at most `limit`; whether it did.
template <class Ready>
bool pollUntil(Ready ready, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ready();
}

inline std::string hostPath() { return std::string(TESSARY_BUILD_DIR) + "/bin/tessary-widget-host"; }
inline std::string sharePath(const std::string& name) {
    return std::string(TESSARY_SOURCE_DIR) + "/share/widgets/" + name;
}

}  // namespace tessary::testing
