/*
 * Drives the built program's `top` dashboard in a detached tmux window and judges it by the text
 * tmux captures. The fixture makes a temporary home and one base environment, from which the
 * service, the one-shot calls and the dashboard all get theirs. The first test starts a service on
 * fixture trees, waits until it is ready and has a memory reading, then opens the dashboard on it,
 * sends keys and resizes the window. The second starts no service and checks local sampling and
 * output without colour. The dashboard redraws in its own time, so changes are polled for rather
 * than read once.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

#include "app/tools/ToolText.hpp"
#include "tests/integration/app/TmuxScreen.hpp"
#include "tests/integration/mcp/ChildProcess.hpp"
#include "tests/support/LocalProcesses.hpp"
#include "tests/support/OwnHome.hpp"
#include "tests/support/TempDir.hpp"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Env = testing::EnvironmentChanges;

// Taken from the build tree, so the program has to be built before these tests can run.
const fs::path kCli = fs::path(TESSARY_BUILD_DIR) / "bin" / "tessary";

// Blank lines in between are kept, but a final newline adds no empty line: "a\n\nb\n" gives "a",
// "" and "b". The number of lines can therefore be held against the window's height.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// Counts UTF-8 characters by passing over continuation bytes, those of the form 10xxxxxx: the
// bytes C3 A9 count as one. This is characters, not columns, so a double-width one also counts as
// one.
std::size_t characters(const std::string& text) {
    std::size_t count = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++count;
    return count;
}

// Whether a screen captured with its escapes sets a foreground or background colour (SGR 30-38,
// 40-48, 90-97 or 100-107); bold and the resets to the default colours (39, 49) are no colour.
bool hasColour(const std::string& escaped) {
    for (std::size_t at = escaped.find("\x1b["); at != std::string::npos;
         at = escaped.find("\x1b[", at + 2)) {
        const std::size_t end = escaped.find('m', at);
        // With no 'm' after this escape there is none after a later one either, so the search can
        // end.
        if (end == std::string::npos) break;
        std::string params = escaped.substr(at + 2, end - at - 2);
        // `<=` lets an empty list run once: "\x1b[m" gives code 0, a reset. "1;31" gives 1, then
        // 31, which is a colour. For "38;5;4" the 38 already decides, so its arguments are never
        // taken for codes.
        for (std::size_t start = 0; start <= params.size();) {
            std::size_t stop = params.find(';', start);
            if (stop == std::string::npos) stop = params.size();
            const int code = std::atoi(params.substr(start, stop - start).c_str());
            if ((code >= 30 && code <= 38) || (code >= 40 && code <= 48) || (code >= 90 && code <= 97) ||
                (code >= 100 && code <= 107))
                return true;
            start = stop + 1;
        }
    }
    return false;
}

/// `tessary top` in a tmux server of the test's own, with a home of its own, on this machine's
/// live data.
class TessaryTopTest : public ::testing::Test {
protected:
    TessaryTopTest() {
        ::signal(SIGPIPE, SIG_IGN);
        // The UTF-8 locale goes to tmux as well as to the programs under test, so what the
        // dashboard draws does not depend on the locale of the machine.
        env_ = testing::ownHomeEnvironment(dir_.path(), {{"LANG", "C.UTF-8"}, {"LC_ALL", "C.UTF-8"}});
        terminal_.emplace(dir_.path(), env_);
    }

    void SetUp() override {
        if (testing::tmuxProgram().empty())
            GTEST_SKIP() << "tmux is not installed; the dashboard is driven through tmux";
    }

    // Runs a program to its end with its input closed and returns its exit status, or -1 when
    // there is none, with its standard output. Standard error is read and dropped. An empty `env`
    // stands for the fixture's own.
    std::pair<int, std::string> run(const fs::path& program, const std::vector<std::string>& args,
                                    Env env = {}) {
        if (env.empty()) env = env_;
        testing::ChildProcess child(program.string(), env, args);
        child.closeInput();
        std::string out = child.rest(false);
        (void)child.rest(true);
        return {child.wait().value_or(-1), out};
    }

    std::string tmux(std::vector<std::string> args) { return terminal_->tmux(std::move(args)); }

    // Starts `tessary top ARGS` in a W x H window; the shell line after it reports its exit status.
    void startTop(const std::string& args, int width, int height, Env env = {}) {
        // A tmux window closes when its command ends. The sleep keeps the shell alive after the
        // dashboard quits, so that the EXIT line and the restored screen can still be captured.
        ASSERT_TRUE(terminal_->start(kCli.string() + " top " + args + "; echo EXIT=$?; sleep 60", width,
                                     height, env));
    }

    std::string screen(bool escapes = false) { return terminal_->screen(escapes); }
    std::string waitForScreen(const std::function<bool(const std::string&)>& wanted) {
        return terminal_->waitForScreen(wanted);
    }
    std::string waitForText(const std::string& text) { return terminal_->waitForText(text); }

    // Declared before terminal_ and so destroyed after it: the tmux server is told to quit while
    // the folder with its socket still exists.
    tessary::testing::TempDir dir_;
    Env env_;
    std::optional<testing::TmuxScreen> terminal_;
};

TEST_F(TessaryTopTest, ShowsTheServiceReadingsSortsResizesAndQuitsRestoringTheTerminal) {
    const fs::path notifyPath = dir_.path() / "notify.sock";
    // Has to exist before the service starts, because the service learns the socket from its
    // environment.
    testing::NotifyListener notify(notifyPath);
    // The service reads a laptop's fixture tree: four CPUs, its load and task counts.
    Env serviceEnv = env_;
    serviceEnv.push_back(notify.environment());
    serviceEnv.push_back(
        {"TESSARY_PROCFS_ROOT", std::string(TESSARY_SOURCE_DIR) + "/tests/fixtures/procfs-laptop"});
    serviceEnv.push_back(
        {"TESSARY_SYSFS_ROOT", std::string(TESSARY_SOURCE_DIR) + "/tests/fixtures/sysfs-laptop"});
    testing::ChildProcess service(kCli.string(), serviceEnv);
    ASSERT_TRUE(service.started());
    ASSERT_TRUE(notify.waitFor("READY=1"));
    json memory;
    // Being ready does not yet mean that there is a reading, so the call is repeated until the
    // total is a number. Parsing with exceptions off turns unfinished output into a value that is
    // no object, which only means another try.
    ASSERT_TRUE(testing::waitUntil([&] {
        memory = json::parse(run(kCli, {"call", "get_memory", "--json"}).second, nullptr, false);
        return memory.is_object() && memory["json"]["totalBytes"].is_number();
    }));

    ASSERT_NO_FATAL_FAILURE(startTop("", 100, 40));
    const long cpus = 4;
    // The space after the number keeps "cpu1 " from matching "cpu10 ". Waiting for the last CPU,
    // "cpu3 ", avoids judging a frame that has only some of them.
    const std::string lastCpu = "cpu" + std::to_string(cpus - 1) + " ";
    std::string shown = waitForScreen([&](const std::string& s) {
        return s.find("(service)") != std::string::npos && s.find(lastCpu) != std::string::npos;
    });
    for (long cpu = 0; cpu < cpus; ++cpu)
        EXPECT_NE(shown.find("cpu" + std::to_string(cpu) + " "), std::string::npos) << "cpu" << cpu << "\n"
                                                                                    << shown;
    for (const char* area :
         {"CPU ", "Memory ", "Temperatures hottest", "Disks read", "Network ", "Processes by CPU"})
        EXPECT_NE(shown.find(area), std::string::npos) << area << "\n" << shown;
    // The memory area shows the service's own total, in the tools' own wording.
    EXPECT_NE(shown.find("of " + app::bytesText(memory["json"]["totalBytes"].get<double>())),
              std::string::npos)
        << shown;
    EXPECT_NE(screen(true).find("\x1b["), std::string::npos) << "colours are on by default";
    // The machine's facts as the service's get_cpu gives them from the tree.
    for (const char* fact : {"load 0.52 0.58 0.59", "345 tasks, 2 running", "PID USER      S   CPU%"})
        EXPECT_NE(shown.find(fact), std::string::npos) << fact << "\n" << shown;

    // Grouping is asked of the service with each refresh; k shows the kernel's threads.
    tmux({"send-keys", "g"});
    waitForText("Processes by CPU, grouped by application");
    tmux({"send-keys", "g"});
    waitForScreen([](const std::string& s) {
        // The ungrouped heading is the beginning of the grouped one, so finding it proves nothing
        // until "grouped" is gone too.
        return s.find("Processes by CPU") != std::string::npos && s.find("grouped") == std::string::npos;
    });
    tmux({"send-keys", "k"});
    waitForText("Processes by CPU, kernel threads shown");
    tmux({"send-keys", "k"});

    tmux({"send-keys", "m"});
    waitForText("Processes by memory");
    tmux({"send-keys", "c"});
    // The screen showed "Processes by memory" just before, so this heading can only follow the c
    // key.
    waitForText("Processes by CPU");

    struct Size {
        int width, height;
    };
    for (const Size size : {Size{80, 24}, Size{60, 20}}) {
        tmux({"resize-window", "-x", std::to_string(size.width), "-y", std::to_string(size.height)});
        // Frames caught between the resize and the redraw fail one of these conditions and are
        // read again.
        shown = waitForScreen([&](const std::string& s) {
            const auto lines = linesOf(s);
            // Redrawn at the new size: the header on top again, nothing past the edges.
            return !lines.empty() && lines.front().starts_with("Tessary top") &&
                   lines.size() <= static_cast<std::size_t>(size.height) &&
                   s.find("Processes by") != std::string::npos &&
                   std::all_of(lines.begin(), lines.end(), [&](const std::string& l) {
                       return characters(l) <= static_cast<std::size_t>(size.width);
                   });
        });
        // At 60x20 only the process heading is required, as part of the wait above.
        if (size.width == 80 && cpus <= 6) {  // every area fits at 80x24 while the CPUs take two rows at most
            for (const char* area : {"CPU ", "Memory ", "Temperatures", "Disks", "Network ", "Processes by"})
                EXPECT_NE(shown.find(area), std::string::npos) << area << "\n" << shown;
        }
    }

    tmux({"send-keys", "q"});
    shown = waitForText("EXIT=0");
    // The shell prints its EXIT line on the screen it gets back, so the dashboard's header must no
    // longer be there.
    EXPECT_EQ(shown.find("Tessary top"), std::string::npos) << "the dashboard's screen stayed:\n" << shown;

    ::kill(service.pid(), SIGTERM);
    EXPECT_EQ(service.wait(), 0);
}

TEST_F(TessaryTopTest, WithoutAServiceSamplesHereAndWithoutColourIsPlainAscii) {
    // Colour is turned off in two separate ways: by the option, with NO_COLOR given no value, and
    // by NO_COLOR=1 without the option. Each has to be enough alone.
    struct Case {
        const char* args;
        std::optional<std::string> noColor;
    };
    for (const Case& c : {Case{"--no-color", std::nullopt}, Case{"", "1"}}) {
        SCOPED_TRACE(c.args);
        Env env = env_;
        env.push_back({"NO_COLOR", c.noColor});
        ASSERT_NO_FATAL_FAILURE(startTop(c.args, 100, 30, env));
        waitForScreen([](const std::string& s) {
            return s.find("(sampled here: no service answered)") != std::string::npos &&
                   s.find("Processes by CPU") != std::string::npos;
        });
        const std::string escaped = screen(true);
        EXPECT_FALSE(hasColour(escaped)) << escaped;
        // The escape byte 0x1b is itself below 0x80, so bold and resets pass here. What fails is
        // any byte of a character outside ASCII, such as a line-drawing one.
        EXPECT_TRUE(std::all_of(escaped.begin(), escaped.end(), [](char ch) {
            return static_cast<unsigned char>(ch) < 0x80;
        })) << escaped;
        // Sampled here, g groups the processes by application and back.
        tmux({"send-keys", "g"});
        waitForText("Processes by CPU, grouped by application");
        tmux({"send-keys", "g"});
        waitForScreen([](const std::string& s) {
            return s.find("Processes by CPU") != std::string::npos && s.find("grouped") == std::string::npos;
        });
        tmux({"send-keys", "q"});
        waitForText("EXIT=0");
        terminal_->stop();
    }
}

}  // namespace
}  // namespace tessary
