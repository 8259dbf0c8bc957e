// The built widget host's render and watch commands with the built extension.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>

#include "tests/integration/render/HostProcess.hpp"
#include "tests/support/TempDir.hpp"

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;

// Three kinds, three families and two appearances make the 3 * 3 * 2 = 18 pictures the first test
// expects. A new kind or family here therefore changes that count as well as the loops that build
// file names.
const std::vector<std::string> kKinds{"SystemOverviewWidget", "BatteryWidget", "NetworkWidget"};
const std::vector<std::string> kFamilies{"systemSmall", "systemMedium", "systemLarge"};

// Width and height from a PNG's header.
std::pair<std::uint32_t, std::uint32_t> pngSize(const fs::path& file) {
    std::string bytes = readWhole(file);
    // A PNG starts with an 8-byte signature whose bytes 1 to 3 spell "PNG". The header chunk's
    // length and type take the next 8 bytes, so the width sits at offset 16 and the height at 20,
    // and 24 bytes are enough. A missing, short or foreign file gives {0, 0}, which matches no
    // size the tests expect.
    if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0) return {0, 0};
    // PNG integers are big-endian. Each byte goes through uint8_t first because char may be
    // signed, and a byte such as 0xFC would otherwise widen to a number with all its high bits
    // set. The bytes 00 00 02 FC give 2 * 256 + 252 = 764.
    auto be32 = [&](std::size_t at) {
        return (std::uint32_t(std::uint8_t(bytes[at])) << 24) |
               (std::uint32_t(std::uint8_t(bytes[at + 1])) << 16) |
               (std::uint32_t(std::uint8_t(bytes[at + 2])) << 8) | std::uint32_t(std::uint8_t(bytes[at + 3]));
    };
    return {be32(16), be32(20)};
}

// Each test gets a new fixture object, and with it its own pair of folders, so no test sees the
// pictures or logs of another.
class HostRenderTest : public ::testing::Test {
protected:
    // Takes the arguments by value so that the program and its command can be put in front of
    // them. The output files in `scratch` are overwritten by the next call, but their text has
    // already been copied into the returned HostRun.
    HostRun render(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {hostPath(), "render"});
        return runProgram(arguments, scratch.path());
    }
    // Captured output and input files go here, apart from `out`, so that checks on what `out`
    // contains see no files from the harness.
    TempDir scratch;
    TempDir out;
};

TEST_F(HostRenderTest, RendersEveryWidgetAndFamilyInBothAppearancesWithAGallery) {
    // Fixing the clock with --now makes the dates on the page predictable: the reload time checked
    // below, 09:32:13, is five minutes after this 09:27:13.
    HostRun run = render({"--snapshot", sharePath("snapshot-full.json"), "--now", "2026-03-14T09:27:13Z",
                          "--out", out.path().string()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("rendered 18 pictures"), std::string::npos) << run.out;
    std::string page = readWhole(out.path() / "index.html");
    for (const std::string& kind : kKinds) {
        for (const std::string& family : kFamilies) {
            for (const char* appearance : {"light", "dark"}) {
                std::string stem = kind + "-" + family + "-" + std::string(appearance);
                // The vector file has no scale in its name, while the PNG carries "@2x". No
                // --scale is given here, so this also pins 2 as the default.
                EXPECT_TRUE(fs::exists(out.path() / (stem + ".svg"))) << stem;
                EXPECT_NE(page.find("src=\"" + stem + "@2x.png\""), std::string::npos) << stem;
                ASSERT_TRUE(fs::exists(out.path() / (stem + "@2x.png"))) << stem;
            }
        }
    }
    // Sizes are in pixels at scale 2: the 340 here is twice the 170 that the same family gives at
    // scale 1 in the next test.
    EXPECT_EQ(pngSize(out.path() / "BatteryWidget-systemSmall-dark@2x.png"), std::make_pair(340u, 340u));
    EXPECT_EQ(pngSize(out.path() / "NetworkWidget-systemMedium-light@2x.png"), std::make_pair(728u, 340u));
    EXPECT_EQ(pngSize(out.path() / "SystemOverviewWidget-systemLarge-light@2x.png"),
              std::make_pair(728u, 764u));
    // The snapshot's values stand beside the pictures, with the entry's dates.
    EXPECT_NE(page.find("<td>batteryPercent</td><td>87.46</td>"), std::string::npos);
    EXPECT_NE(page.find("<td>batteryHealth</td><td>good</td>"), std::string::npos);
    EXPECT_NE(page.find("reload after 2026-03-14T09:32:13Z"), std::string::npos);
    // The host warns about placeholder boxes when the symbol font is missing, so this test passes
    // only on a machine where that font is installed.
    EXPECT_EQ(run.err.find("placeholder box"), std::string::npos) << run.err;
}

TEST_F(HostRenderTest, OneWidgetFamilyAndAppearanceAtOneX) {
    HostRun run = render({"--kind", "NetworkWidget", "--family", "systemSmall", "--appearance", "dark",
                          "--scale", "1", "--preview", "--out", out.path().string()});
    ASSERT_EQ(run.status, 0) << run.err;
    // At scale 1 the name has no "@" suffix at all, unlike the "@2x" names above.
    EXPECT_EQ(pngSize(out.path() / "NetworkWidget-systemSmall-dark.png"), std::make_pair(170u, 170u));
    EXPECT_FALSE(fs::exists(out.path() / "NetworkWidget-systemSmall-light.png"));
    EXPECT_NE(readWhole(out.path() / "index.html").find("Preview"), std::string::npos);
}

TEST_F(HostRenderTest, WithoutASnapshotOptionReadsTheExtensionsOwnFile) {
    TempDir dataHome;
    fs::copy_file(sharePath("snapshot-desktop.json"), dataHome.path() / "widget_data.json");
    // Must be set before render(), because startProgram hands the child this process's environment
    // as it is at the moment of the start.
    ScopedEnv env("XDG_DATA_HOME", dataHome.path().c_str());
    HostRun run =
        render({"--kind", "BatteryWidget", "--family", "systemSmall", "--out", out.path().string()});
    ASSERT_EQ(run.status, 0) << run.err;
    std::string page = readWhole(out.path() / "index.html");
    // The page names the file it was drawn from, which shows that the copy in the temporary data
    // folder was read and not some other snapshot on the machine.
    EXPECT_NE(page.find((dataHome.path() / "widget_data.json").string()), std::string::npos);
    EXPECT_NE(page.find("<td>thermalState</td><td>Critical</td>"), std::string::npos);
}

// Mistakes in the command line itself end with status 2, and failures met while reading or writing
// files end with status 1. Both kinds must carry the command's prefix on stderr.
TEST_F(HostRenderTest, WrongArgumentsGetClearErrors) {
    // A plain file used below as the parent of the output folder. Creating a folder beneath it
    // fails even for root, so the case works under any user.
    fs::path file = scratch.path() / "a-file";
    std::ofstream(file) << "x";
    const fs::path fifo = scratch.path() / "fifo";
    // Nothing ever writes to this pipe, so a host that simply opened it for reading would block,
    // and runProgram waits without a time limit.
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    const fs::path zeros = scratch.path() / "zeros.json";
    // The name looks like an ordinary snapshot, but the link leads to a device that never reaches
    // an end, so the type has to be judged on the link's target.
    fs::create_symlink("/dev/zero", zeros);
    const fs::path huge = scratch.path() / "huge.json";
    // 2 * 1024 * 1024 spaces make a regular file of 2097152 bytes. It passes the file type check
    // and so reaches the size check.
    std::ofstream(huge) << std::string(2 * 1024 * 1024, ' ');
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string message;
    };
    const std::string dir = out.path().string();
    const Case cases[] = {
        {{"--kind", "ClockWidget", "--out", dir},
         2,
         "unknown kind 'ClockWidget' (kinds: SystemOverviewWidget, BatteryWidget, NetworkWidget, or all)"},
        {{"--family", "huge", "--out", dir}, 2, "unknown family 'huge'"},
        {{"--family", "accessoryInline", "--out", dir}, 2, "'accessoryInline' is not placed on the desktop"},
        {{"--appearance", "sepia", "--out", dir},
         2,
         "unknown appearance 'sepia' (appearances: light, dark, both)"},
        {{"--scale", "3", "--out", dir}, 2, "--scale must be 1 or 2"},
        {{"--margin", "-4", "--out", dir}, 2, "--margin must be a number"},
        {{"--kind", "all", "--out", ""}, 2, "--out needs a folder"},
        {{"--now", "yesterday", "--out", dir}, 2, "is not an ISO 8601 date-time"},
        {{"--preview", "--snapshot", sharePath("snapshot-full.json"), "--out", dir},
         2,
         "cannot be used together"},
        {{"--snapshot", (scratch.path() / "none.json").string(), "--out", dir}, 1, "cannot read snapshot"},
        {{"--snapshot", fifo.string(), "--out", dir},
         1,
         "cannot read snapshot " + fifo.string() + ": not a regular file"},
        {{"--snapshot", zeros.string(), "--out", dir},
         1,
         "cannot read snapshot " + zeros.string() + ": not a regular file"},
        {{"--snapshot", huge.string(), "--out", dir},
         1,
         "cannot read snapshot " + huge.string() + ": larger than"},
        {{"--out", dir, "extra"}, 2, "unexpected argument 'extra'"},
        {{"--out", dir, "--kind"}, 2, "option --kind needs a value"},
        {{"--out", (file / "pictures").string()}, 1, "cannot create folder"},
    };
    // The checks are EXPECTs, so one wrong case is reported and the remaining ones still run.
    for (const Case& c : cases) {
        HostRun run = render(c.arguments);
        EXPECT_EQ(run.status, c.status) << c.message << "\n" << run.err;
        EXPECT_NE(run.err.find("tessary-widget-host: render: "), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
}

TEST_F(HostRenderTest, FolderThatRefusesFilesIsAnError) {
    if (::geteuid() == 0) {
        // Root writes through permission bits; a read-only place it cannot write is /proc.
        HostRun run = render({"--kind", "BatteryWidget", "--family", "systemSmall", "--out", "/proc/self"});
        // Being unable to write is a failure at run time, hence 1 and not the 2 used for wrong
        // arguments.
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find("cannot write to folder /proc/self"), std::string::npos) << run.err;
        return;
    }
    // The folder can still be listed and entered, so only the creation of files in it fails.
    fs::permissions(out.path(), fs::perms::owner_read | fs::perms::owner_exec);
    HostRun run = render({"--out", out.path().string()});
    // Restored before any check, so that the folder is writable again for its removal whatever the
    // checks find.
    fs::permissions(out.path(), fs::perms::owner_all);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("cannot write to folder"), std::string::npos) << run.err;
}

TEST_F(HostRenderTest, EveryCommandAnswersHelpWhereverItIsAsked) {
    for (const std::string command : {"list", "tree", "render", "watch"}) {
        // --help comes last, after another option, so it has to be noticed even when it is not the
        // first argument.
        HostRun run =
            runProgram({hostPath(), command, "--out", out.path().string(), "--help"}, scratch.path());
        EXPECT_EQ(run.status, 0) << command << run.err;
        EXPECT_NE(run.out.find("usage: tessary-widget-host " + command), std::string::npos) << run.out;
        EXPECT_EQ(run.err, "") << command;
    }
    // The render and watch rounds were given a usable folder, so a missing page shows that asking
    // for help drew nothing.
    EXPECT_FALSE(fs::exists(out.path() / "index.html"));
}

TEST_F(HostRenderTest, FoldersOthersOwnOrMayWriteToAreRefused) {
    struct Case {
        const char* name;
        fs::perms mode;
        bool otherOwner;
        const char* message;  // empty: accepted
    };
    // The sticky bit separates the accepted 01777 from the refused 0777: with it, other users can
    // add files but cannot remove or rename ours. It does not help when the folder's owner is
    // someone else, since the owner may still do both.
    const Case cases[] = {
        {"ours", fs::perms(0755), false, ""},
        {"ours, sticky and open to all", fs::perms(01777), false, ""},
        {"open to all, not sticky", fs::perms(0777), false, "other users may write to it"},
        {"open to the group", fs::perms(0775), false, "other users may write to it"},
        {"another user's", fs::perms(0755), true, "it belongs to another user"},
        {"another user's, sticky", fs::perms(01777), true, "it belongs to another user"},
    };
    for (const Case& c : cases) {
        // Only root can give a folder away.
        if (c.otherOwner && ::geteuid() != 0) continue;
        // The case names contain spaces, commas and an apostrophe. They need no quoting because
        // the arguments go straight to posix_spawn, not through a shell.
        const fs::path folder = out.path() / c.name;
        fs::create_directory(folder);
        // Set explicitly because the mode create_directory gives depends on the umask.
        fs::permissions(folder, c.mode);
        if (c.otherOwner) {
            // The host runs as root whenever this line is reached, so any id other than 0 counts
            // as another user.
            ASSERT_EQ(0, ::chown(folder.c_str(), 65534, 65534));
        }
        HostRun run = render({"--kind", "BatteryWidget", "--family", "systemSmall", "--appearance", "light",
                              "--scale", "1", "--out", folder.string()});
        if (std::string(c.message).empty()) {
            EXPECT_EQ(run.status, 0) << c.name << run.err;
            EXPECT_TRUE(fs::exists(folder / "BatteryWidget-systemSmall-light.png")) << c.name;
        } else {
            EXPECT_EQ(run.status, 1) << c.name;
            EXPECT_NE(run.err.find("refusing folder " + folder.string() + ": " + c.message),
                      std::string::npos)
                << c.name << run.err;
            // No page may exist either: the refusal has to come before the gallery is written.
            EXPECT_FALSE(fs::exists(folder / "index.html")) << c.name;
        }
    }
}

TEST_F(HostRenderTest, LinksWherePicturesGoAreReplacedNotWrittenThrough) {
    const fs::path victim = scratch.path() / "victim";
    std::ofstream(victim) << "keep me";
    ::chmod(victim.c_str(), 0600);
    // Every name the host is about to write is planted as a link to the victim, including the
    // temporary name of the page.
    for (const char* name : {"BatteryWidget-systemSmall-light.png", "BatteryWidget-systemSmall-light.svg",
                             "index.html", "index.html.partial"})
        fs::create_symlink(victim, out.path() / name);
    HostRun run = render({"--kind", "BatteryWidget", "--family", "systemSmall", "--appearance", "light",
                          "--scale", "1", "--out", out.path().string()});
    ASSERT_EQ(run.status, 0) << run.err;
    // This one check covers all four links, as writing through any of them would have changed the
    // victim's text.
    EXPECT_EQ(readWhole(victim), "keep me");
    for (const char* name :
         {"BatteryWidget-systemSmall-light.png", "BatteryWidget-systemSmall-light.svg", "index.html"}) {
        // symlink_status looks at the entry itself. Asking about the path directly would follow a
        // link left in place, find the regular victim file and pass wrongly.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(out.path() / name))) << name;
    }
    EXPECT_EQ(pngSize(out.path() / "BatteryWidget-systemSmall-light.png"), std::make_pair(170u, 170u));
    // Nothing temporary is left behind.
    for (const auto& entry : fs::directory_iterator(out.path()))
        EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
}

TEST_F(HostRenderTest, UnknownKeyNestedFarDownIsSummarisedNotWrittenOut) {
    std::string snapshot = readWhole(sharePath("snapshot-full.json"));
    // Cuts from the last closing brace to the end, so that another member can be appended: {"a":1}
    // becomes {"a":1 and then {"a":1,"deep":[...]}. The snapshot must be a non-empty object, or
    // the added comma would make invalid JSON.
    snapshot.erase(snapshot.rfind('}'));
    // 100000 arrays inside one another are enough to exhaust the stack of code that recurses once
    // per level. The outermost holds exactly one element, the next array, which is why the page
    // says "array of 1 value".
    snapshot += ",\"deep\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
    const fs::path file = scratch.path() / "deep.json";
    std::ofstream(file) << snapshot;
    HostRun run = render({"--kind", "BatteryWidget", "--family", "systemSmall", "--appearance", "light",
                          "--snapshot", file.string(), "--out", out.path().string()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(readWhole(out.path() / "index.html").find("(array of 1 value)"), std::string::npos);
}

TEST_F(HostRenderTest, StopSignalsRemoveThePrivateFolder) {
    for (int signal : {SIGTERM, SIGINT}) {
        TempDir temporary;
        // Points the child's temporary files at an empty folder of this round, so whatever appears
        // there comes from the host and whatever remains was left by it.
        ScopedEnv env("TMPDIR", temporary.path().c_str());
        pid_t pid = startProgram(
            {hostPath(), "watch", "--snapshot", sharePath("snapshot-full.json"), "--kind", "BatteryWidget",
             "--appearance", "light", "--scale", "1", "--out", out.path().string()},
            scratch.path() / "watch-out.txt", scratch.path() / "watch-err.txt");
        ASSERT_GT(pid, 0);
        // Waits for the line printed once a drawing is done, so that the signal arrives while the
        // host is idle with its private folder in place. The log is truncated at each start, so
        // the second round does not match the first round's text.
        const bool drawn = pollUntil(
            [&] { return readWhole(scratch.path() / "watch-out.txt").find("next at") != std::string::npos; });
        // Has to be read before the signal. Without it, the final check for an empty folder would
        // also pass if the host had never put anything there.
        const bool staged = !fs::is_empty(temporary.path());
        ::kill(pid, signal);
        int status = 0;
        // The child is stopped and reaped before `drawn` is asserted, so a failed start does not
        // leave a watcher running. waitpid is called directly because waitForExit reduces a death
        // by signal to -1.
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(drawn) << readWhole(scratch.path() / "watch-err.txt");
        EXPECT_TRUE(staged) << signal;
        // The host must end by the signal itself, not by a normal exit, so that its parent can
        // tell it was stopped. The cleanup therefore has to happen before the signal takes its
        // final effect.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << signal;
        EXPECT_TRUE(fs::is_empty(temporary.path())) << signal;
    }
}

TEST_F(HostRenderTest, MissingFacesAndSymbolFontAreNamedNotSilentlyReplaced) {
    // A font configuration that knows only the DejaVu faces.
    TempDir fonts;
    std::ofstream(fonts.path() / "fonts.conf")
        << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig>\n"
        << "<dir>/usr/share/fonts/truetype/dejavu</dir>\n<cachedir>" << (fonts.path() / "cache").string()
        << "</cachedir>\n</fontconfig>\n";
    // The temporary stream above is closed at the end of its statement, so the configuration is
    // fully on disk before the child reads it.
    ScopedEnv env("FONTCONFIG_FILE", (fonts.path() / "fonts.conf").c_str());
    HostRun run = render({"--kind", "BatteryWidget", "--family", "systemMedium", "--appearance", "light",
                          "--snapshot", sharePath("snapshot-full.json"), "--out", out.path().string()});
    // Missing fonts are only warnings: the drawing still succeeds with substitutes.
    ASSERT_EQ(run.status, 0) << run.err;
    for (const std::string& message :
         {std::string("render: font 'Inter' for the default design is not installed; using 'DejaVu Sans'"),
          std::string("render: symbol font 'Material Icons' is not installed; symbols are drawn as "
                      "placeholder boxes"),
          std::string("render: symbol 'heart.fill' has no glyph; drawn as a placeholder box")}) {
        EXPECT_NE(run.err.find(message), std::string::npos) << message << "\n" << run.err;
    }
    // The warning also has to reach the gallery, where someone looking only at the pictures would
    // see it.
    EXPECT_NE(readWhole(out.path() / "index.html").find("for the default design is not installed"),
              std::string::npos);
}

TEST_F(HostRenderTest, WatchDrawsAndWaitsForTheReloadTimeWithASelfReloadingGallery) {
    fs::path page = out.path() / "index.html";
    pid_t pid = startProgram({hostPath(), "watch", "--snapshot", sharePath("snapshot-full.json"),
                              "--appearance", "light", "--scale", "1", "--out", out.path().string()},
                             scratch.path() / "watch-out.txt", scratch.path() / "watch-err.txt");
    ASSERT_GT(pid, 0);
    bool drawn = pollUntil(
        [&] { return readWhole(scratch.path() / "watch-out.txt").find("next at") != std::string::npos; });
    // Still running: it waits for the reload time rather than exiting.
    int status = 0;
    // With WNOHANG, waitpid returns 0 for a child that is still running and its pid once it has
    // ended.
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0);
    ::kill(pid, SIGTERM);
    waitpid(pid, &status, 0);
    ASSERT_TRUE(drawn) << readWhole(scratch.path() / "watch-err.txt");
    std::string html = readWhole(page);
    EXPECT_NE(html.find("<meta http-equiv=\"refresh\""), std::string::npos);
    EXPECT_TRUE(fs::exists(out.path() / "BatteryWidget-systemLarge-light.png"));
    // The page is built under this temporary name, so its absence after a drawing shows that it
    // was moved or removed.
    EXPECT_FALSE(fs::exists(out.path() / "index.html.partial"));
}

TEST_F(HostRenderTest, WatchDrawsAgainWhenANewSnapshotIsRenamedIntoPlace) {
    TempDir data;
    const fs::path snapshot = data.path() / "widget_data.json";
    fs::copy_file(sharePath("snapshot-full.json"), snapshot);
    pid_t pid = startProgram(
        {hostPath(), "watch", "--snapshot", snapshot.string(), "--kind", "BatteryWidget", "--family",
         "systemSmall", "--appearance", "light", "--scale", "1", "--out", out.path().string()},
        scratch.path() / "watch-out.txt", scratch.path() / "watch-err.txt");
    ASSERT_GT(pid, 0);
    // Counts the finished drawings by the "rendered " lines in the log so far. Searching again
    // from at + 1 moves past the match just found.
    auto drawings = [&] {
        const std::string text = readWhole(scratch.path() / "watch-out.txt");
        int n = 0;
        for (std::size_t at = text.find("rendered "); at != std::string::npos;
             at = text.find("rendered ", at + 1))
            ++n;
        return n;
    };
    const bool first = pollUntil([&] { return drawings() == 1; });
    // Kept before the snapshot changes, since the second drawing overwrites this same file.
    const std::string before = readWhole(out.path() / "BatteryWidget-systemSmall-light.png");
    // The timeline's reload is minutes away: only the new snapshot can bring the next drawing.
    nlohmann::json changed = nlohmann::json::parse(readWhole(snapshot));
    // The original snapshot has 87.46, so the battery picture has to look different afterwards.
    changed["batteryPercent"] = 12.0;
    // Written under another name in the same folder, so the rename stays on one file system and
    // replaces the snapshot in a single step. The watcher sees either the old file or the complete
    // new one.
    std::ofstream(data.path() / ".partial") << changed.dump();
    fs::rename(data.path() / ".partial", snapshot);
    const bool second = pollUntil([&] { return drawings() == 2; });
    ::kill(pid, SIGTERM);
    // Reaped before the assertions, which would otherwise leave the test with the watcher still
    // running.
    waitpid(pid, nullptr, 0);
    ASSERT_TRUE(first) << readWhole(scratch.path() / "watch-err.txt");
    ASSERT_TRUE(second) << readWhole(scratch.path() / "watch-err.txt");
    // Comparing the picture's bytes shows that the new value was drawn, and not only that a second
    // drawing was logged.
    EXPECT_NE(readWhole(out.path() / "BatteryWidget-systemSmall-light.png"), before);
}

TEST_F(HostRenderTest, WatchStopsWhenTheFirstDrawingCannotBeWritten) {
    fs::path file = scratch.path() / "a-file";
    std::ofstream(file) << "x";
    // runProgram returns only when the child exits, so a watcher that kept waiting after a failed
    // first drawing would hang here and never reach the checks.
    HostRun run = runProgram({hostPath(), "watch", "--out", (file / "x").string()}, scratch.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("tessary-widget-host: watch: cannot create folder"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace tessary::testing
