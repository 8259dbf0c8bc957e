/*
 * Starts real programs and checks the value that comes back: the exit code, 128 plus the signal
 * number for a killed child, or nothing when the start fails. The second test first changes its
 * own signal state and opens a descriptor, then starts a probe that inspects what it was given and
 * reports through its exit status.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <map>

#include "platform/foundation/ProcessLaunch.hpp"
#include "tests/unit/foundation-bundle/LaunchedChildProbe.hpp"

namespace tessary::foundation {
namespace {

TEST(ProcessLaunch, ExitStatusAndStartFailure) {
    EXPECT_EQ(0, runProcess("/bin/sh", {"-c", "exit 0"}));
    EXPECT_EQ(3, runProcess("/bin/sh", {"-c", "exit 3"}));
    // The shell sends the signal to itself, as $$ is its own process id. SIGTERM is 15 on Linux,
    // so 143 is expected.
    EXPECT_EQ(128 + SIGTERM, runProcess("/bin/sh", {"-c", "kill -TERM $$"}));
    EXPECT_FALSE(runProcess("/nonexistent/program", {}));
    EXPECT_FALSE(runProcess("sh", {"-c", "exit 0"})) << "programs are named by path, never searched for";
}

TEST(ProcessLaunch, ChildGetsNullStreamsAndDefaultSignals) {
    namespace probe = tessary::testing::launchprobe;
    // The starter ignores SIGPIPE, blocks SIGTERM and holds a descriptor without close-on-exec;
    // none of it may reach the child.
    const int held = ::open("/dev/null", O_RDONLY);
    // If a standard descriptor were closed, open would reuse its number and the probe's search
    // from 3 upwards would not cover it.
    ASSERT_GE(held, 3);
    // This state belongs to the whole process. No assertion stands between here and the restore,
    // since an early return would leave later tests with SIGPIPE ignored and SIGTERM blocked.
    auto previousPipe = ::signal(SIGPIPE, SIG_IGN);
    sigset_t term, previousMask;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &term, &previousMask);

    const auto status =
        runProcess(std::filesystem::path(TESSARY_BUILD_DIR) / "tests" / probe::kProgramName, {});

    ::sigprocmask(SIG_SETMASK, &previousMask, nullptr);
    ::signal(SIGPIPE, previousPipe);
    ::close(held);
    // No value means the probe did not start, for instance because it was not built.
    ASSERT_TRUE(status);
    const std::map<int, const char*> meaning = {
        {probe::kStreamNotNull, "a standard stream is not /dev/null"},
        {probe::kDescriptorInherited, "a descriptor of the starter reached the child"},
        {probe::kSigpipeIgnored, "SIGPIPE stayed ignored"},
        {probe::kSignalsBlocked, "the starter's blocked signals came along"},
    };
    EXPECT_EQ(probe::kAsExpected, *status)
        << (meaning.count(*status) ? meaning.at(*status) : "unexpected status");
}

}  // namespace
}  // namespace tessary::foundation
