#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "platform/foundation/ProcessLaunch.hpp"

namespace tessary::foundation {
namespace {

std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(ProcessLaunch, ExitStatusAndStartFailure) {
    EXPECT_EQ(0, runProcess("/bin/sh", {"-c", "exit 0"}));
    EXPECT_EQ(3, runProcess("/bin/sh", {"-c", "exit 3"}));
    EXPECT_EQ(128 + SIGTERM, runProcess("/bin/sh", {"-c", "kill -TERM $$"}));
    EXPECT_FALSE(runProcess("/nonexistent/program", {}));
    EXPECT_FALSE(runProcess("sh", {"-c", "exit 0"})) << "programs are named by path, never searched for";
}

TEST(ProcessLaunch, ChildGetsNullStreamsAndDefaultSignals) {
    auto previous = ::signal(SIGPIPE, SIG_IGN);
    // The child's descriptors and signal dispositions are read from outside while it waits.
    auto pid = startProcess("/bin/sleep", {"30"});
    ::signal(SIGPIPE, previous);
    ASSERT_TRUE(pid);
    const std::filesystem::path proc = "/proc/" + std::to_string(*pid);
    // The kernel finishes setting up the new program a moment after the spawn returns; its
    // command line appears last.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (slurp(proc / "cmdline").empty() && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (const char* fd : {"0", "1", "2"})
        EXPECT_EQ("/dev/null", std::filesystem::read_symlink(proc / "fd" / fd)) << fd;
    std::size_t descriptors = 0;
    for (const auto& entry : std::filesystem::directory_iterator(proc / "fd")) {
        (void)entry;
        ++descriptors;
    }
    EXPECT_EQ(3u, descriptors) << "nothing of ours leaks into the child";
    const std::string status = slurp(proc / "status");
    const auto at = status.find("SigIgn:");
    ASSERT_NE(std::string::npos, at);
    const auto ignored = std::stoull(status.substr(at + 7), nullptr, 16);
    EXPECT_EQ(0u, ignored & (1ull << (SIGPIPE - 1)));
    ::kill(*pid, SIGKILL);
    EXPECT_EQ(128 + SIGKILL, waitForExit(*pid));
}

}  // namespace
}  // namespace tessary::foundation
