#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "app/collectors/ProcessCollector.hpp"
#include "tests/support/FakeTime.hpp"
#include "tests/unit/app/collectors/FixtureTree.hpp"

namespace tessary::app {
namespace {

using testing::FixtureTree;
using testing::ManualClock;

/// Moves the clock on by the requested time and lets the test change the tree meanwhile.
class AdvancingSleeper final : public Sleeper {
public:
    AdvancingSleeper(ManualClock& clock, std::function<void()> during)
        : clock_(clock), during_(std::move(during)) {}
    void sleepFor(std::chrono::microseconds duration) override {
        slept += duration;
        clock_.advance(duration);
        // Runs after the clock has moved but before the sleep returns, so what the collector reads
        // next sees the new time and the new counters together.
        if (during_) during_();
    }
    std::chrono::microseconds slept{0};

private:
    ManualClock& clock_;
    std::function<void()> during_;
};

// `rss` is the resident size in pages, as the kernel writes it (any text, to break it).
std::string statLine(int pid, const std::string& comm, int utime, int stime, int start,
                     const std::string& rss) {
    // The filler numbers keep each value in the place proc(5) gives it: utime and stime are fields
    // 14 and 15, the start time is 22 and the resident size 24. Adding or dropping one filler
    // would shift the fields after it.
    return std::to_string(pid) + " (" + comm + ") S 1 1 1 0 -1 0 0 0 0 0 " + std::to_string(utime) + " " +
           std::to_string(stime) + " 0 0 20 0 1 0 " + std::to_string(start) + " 1000 " + rss + "\n";
}

// During one second: firefox used ticks/s * 0.5, its content process * 0.25, bash 201 * 0.1,
// the text editor nothing; 301 exited and 400 started.
void runOneSecond(const FixtureTree& tree) {
    // Ticks per second differ between systems, so the steps are fractions of it. With 100 ticks,
    // firefox gains 50 (50 %), while 101 gains 100 / 8 = 12 in user and 12 in system time, 24 %
    // instead of 25. That rounding is why the tests allow a margin of 1.
    long hz = ::sysconf(_SC_CLK_TCK);
    tree.writeProc("100/stat", statLine(100, "firefox", 1000 + hz / 2, 200, 5000, "25000"));
    tree.writeProc("101/stat", statLine(101, "Web (Content)", 300 + hz / 8, 100 + hz / 8, 5100, "10000"));
    tree.writeProc("201/stat", statLine(201, "bash", 20 + hz / 10, 10, 3100, "1200"));
    tree.removeProc("301");
    tree.writeProc("400/stat", statLine(400, "newcomer", 1000, 0, 9000, "1"));
}

// Asked of the system, so the byte counts expected below hold for 4 KiB pages and for larger ones.
// The 64-bit type keeps the products from overflowing.
const std::uint64_t kPage = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));

TEST(ProcessCollector, CpuOfOneCoreOverTheIntervalAndResidentMemory) {
    FixtureTree tree("procfs-processes", "");
    ManualClock clock;
    AdvancingSleeper sleeper(clock, [&] { runOneSecond(tree); });
    ProcessCollector processes(tree.roots(), clock, sleeper);
    auto top = processes.top(false, 10, false, std::chrono::seconds(1));
    EXPECT_EQ(sleeper.slept, std::chrono::seconds(1));
    ASSERT_EQ(top.size(), 6u) << "301 exited and 400 has no measure yet";
    EXPECT_EQ(top[0].pid, 100);
    EXPECT_EQ(top[0].name, "firefox");
    EXPECT_NEAR(top[0].cpuPercent, 50.0, 1.0);
    EXPECT_EQ(top[0].memoryBytes, 25000 * kPage);
    EXPECT_EQ(top[1].pid, 101);
    EXPECT_EQ(top[1].name, "Web (Content)") << "a name with a parenthesis in it";
    EXPECT_NEAR(top[1].cpuPercent, 25.0, 1.0);
    EXPECT_EQ(top[2].pid, 201);
    EXPECT_NEAR(top[2].cpuPercent, 10.0, 1.0);
    EXPECT_EQ(top[3].pid, 300) << "idle ones by memory";
    EXPECT_EQ(top[3].name, "gnome-text-editor") << "the whole name from the command line";
    EXPECT_EQ(top[4].pid, 200);
    EXPECT_EQ(top[5].pid, 2) << "a kernel thread holds no memory of its own";
    for (const auto& p : top) EXPECT_EQ(p.processCount, 1);
}

// What a process list shows beside the numbers: the effective user (root's name from this
// machine's passwd, an unknown uid in digits), the state letter, the command line with its
// arguments, and the kernel's own threads marked by their flag, with no command line.
TEST(ProcessCollector, UserStateCommandLineAndKernelThreads) {
    FixtureTree tree("procfs-processes", "");
    ManualClock clock;
    AdvancingSleeper sleeper(clock, [&] {
        runOneSecond(tree);
        tree.writeProc("300/status", "Name:\tgnome-text-edit\nUid:\t0\t0\t0\t0\n");
        tree.writeProc("201/status", "Name:\tbash\nUid:\t1000\t4000000000\t1000\t1000\n");
        tree.writeProc("201/stat", statLine(201, "bash", 20, 10, 3100, "1200").replace(11, 1, "Z"));
        const char cmdline[] = "bash\0-c\0echo \x1b[31mred";  // the kernel ends each argument in NUL
        tree.writeProc("201/cmdline", std::string(cmdline, sizeof cmdline));
    });
    ProcessCollector processes(tree.roots(), clock, sleeper);
    std::map<int, ProcessReading> byPid;
    for (auto& p : processes.top(false, 10, false, std::chrono::seconds(1))) byPid[p.pid] = p;
    ASSERT_EQ(byPid.count(2) + byPid.count(100) + byPid.count(201) + byPid.count(300), 4u);

    EXPECT_TRUE(byPid[2].kernelThread);
    EXPECT_EQ(byPid[2].user, "root");
    EXPECT_EQ(byPid[2].commandLine, "");
    EXPECT_EQ(byPid[2].state, "S");

    EXPECT_FALSE(byPid[100].kernelThread);
    EXPECT_EQ(byPid[100].user, "root") << "the effective uid, not the real one (1000)";
    EXPECT_EQ(byPid[100].commandLine, "/usr/lib/firefox/firefox");

    EXPECT_EQ(byPid[201].state, "Z");
    EXPECT_EQ(byPid[201].user, "4000000000") << "a uid with no name is shown as its number";
    EXPECT_EQ(byPid[201].commandLine, "bash -c echo ?[31mred") << "arguments joined, escapes made harmless";

    EXPECT_EQ(byPid[300].user, "root");
    EXPECT_EQ(byPid[300].commandLine, "/usr/bin/gnome-text-editor --gapplication-service");
    EXPECT_EQ(byPid[200].user, "") << "no status to read";
}

// A resident size beyond any machine (2^62 pages) would wrap to 0 bytes when multiplied by the
// page size; it is unknown instead, and an unreadable resident size is unknown too, not 0.
TEST(ProcessCollector, MemoryBeyondAnyMachineOrUnreadableIsUnknown) {
    FixtureTree tree("procfs-processes", "");
    long hz = ::sysconf(_SC_CLK_TCK);
    ManualClock clock;
    AdvancingSleeper sleeper(clock, [&] {
        runOneSecond(tree);
        // Must follow runOneSecond, which writes 100/stat too: the later write is the one that
        // counts. With 4096-byte pages the product would be 2^74, whose low 64 bits are all zero.
        tree.writeProc("100/stat", statLine(100, "firefox", 1000 + hz / 2, 200, 5000, "4611686018427387904"));
        tree.writeProc("300/stat", statLine(300, "gnome-text-edit", 50, 50, 6000, "many"));
    });
    ProcessCollector processes(tree.roots(), clock, sleeper);
    auto top = processes.top(true, 10, false, std::chrono::seconds(1));
    for (const auto& p : top) {
        if (p.pid == 100 || p.pid == 300)
            EXPECT_FALSE(p.memoryBytes) << p.pid;
        else
            EXPECT_TRUE(p.memoryBytes) << p.pid;
    }
    // Process 100 has no known memory either, so this also fixes which of the two unknown ones
    // comes last.
    EXPECT_EQ(top.back().pid, 300) << "unknown memory sorts last";
}

TEST(ProcessCollector, SortByMemoryAndLimit) {
    FixtureTree tree("procfs-processes", "");
    ManualClock clock;
    AdvancingSleeper sleeper(clock, [&] { runOneSecond(tree); });
    ProcessCollector processes(tree.roots(), clock, sleeper);
    auto top = processes.top(true, 3, false, std::chrono::seconds(1));
    ASSERT_EQ(top.size(), 3u);
    EXPECT_EQ(top[0].pid, 100);
    EXPECT_EQ(top[1].pid, 101);
    EXPECT_EQ(top[2].pid, 300);
    // This call sleeps again and rewrites the same files, with 301 already gone. A limit of 0 is
    // raised to 1 instead of giving an empty list or meaning no limit.
    EXPECT_EQ(processes.top(true, 0, false, std::chrono::seconds(1)).size(), 1u) << "limit is at least 1";
}

TEST(ProcessCollector, GroupingByApplicationUnitElseByExecutable) {
    FixtureTree tree("procfs-processes", "");
    ManualClock clock;
    AdvancingSleeper sleeper(clock, [&] { runOneSecond(tree); });
    ProcessCollector processes(tree.roots(), clock, sleeper);
    auto top = processes.top(true, 10, true, std::chrono::seconds(1));
    ASSERT_EQ(top.size(), 4u);
    EXPECT_EQ(top[3].name, "kthreadd");
    EXPECT_EQ(top[0].name, "firefox");
    EXPECT_EQ(top[0].processCount, 2);
    EXPECT_EQ(top[0].pid, 100) << "the pid of its largest member";
    EXPECT_EQ(top[0].memoryBytes, 35000 * kPage);
    EXPECT_NEAR(top[0].cpuPercent, 75.0, 2.0);
    EXPECT_EQ(top[1].name, "org.gnome.TextEditor");
    EXPECT_EQ(top[2].name, "bash");
    EXPECT_EQ(top[2].processCount, 2);
    EXPECT_EQ(top[2].pid, 201);
    EXPECT_EQ(top[2].memoryBytes, 2200 * kPage);
}

// A group is shown as its largest member, state included; and a program that calls itself by a
// kernel thread's name groups apart from the kernel's threads, not marked as one of them.
TEST(ProcessCollector, AGroupIsItsLargestMemberAndKernelThreadsGroupApart) {
    FixtureTree tree("procfs-processes", "");
    const std::string impostor =
        "200 (kthreadd) S 1 200 200 0 -1 4194304 100 0 0 0 10 5 0 0 20 0 1 0 3000 1000000 1000\n";
    ManualClock clock;
    AdvancingSleeper sleeper(clock, [&] {
        runOneSecond(tree);
        tree.writeProc("201/stat", statLine(201, "bash", 20, 10, 3100, "1200").replace(11, 1, "Z"));
    });
    ProcessCollector processes(tree.roots(), clock, sleeper);
    auto named = [](const std::vector<ProcessReading>& list, const std::string& name) {
        std::vector<ProcessReading> found;
        for (const auto& p : list)
            if (p.name == name) found.push_back(p);
        return found;
    };
    const auto bash = named(processes.top(true, 10, true, std::chrono::seconds(1)), "bash");
    ASSERT_EQ(bash.size(), 1u);
    EXPECT_EQ(bash[0].processCount, 2);
    EXPECT_EQ(bash[0].pid, 201);
    EXPECT_EQ(bash[0].state, "Z") << "the state of the member shown, not of the first one found";

    tree.writeProc("200/stat", impostor);
    const auto kthreadd = named(processes.top(true, 10, true, std::chrono::seconds(1)), "kthreadd");
    ASSERT_EQ(kthreadd.size(), 2u);
    for (const auto& group : kthreadd) {
        EXPECT_EQ(group.processCount, 1) << group.pid;
        EXPECT_EQ(group.kernelThread, group.pid == 2) << group.pid;
    }
}

// The desktop prefix goes, and so does the instance at the end, be it a number after a dash or hex
// digits after a dash or an @. In the Terminal case the name comes from the slice, not from the
// scope nested in it. The escape \x2d, as systemd writes a dash inside a name, turns back into a
// dash, giving "my-tool". A login session or a system service belongs to no application, so the
// result is empty and no name is made up.
TEST(ProcessCollector, ApplicationsOfCgroups) {
    const std::string prefix = "0::/user.slice/user-1000.slice/user@1000.service/app.slice/";
    struct Case {
        std::string cgroup;
        std::optional<std::string> app;
    } cases[] = {
        {prefix + "app-gnome-firefox-4242.scope", "firefox"},
        {prefix + "app-org.gnome.Terminal.slice/vte-spawn-1.scope", "org.gnome.Terminal"},
        {prefix + "app-kde-org.kde.systemsettings@0a1b2c3d4e5f60718293a4b5c6d7e8f9.service",
         "org.kde.systemsettings"},
        {prefix + "app-flatpak-org.example.Editor-77.scope", "org.example.Editor"},
        {prefix + "app-kde-org.kde.konsole@4b3c9e1a7f2d4e6c.service", "org.kde.konsole"},
        {prefix + "app-code-0a1b2c3d4e5f60718293a4b5c6d7e8f9.scope", "code"},
        {prefix + "app-gnome-my\\x2dtool-12.scope", "my-tool"},
        {prefix + "pipewire.service", "pipewire"},
        {"0::/user.slice/user-1000.slice/session-2.scope", std::nullopt},
        {"0::/system.slice/cron.service", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(applicationOfCgroup(c.cgroup), c.app) << c.cgroup;
}

}  // namespace
}  // namespace tessary::app
