// Opens the gallery page in headless Chromium and takes a screenshot: every picture loads
// and the page logs nothing to its console.
#include <gtest/gtest.h>

#include <sstream>

#include "tests/integration/render/HostProcess.hpp"
#include "tests/support/TempDir.hpp"

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;

const char* const kChromiumCandidates[] = {"/usr/bin/chromium", "/usr/bin/chromium-browser"};

// Returns the first candidate that can be executed, or an empty string, on which SetUp skips the
// test.
std::string chromium() {
    for (const char* candidate : kChromiumCandidates) {
        if (::access(candidate, X_OK) == 0) return candidate;
    }
    return {};
}

// Chromium writes each console message of the page as a line with "CONSOLE" in it.
std::vector<std::string> consoleLines(const std::string& log) {
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.find(":CONSOLE") != std::string::npos) lines.push_back(line);
    }
    return lines;
}

class GalleryScreenshotTest : public ::testing::Test {
protected:
    void SetUp() override {
        browser = chromium();
        if (browser.empty())
            GTEST_SKIP() << "chromium is not installed (Debian package 'chromium'); screenshot test skipped";
        // Rendered afresh for each test, so one test can delete a picture without affecting the
        // other.
        HostRun run = runProgram({hostPath(), "render", "--snapshot", sharePath("snapshot-full.json"),
                                  "--out", gallery.path().string()},
                                 scratch.path());
        ASSERT_EQ(run.status, 0) << run.err;
    }

    HostRun screenshot(const fs::path& png) {
        // The timeout command ends a hung browser after 120 seconds with a non-zero status, which
        // the callers' check catches. Logging to stderr is what brings the page's console messages
        // into run.err, and the profile folder keeps the run apart from the user's own browser
        // data.
        return runProgram(
            {"/usr/bin/timeout", "120", browser, "--headless", "--no-sandbox", "--disable-gpu",
             "--hide-scrollbars", "--no-first-run", "--window-size=1500,2600", "--enable-logging=stderr",
             "--v=0", "--user-data-dir=" + (scratch.path() / "profile").string(),
             "--screenshot=" + png.string(), "file://" + (gallery.path() / "index.html").string()},
            scratch.path());
    }

    std::string browser;
    TempDir scratch;
    TempDir gallery;
};

TEST_F(GalleryScreenshotTest, GalleryLoadsEveryPictureWithoutConsoleErrors) {
    fs::path png = scratch.path() / "gallery.png";
    HostRun run = screenshot(png);
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_TRUE(fs::exists(png)) << run.err;
    EXPECT_GT(fs::file_size(png), 10000u);
    std::vector<std::string> console = consoleLines(run.err);
    // The message is evaluated only when the check fails, so front() is never called on an empty
    // list.
    EXPECT_TRUE(console.empty()) << console.front();
}

TEST_F(GalleryScreenshotTest, AMissingPictureShowsUpOnTheConsole) {
    // The counterpart to the test above: it shows that a broken picture does reach the console, so
    // an empty console there means something. The page still refers to the deleted file.
    fs::remove(gallery.path() / "BatteryWidget-systemSmall-dark@2x.png");
    HostRun run = screenshot(scratch.path() / "broken.png");
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> console = consoleLines(run.err);
    // Has to stop the test here, because the next line reads the first element.
    ASSERT_FALSE(console.empty());
    EXPECT_NE(console.front().find("missing picture"), std::string::npos) << console.front();
}

}  // namespace
}  // namespace tessary::testing
