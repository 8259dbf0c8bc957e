/*
 * Runs the simulator program as a separate process and checks it from outside, through its exit
 * status, its printed text and its socket. The fixture's tests start a daemon on a socket in a
 * temporary folder, wait until it announces its profile, then talk to it as a direct client or
 * through short-lived `ctl` runs. The command-line tests need no daemon and look at just the
 * status and the message. Both kinds share one path: spawn with the output on a pipe, read up to a
 * marker or the end of the stream, then reap the child.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/base/UniqueFd.hpp"
#include "platform/smc/SimulatorClient.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/unit/smc/RecordHelpers.hpp"

extern char** environ;

namespace tessary::smc {
namespace {

using nlohmann::json;

const std::string kProgram = std::string(TESSARY_BUILD_DIR) + "/bin/tessary-smc-sim";
// Also the limit for reading the whole output of a short command, not just for a daemon's start.
constexpr int kStartTimeoutMs = 10000;

// A pid of -1 means nothing was started; callers must check it before they signal or wait.
struct Started {
    pid_t pid = -1;
    UniqueFd output;  // the child's stdout and stderr together
};

Started start(const std::vector<std::string>& arguments) {
    int pipeFds[2];
    // Close-on-exec drops the original pipe ends in the child, while the copies dup2 makes on
    // stdout and stderr stay open.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {};
    UniqueFd readEnd(pipeFds[0]);
    UniqueFd writeEnd(pipeFds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDERR_FILENO);
    std::vector<std::string> all = {kProgram};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // These pointers go into the strings of `all`, so `all` has to be complete before this loop
    // and must outlive the spawn.
    for (auto& argument : all) argv.push_back(argument.data());
    argv.push_back(nullptr);
    Started started;
    // posix_spawn returns an error number and may leave the pid unspecified on failure, hence the
    // reset to -1.
    if (posix_spawn(&started.pid, kProgram.c_str(), &actions, nullptr, argv.data(), environ) != 0)
        started.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end closes on return. If it stayed open, the reader would never see the
    // end of the stream.
    started.output = std::move(readEnd);
    return started;
}

/// Reads from `fd` until `marker` shows up, the stream ends, or the deadline passes.
std::string readUntil(int fd, const std::string& marker, int timeoutMs) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The search covers the whole text gathered so far, so a marker split across two reads is
    // still found. The result can run past the marker by whatever came in the same read.
    while (text.find(marker) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The deadline is for the whole call: with 10000 ms given and 4000 ms spent, the next poll
        // waits at most 6000 ms.
        if (left.count() <= 0) break;
        pollfd waiting{fd, POLLIN, 0};
        if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[512];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

// A status of -1 covers a program that did not start or was ended by a signal, which no real exit
// status (0 to 255) can be mistaken for.
struct Finished {
    int status = -1;
    std::string output;
};

/// Runs the program to its end and collects everything it printed.
Finished run(const std::vector<std::string>& arguments) {
    Started started = start(arguments);
    Finished finished;
    // Waiting on pid -1 would reap an arbitrary child of the test process.
    if (started.pid < 0) return finished;
    // Text output has no NUL byte, so this marker is never met and reading goes on to the end of
    // the stream. Reading comes before waiting because a child blocked on a full pipe would never
    // exit.
    finished.output = readUntil(started.output.get(), std::string(1, '\0'), kStartTimeoutMs);
    int status = 0;
    ::waitpid(started.pid, &status, 0);
    finished.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return finished;
}

class SimulatorDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        daemon = start({"serve", "--profile", "apple-silicon", "--socket", socketPath});
        ASSERT_GT(daemon.pid, 0);
        // The tests connect right after this, so they depend on the message as the sign that the
        // daemon is ready.
        const auto said = readUntil(daemon.output.get(), "serving profile", kStartTimeoutMs);
        ASSERT_NE(said.find("serving profile apple-silicon"), std::string::npos) << said;
    }
    void TearDown() override {
        // GoogleTest calls TearDown even when an assertion in SetUp failed, so there may be no
        // daemon; kill with -1 would signal every process it may.
        if (daemon.pid > 0) {
            ::kill(daemon.pid, SIGTERM);
            ::waitpid(daemon.pid, nullptr, 0);
        }
    }
    json ctlJson(const std::vector<std::string>& command) {
        std::vector<std::string> arguments = {"ctl", "--socket", socketPath};
        arguments.insert(arguments.end(), command.begin(), command.end());
        const auto finished = run(arguments);
        EXPECT_EQ(finished.status, 0) << finished.output;
        // Without exceptions, bad JSON gives a discarded value, which fails the callers' is_array
        // checks. Since stderr shares the pipe, a stray warning would spoil the parse too.
        return json::parse(finished.output, nullptr, false);
    }

    // Declared before `socketPath`, whose initializer uses it.
    tessary::testing::TempDir folder;
    std::string socketPath = (folder.path() / "smc.sock").string();
    Started daemon;
};

TEST_F(SimulatorDaemon, ServesRecordsAndShowsTheirEffect) {
    SimulatorClient client(socketPath);
    const auto handle = client.open();
    ASSERT_TRUE(handle);
    Record output{};
    ASSERT_EQ(client.call(*handle, kSMCSelector,
                          testing::makeRequest("F1md", kCommandWriteBytes, 1, "ui8 ", {1}), output),
              kReturnSuccess);
    // The four bytes are a little-endian float: 0x451C4000 is 1.220703125 × 2048 = 2500, the
    // target and actual speed expected of fan 1 below.
    ASSERT_EQ(
        client.call(*handle, kSMCSelector,
                    testing::makeRequest("F1Tg", kCommandWriteBytes, 4, "flt ", {0x00, 0x40, 0x1C, 0x45}),
                    output),
        kReturnSuccess);

    const json fans = ctlJson({"fans", "--json"});
    ASSERT_TRUE(fans.is_array()) << fans;
    ASSERT_EQ(fans.size(), 2u);
    // Fan 0 was not written to, so it shows that the mode change stayed with fan 1.
    EXPECT_EQ(fans[0]["mode"], "auto");
    EXPECT_EQ(fans[1], (json{{"index", 1},
                             {"mode", "manual"},
                             {"min", 1300},
                             {"max", 6400},
                             {"target", 2500},
                             {"actual", 2500}}));

    const auto socketLast = run({"ctl", "fans", "--json", "--socket", socketPath});
    EXPECT_EQ(socketLast.status, 0) << socketLast.output;
    EXPECT_EQ(json::parse(socketLast.output, nullptr, false), fans);

    const json journal = ctlJson({"journal", "--json", "--clear"});
    ASSERT_TRUE(journal.is_array()) << journal;
    // Two entries for the two writes: the `fans` queries in between leave none.
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_EQ(journal[0], (json{{"command", "write"},
                                {"key", "F1md"},
                                {"size", 1},
                                {"type", "ui8 "},
                                {"bytes", "01"},
                                {"returnCode", 0}}));
    EXPECT_EQ(journal[1]["bytes"], "00401c45");
    // The earlier call printed the entries and then cleared them, so a second look finds an empty
    // array.
    EXPECT_TRUE(ctlJson({"journal", "--json"}).empty());
}

TEST_F(SimulatorDaemon, StopsOnSigtermAndRemovesItsSocket) {
    ASSERT_EQ(::kill(daemon.pid, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(daemon.pid, &status, 0), daemon.pid);
    // The child is already reaped and its pid may be reused, so TearDown must not signal it.
    daemon.pid = -1;
    // A normal exit with 0 means the daemon handled the signal; the default action would have
    // ended it without an exit status.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(std::filesystem::exists(socketPath));
}

TEST(SimulatorCommandLine, BadArgumentsGetAMessageAndAFailingStatus) {
    struct Case {
        std::vector<std::string> arguments;
        int status;
        const char* says;
    };
    // Status 2 is for arguments that are malformed or missing, 1 for well-formed ones that fail
    // when carried out. The `ctl` rows that name /tmp/x.sock expect 2, so arguments have to be
    // checked before connecting, as a failed connection gives 1.
    const Case cases[] = {
        {{}, 2, "a command is needed"},
        {{"serve", "--socket", "/tmp/x.sock"}, 2, "--profile"},
        {{"serve", "--profile", "nosuch", "--socket", "/tmp/x.sock"}, 1, "no shipped profile"},
        {{"serve", "--profile", "intel", "--socket", "/tmp/x.sock", "--load", "200"}, 2, "percentage"},
        {{"ctl", "fans"}, 2, "--socket"},
        {{"ctl", "--socket", "/nonexistent/smc.sock", "fans"}, 1, "cannot connect"},
        {{"ctl", "--socket", "/tmp/x.sock", "fail", "F0Tg", "two", "1"}, 2, "not a whole number"},
        {{"ctl", "--socket", "/tmp/x.sock", "set-temp", "hot"}, 2, "not a number"},
        // Options in any order, the socket after the command too.
        {{"ctl", "fail", "F0Tg", "two", "1", "--socket", "/tmp/x.sock"}, 2, "not a whole number"},
        {{"serve", "--load", "200", "--socket", "/tmp/x.sock", "--profile", "intel"}, 2, "percentage"},
        {{"ctl", "--socket", "/tmp/x.sock", "fans", "extra"}, 2, "extra"},
        {{"ctl", "--socket", "/tmp/x.sock", "bogus"}, 2, "bogus"},
    };
    for (const auto& c : cases) {
        const auto finished = run(c.arguments);
        EXPECT_EQ(finished.status, c.status) << finished.output;
        EXPECT_NE(finished.output.find(c.says), std::string::npos) << finished.output;
    }
}

TEST(SimulatorCommandLine, HelpOnEveryCommand) {
    // Help wins over missing required options: `ctl fail --help` succeeds with neither a socket
    // nor the command's own arguments.
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{"--help"}, "ctl"},
        {{"serve", "--help"}, "--profile"},
        {{"ctl", "--help"}, "journal"},
        {{"ctl", "fail", "--help"}, "COUNT"},
    };
    for (const auto& [arguments, says] : cases) {
        const auto finished = run(arguments);
        EXPECT_EQ(finished.status, 0) << finished.output;
        EXPECT_NE(finished.output.find(says), std::string::npos) << finished.output;
    }
}

}  // namespace
}  // namespace tessary::smc
