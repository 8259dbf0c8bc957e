// The built widget host's desktop command on a private X server: its windows, their hints,
// their pixels, a new snapshot, a drag, a broken layout and a second instance.
#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/base/UniqueFd.hpp"
#include "tests/integration/render/HostProcess.hpp"
#include "tests/support/TempDir.hpp"

// Xlib last: its macros (None, Bool, Status) would clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>
#include <X11/keysym.h>

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kXvfb[] = "/usr/bin/Xvfb";
// Given to the host and to the renderer alike, so that both draw the same moment and their
// pictures can be compared pixel by pixel.
constexpr char kNow[] = "2026-03-14T09:27:13Z";
// The tests work out the default places from this size: a small widget at the right edge starts at
// 1280 - 16 - 170 = 1094.
constexpr int kScreenWidth = 1280;
constexpr int kScreenHeight = 800;

// A picture read back from a PNG file or a window, as 8-bit RGBA.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
    // Points at the four bytes of one pixel, in rows from the top without padding. In a picture 10
    // wide, (2, 1) is pixel 12 and starts at byte 48. The caller keeps x and y inside the picture.
    const std::uint8_t* at(int x, int y) const {
        return &rgba[(static_cast<std::size_t>(y) * width + x) * 4];
    }
};

// A file that is missing or cannot be decoded gives an empty picture of width 0, which
// expectShows() rejects.
Picture readPNG(const fs::path& file) {
    Picture picture;
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, file.c_str())) return picture;
    // Set between the two reads: libpng then converts whatever the file holds to this format, and
    // PNG_IMAGE_SIZE below works out the buffer from it.
    png.format = PNG_FORMAT_RGBA;
    picture.width = static_cast<int>(png.width);
    picture.height = static_cast<int>(png.height);
    picture.rgba.resize(PNG_IMAGE_SIZE(png));
    // A row stride of 0 means rows without gaps, as Picture::at() expects. On failure the
    // half-filled picture is dropped for an empty one.
    if (!png_image_finish_read(&png, nullptr, picture.rgba.data(), 0, nullptr)) return Picture{};
    return picture;
}

struct TopLevel {
    Window id = 0;
    std::string name;
    int x = 0, y = 0, width = 0, height = 0;
};

// A private X server on a display it picks itself, gone with the object.
class PrivateXServer {
public:
    // Lets Xvfb choose a free display and report its number through a pipe, so that tests running
    // side by side do not clash. Blocks until the number arrives or the server ends; false when
    // the pipe, the server or the connection fails.
    bool start(const fs::path& log) {
        int fds[2];
        // The flag closes both ends when the server is executed. The copy made on descriptor 3
        // does not carry it, so that is the one the server writes to.
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The actions run in the order they were added, so standard output is already the log when
        // standard error is made a copy of it.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const std::string screen = std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24";
        std::vector<std::string> argv{kXvfb, "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp"};
        std::vector<char*> args;
        for (std::string& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        const int rc = posix_spawn(&pid_, kXvfb, &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (rc != 0) {
            // The value after a failed spawn is not to be relied on, and the destructor signals
            // any positive one.
            pid_ = -1;
            ::close(fds[0]);
            return false;
        }
        // The server writes its display number once it accepts connections; end of file if
        // it could not start.
        std::string number;
        // Read a byte at a time up to the newline. The parent's own write end is closed by now;
        // were it still open, a server that died would leave this read waiting instead of ending
        // it with an empty number.
        char c = 0;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        // pid_ stays set here, so the destructor still ends and reaps a server that gave no
        // number.
        if (number.empty()) return false;
        name_ = ":" + number;
        display_ = XOpenDisplay(name_.c_str());
        // A window XQueryTree listed may be gone before it is examined (a menu closing, a widget
        // removed): that request fails with BadWindow and the window is passed over, where
        // Xlib's own handler would end the test program.
        static const XErrorHandler xlibHandler = XSetErrorHandler([](Display* display, XErrorEvent* error) {
            // The handler is installed once for the process, through the static. Installing it
            // again for the next test's server would return this same function as the old handler,
            // and forwarding an error would then call itself without end.
            return error->error_code == BadWindow ? 0 : xlibHandler(display, error);
        });
        return display_ != nullptr;
    }
    // The connection is closed before the server is stopped: Xlib ends the whole program when it
    // finds its connection broken.
    ~PrivateXServer() {
        if (display_ != nullptr) XCloseDisplay(display_);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& name() const { return name_; }
    Display* display() const { return display_; }

    // The mapped windows directly under the root, with their names and places.
    std::vector<TopLevel> topLevels() const {
        std::vector<TopLevel> out;
        Window root = DefaultRootWindow(display_), parent = 0, *children = nullptr;
        unsigned count = 0;
        // Waits until the server has handled the requests already sent, so the list reflects them.
        XSync(display_, False);
        if (!XQueryTree(display_, root, &root, &parent, &children, &count)) return out;
        for (unsigned i = 0; i < count; ++i) {
            XWindowAttributes attributes;
            // Windows that are unmapped or at most one pixel wide are left out, so the length of
            // the result can be used as the number of windows to be seen.
            if (!XGetWindowAttributes(display_, children[i], &attributes) ||
                attributes.map_state != IsViewable || attributes.width <= 1)
                continue;
            char* name = nullptr;
            // A window without a name stays in the list with an empty one, so openMenu() notices a
            // menu whether it is named or not. The place is relative to the root and therefore in
            // screen coordinates.
            TopLevel window{children[i], "", attributes.x, attributes.y, attributes.width, attributes.height};
            if (XFetchName(display_, children[i], &name) && name != nullptr) {
                window.name = name;
                XFree(name);
            }
            out.push_back(window);
        }
        if (children != nullptr) XFree(children);
        return out;
    }
    // Asks the server afresh at each call, which makes it fit for polling. Empty when no mapped
    // window has the name; with several of that name, the lowest in the stacking order is
    // returned.
    std::optional<TopLevel> window(const std::string& name) const {
        for (const TopLevel& w : topLevels())
            if (w.name == name) return w;
        return std::nullopt;
    }
    // The names of the atoms in a window's ATOM list property.
    std::vector<std::string> atoms(Window window, const char* property) const {
        std::vector<std::string> out;
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        // Reads up to 64 atoms. A property that is absent or of another type is not an error: the
        // count is then 0 and the list comes back empty.
        if (XGetWindowProperty(display_, window, XInternAtom(display_, property, False), 0, 64, False,
                               XA_ATOM, &type, &format, &count, &after, &data) != Success)
            return out;
        for (unsigned long i = 0; i < count; ++i) {
            // Xlib hands over 32-bit items as an array of longs, also where a long has 64 bits,
            // and Atom has that same width. A cast to a 32-bit type would read wrong entries
            // there.
            char* name = XGetAtomName(display_, reinterpret_cast<Atom*>(data)[i]);
            out.emplace_back(name);
            XFree(name);
        }
        if (data != nullptr) XFree(data);
        return out;
    }
    // Reads the window's pixels from the server. The window should be mapped and lie wholly on the
    // screen: otherwise X may answer BadMatch, which the error handler passes on to Xlib's own. A
    // window that has just gone gives an empty picture instead.
    Picture capture(const TopLevel& w) const {
        Picture picture;
        XImage* image = XGetImage(display_, w.id, 0, 0, w.width, w.height, AllPlanes, ZPixmap);
        if (image == nullptr) return picture;
        picture.width = w.width;
        picture.height = w.height;
        for (int y = 0; y < w.height; ++y) {
            for (int x = 0; x < w.width; ++x) {
                // The screen is 24 bits deep, with red in the high byte: 0x3366CC becomes 51, 102,
                // 204. Windows of this depth have no alpha, so 255 is filled in.
                const unsigned long p = XGetPixel(image, x, y);
                picture.rgba.insert(picture.rgba.end(),
                                    {std::uint8_t(p >> 16), std::uint8_t(p >> 8), std::uint8_t(p), 255});
            }
        }
        XDestroyImage(image);
        return picture;
    }
    // A left-button drag with XTest from one point of the screen to another.
    void drag(int fromX, int fromY, int toX, int toY) const {
        // The pointer is moved first so that the press lands on the window at the starting point.
        XTestFakeMotionEvent(display_, -1, fromX, fromY, CurrentTime);
        XTestFakeButtonEvent(display_, 1, True, CurrentTime);
        constexpr int kSteps = 10;
        // Intermediate motions let the program follow the drag as it would a hand: 300 pixels to
        // the left go in steps of 30. Multiplying before dividing makes the last step land exactly
        // on the target.
        for (int i = 1; i <= kSteps; ++i)
            XTestFakeMotionEvent(display_, -1, fromX + (toX - fromX) * i / kSteps,
                                 fromY + (toY - fromY) * i / kSteps, CurrentTime);
        XTestFakeButtonEvent(display_, 1, False, CurrentTime);
        XSync(display_, False);
    }

    // Whether the point of the window is inside its bounding shape.
    bool insideShape(Window window, int x, int y) const {
        // The shape is a set of rectangles in the window's own coordinates, and one that holds the
        // point is enough. Right and bottom edges are exclusive: a width of 364 from 0 covers x up
        // to 363.
        int count = 0, ordering = 0;
        XRectangle* rectangles = XShapeGetRectangles(display_, window, ShapeBounding, &count, &ordering);
        bool inside = false;
        for (int i = 0; i < count; ++i) {
            const XRectangle& r = rectangles[i];
            inside = inside || (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height);
        }
        if (rectangles != nullptr) XFree(rectangles);
        return inside;
    }
    // Presses and releases the keys, one after another, as a keyboard would.
    void type(const std::vector<KeySym>& keys) const {
        // Only the key itself is pressed, never a modifier, so a symbol that needs Shift would
        // come out as its unshifted one. The arrows and Return used here need none.
        for (KeySym key : keys) {
            const KeyCode code = XKeysymToKeycode(display_, key);
            XTestFakeKeyEvent(display_, code, True, CurrentTime);
            XTestFakeKeyEvent(display_, code, False, CurrentTime);
        }
        XSync(display_, False);
    }
    // Button 3 is the right one, as openMenu() uses it. The point is in screen coordinates, and
    // the click goes to whichever window is on top there.
    void click(int x, int y, unsigned button) const {
        XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
        XTestFakeButtonEvent(display_, button, True, CurrentTime);
        XTestFakeButtonEvent(display_, button, False, CurrentTime);
        XSync(display_, False);
    }

private:
    pid_t pid_ = -1;
    std::string name_;
    Display* display_ = nullptr;
};

// Counts the pixels of `shown` that differ from the opaque pixels of `expected` (those
// inside the rounded corners), and how many were compared.
std::pair<int, int> differingOpaquePixels(const Picture& expected, const Picture& shown) {
    int differing = 0, compared = 0;
    // Sizes that differ give -1, which cannot be taken for a match with 0 differences. This is
    // what a poll sees while a window is still being resized.
    if (expected.width != shown.width || expected.height != shown.height) return {-1, 0};
    for (int y = 0; y < expected.height; ++y) {
        for (int x = 0; x < expected.width; ++x) {
            if (expected.at(x, y)[3] != 255) continue;
            ++compared;
            // Compares red, green and blue only; the captured alpha is always 255.
            if (!std::equal(expected.at(x, y), expected.at(x, y) + 3, shown.at(x, y))) ++differing;
        }
    }
    return {differing, compared};
}

int countOf(const std::string& text, const std::string& what) {
    int n = 0;
    // Moves on by one character, so overlapping matches count too: "aa" is found twice in "aaa".
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Gives each test an X server, a copy of the snapshot and a place for its layout, then runs the
// host against them as a child process. A test writes the layout first, calls startHost(), and
// waits with drawn() before it looks at windows or pixels. What the host did is read from three
// sides: its log through err(), its windows through the X server, and the layout file it saves.
class DesktopHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(kXvfb)) GTEST_SKIP() << kXvfb << " is not installed (Debian package xvfb)";
        ASSERT_TRUE(server.start(scratch.path() / "xvfb.log")) << readWhole(scratch.path() / "xvfb.log");
        // A copy, because tests replace the snapshot while the host runs.
        fs::copy_file(sharePath("snapshot-full.json"), snapshot());
        // The display has a name only once the server runs. Every host and renderer started after
        // this inherits it.
        display.emplace("DISPLAY", server.name().c_str());
    }
    // Runs before the members are destroyed, so the hosts end while their X server is still there.
    // Hosts that hostExit() has reaped are no longer in the list, so their process numbers are not
    // signalled again.
    void TearDown() override {
        for (pid_t pid : hosts) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
    fs::path snapshot() const { return data.path() / "widget_data.json"; }
    fs::path layout() const { return config.path() / "layout.json"; }
    std::string err() const { return readWhole(scratch.path() / "host-err.txt"); }

    // The host at one pixel a point unless `displayScale`: then the display's scale applies.
    void startHost(std::vector<std::string> extra = {}, bool displayScale = false) {
        std::vector<std::string> argv{hostPath(),     "desktop",
                                      "--snapshot",   snapshot().string(),
                                      "--layout",     layout().string(),
                                      "--appearance", "light",
                                      "--now",        kNow};
        if (!displayScale) argv.insert(argv.end(), {"--scale", "1"});
        // Comes after the defaults, so that {"--appearance", "auto"} follows "--appearance light";
        // the appearance test relies on the later one winning.
        argv.insert(argv.end(), extra.begin(), extra.end());
        pid_t pid = startProgram(argv, scratch.path() / "host-out.txt", scratch.path() / "host-err.txt");
        // A failed assertion leaves only this helper, not the test. It does keep an invalid
        // process number out of hosts, where TearDown() would signal it.
        ASSERT_GT(pid, 0);
        hosts.push_back(pid);
    }
    // Waits for the last host started to exit; its exit status, or -1.
    int hostExit() {
        // Needs a started host in the list. Polls without blocking, so a host that hangs fails the
        // test instead of stopping it. The result is -1 both when the time runs out and when a
        // signal ended the host.
        int status = -1;
        const pid_t pid = hosts.back();
        const bool exited = pollUntil([&] {
            int raw = 0;
            if (::waitpid(pid, &raw, WNOHANG) != pid) return false;
            status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
            return true;
        });
        // Taken off only once it is reaped; a host that is still running is left for TearDown() to
        // end.
        if (exited) hosts.pop_back();
        return status;
    }
    // The menu is a window of its own: opens it on the point and waits for it.
    bool openMenu(int x, int y) {
        // Counted before the click, as the menu shows itself only as one window more than there
        // was.
        const std::size_t before = server.topLevels().size();
        server.click(x, y, 3);
        return pollUntil([&] { return server.topLevels().size() > before; });
    }
    // Waits for `count` drawings reported by the host.
    bool drawn(int count) {
        // Counts over the whole log and accepts more than `count`. To wait for later drawings a
        // test has to note the number so far and add to it.
        return pollUntil([&] { return countOf(err(), "desktop: drew ") >= count; });
    }
    // The renderer's own picture of one widget from the current snapshot.
    Picture rendered(const std::string& kind, const std::string& family,
                     const std::string& appearance = "light", const std::string& scale = "1") {
        // Removed on return, so the picture is read into memory before that.
        TempDir out;
        HostRun run = runProgram(
            {hostPath(), "render", "--kind", kind, "--family", family, "--appearance", appearance, "--scale",
             scale, "--now", kNow, "--snapshot", snapshot().string(), "--out", out.path().string()},
            out.path());
        EXPECT_EQ(run.status, 0) << run.err;
        const std::string suffix = scale == "1" ? "" : "@" + scale + "x";
        return readPNG(out.path() / (kind + "-" + family + "-" + appearance + suffix + ".png"));
    }
    // Waits until the window shows exactly the renderer's picture inside the corners.
    void expectShows(const std::string& windowName, const Picture& expected) {
        ASSERT_GT(expected.width, 0);
        // Kept outside the poll so that the message can tell how far the last comparison was off;
        // -1 means no window of the right size was found.
        std::pair<int, int> result{-1, 0};
        const bool same = pollUntil(
            [&] {
                auto w = server.window(windowName);
                if (!w) return false;
                result = differingOpaquePixels(expected, server.capture(*w));
                return result.first == 0;
            },
            std::chrono::seconds(15));
        EXPECT_TRUE(same) << windowName << ": " << result.first << " of " << result.second
                          << " pixels differ";
        // Guards against a picture so transparent that hardly anything was compared. For 364x170,
        // 61880 pixels, more than 55692 must have been opaque.
        EXPECT_GT(result.second, expected.width * expected.height * 9 / 10) << windowName;
    }

    TempDir scratch, data, config;
    // Declared before display, so DISPLAY gets its old value back before the server goes.
    PrivateXServer server;
    std::optional<ScopedEnv> display;
    // The tests follow the host through its log, with lines such as "desktop: drew ", so the level
    // is set here rather than taken from the caller's environment.
    ScopedEnv logLevel{"TESSARY_LOG_LEVEL", "debug"};
    // Keeps GTK on the private X server even when the tests are run from a Wayland session.
    ScopedEnv backend{"GDK_BACKEND", "x11"};
    ScopedEnv noAccessibilityBus{"NO_AT_BRIDGE", "1"};
    std::vector<pid_t> hosts;
};

TEST_F(DesktopHostTest, OneWindowPerLayoutEntryAtItsPlaceWithTheDesktopHints) {
    std::ofstream(layout()) << R"([
      {"kind": "SystemOverviewWidget", "family": "systemSmall", "x": 10, "y": 20},
      {"kind": "BatteryWidget", "family": "systemMedium", "x": 300, "y": 40},
      {"kind": "ClockWidget", "family": "systemSmall", "x": 0, "y": 0},
      {"kind": "NetworkWidget", "family": "systemLarge", "x": 100, "y": 300},
      {"kind": "BatteryWidget", "family": "accessoryInline", "x": 5, "y": 5}
    ])";
    startHost();
    // Three of the five entries can be shown. The third has an unknown kind and the fifth a family
    // that the desktop does not take.
    ASSERT_TRUE(drawn(3)) << err();
    struct Expected {
        const char* name;
        int x, y, width, height;
    };
    const Expected kExpected[] = {{"System Overview", 10, 20, 170, 170},
                                  {"Battery", 300, 40, 364, 170},
                                  {"Network", 100, 300, 364, 382}};
    // Also proves that the two skipped entries left no window behind.
    ASSERT_EQ(server.topLevels().size(), std::size(kExpected)) << err();
    for (const Expected& e : kExpected) {
        auto w = server.window(e.name);
        ASSERT_TRUE(w) << e.name;
        EXPECT_EQ((std::vector<int>{w->x, w->y, w->width, w->height}),
                  (std::vector<int>{e.x, e.y, e.width, e.height}))
            << e.name;
        auto state = server.atoms(w->id, "_NET_WM_STATE");
        for (const char* hint : {"_NET_WM_STATE_BELOW", "_NET_WM_STATE_STICKY", "_NET_WM_STATE_SKIP_TASKBAR",
                                 "_NET_WM_STATE_SKIP_PAGER"})
            EXPECT_NE(std::find(state.begin(), state.end(), hint), state.end())
                << e.name << " lacks " << hint;
        XWMHints* hints = XGetWMHints(server.display(), w->id);
        ASSERT_NE(hints, nullptr);
        // Without the flag the input field means nothing, so both are checked: the window has to
        // state that it does not want the focus.
        EXPECT_TRUE((hints->flags & InputHint) && !hints->input)
            << e.name << " would take the keyboard focus";
        XFree(hints);
    }
    // No compositor runs: the windows are cut to the rounded shape.
    auto battery = server.window("Battery");
    ASSERT_TRUE(battery);
    // The window is 364x170, so (363, 169) is its last pixel. Two opposite corners must be cut
    // away while the centre and the middle of the top edge stay, which tells rounding from a
    // window that is merely smaller.
    EXPECT_FALSE(server.insideShape(battery->id, 0, 0));
    EXPECT_FALSE(server.insideShape(battery->id, 363, 169));
    EXPECT_TRUE(server.insideShape(battery->id, 182, 85));
    EXPECT_TRUE(server.insideShape(battery->id, 182, 0));
    // The log counts entries from 1: 'ClockWidget', at index 2 of the array, is entry 3.
    EXPECT_NE(err().find("entry 3 names an unknown kind 'ClockWidget'; skipped"), std::string::npos) << err();
    EXPECT_NE(err().find("entry 5 names family 'accessoryInline'"), std::string::npos) << err();
}

TEST_F(DesktopHostTest, WindowsShowTheRenderersPixelsAndANewSnapshotIsDrawn) {
    std::ofstream(layout()) << R"([{"kind": "BatteryWidget", "family": "systemMedium", "x": 40, "y": 40},
                                  {"kind": "SystemOverviewWidget", "family": "systemLarge", "x": 420, "y": 40}])";
    startHost();
    ASSERT_TRUE(drawn(2)) << err();
    expectShows("Battery", rendered("BatteryWidget", "systemMedium"));
    expectShows("System Overview", rendered("SystemOverviewWidget", "systemLarge"));

    // The application writes a new file and renames it into place.
    nlohmann::json changed = nlohmann::json::parse(readWhole(snapshot()));
    // One value for each of the two widgets, so that both pictures have to change.
    changed["batteryPercent"] = 23.5;
    changed["cpuUsage"] = 91.0;
    // Noted before the file is replaced; afterwards the new drawings might already be among those
    // counted.
    const int before = countOf(err(), "desktop: drew ");
    std::ofstream(data.path() / ".partial") << changed.dump();
    // The rename is atomic, so the host cannot read a half-written snapshot. It must also take the
    // write and the rename for one change, which the count of exactly 1 below checks.
    fs::rename(data.path() / ".partial", snapshot());
    ASSERT_TRUE(pollUntil([&] { return countOf(err(), "desktop: drew ") >= before + 2; })) << err();
    EXPECT_EQ(countOf(err(), "desktop: the snapshot changed"), 1) << err();
    // rendered() reads the snapshot as it is now, so these pictures show the new values.
    expectShows("Battery", rendered("BatteryWidget", "systemMedium"));
    expectShows("System Overview", rendered("SystemOverviewWidget", "systemLarge"));
}

TEST_F(DesktopHostTest, ABrokenLayoutIsShownAsTheDefaultsAndKeptUntilADragSavesANewOne) {
    // Cut off in the middle of an entry, as an interrupted write would leave it.
    const std::string broken = R"([{"kind": "BatteryWidget", "family": )";
    std::ofstream(layout()) << broken;
    startHost();
    ASSERT_TRUE(drawn(3)) << err();
    EXPECT_NE(err().find("cannot use the layout " + layout().string() + ": it is not JSON"),
              std::string::npos)
        << err();
    // The three widgets, small, along the top right.
    auto network = server.window("Network");
    ASSERT_TRUE(network) << err();
    EXPECT_EQ((std::vector<int>{network->x, network->y, network->width}),
              (std::vector<int>{kScreenWidth - 16 - 170, 16, 170}));
    EXPECT_EQ(server.topLevels().size(), 3u);
    // Merely starting must not overwrite a file the host could not read; the user may still want
    // to mend it.
    EXPECT_EQ(readWhole(layout()), broken);

    // Grabs the widget at its centre, 85 being half of 170, and moves it 300 to the left and 200
    // down: from (1094, 16) to (794, 216).
    server.drag(network->x + 85, network->y + 85, network->x + 85 - 300, network->y + 85 + 200);
    ASSERT_TRUE(pollUntil([&] { return readWhole(layout()) != broken; })) << err();
    nlohmann::json saved = nlohmann::json::parse(readWhole(layout()), nullptr, false);
    ASSERT_TRUE(saved.is_array()) << readWhole(layout());
    ASSERT_EQ(saved.size(), 3u);
    EXPECT_EQ(saved[2], (nlohmann::json{{"kind", "NetworkWidget"},
                                        {"family", "systemSmall"},
                                        {"x", kScreenWidth - 16 - 170 - 300},
                                        {"y", 16 + 200}}));
    // The battery widget has kept its default place, 1280 - 2 * 186 = 908. The drag saves all
    // three widgets but moves only one.
    EXPECT_EQ(saved[1]["x"], kScreenWidth - 2 * (16 + 170));
    // The window follows the saved place; it may get there just after the file is written.
    std::vector<int> place;
    const std::vector<int> expected{kScreenWidth - 16 - 170 - 300, 16 + 200};
    EXPECT_TRUE(pollUntil(
        [&] {
            auto moved = server.window("Network");
            place = moved ? std::vector<int>{moved->x, moved->y} : std::vector<int>{};
            return place == expected;
        },
        std::chrono::seconds(15)))
        << ::testing::PrintToString(place);
}

TEST_F(DesktopHostTest, AWidgetOffEveryMonitorComesBackOntoThePrimaryOne) {
    // On a screen of 1280x800 this place lies beyond the right edge and above the top one.
    std::ofstream(layout())
        << R"([{"kind": "BatteryWidget", "family": "systemSmall", "x": 5000, "y": -900}])";
    startHost();
    ASSERT_TRUE(drawn(1)) << err();
    auto battery = server.window("Battery");
    ASSERT_TRUE(battery);
    // Not merely pushed to the nearest edge: it gets the place at the top right, (1094, 16), where
    // the defaults begin.
    EXPECT_EQ((std::vector<int>{battery->x, battery->y}), (std::vector<int>{kScreenWidth - 16 - 170, 16}));
}

TEST_F(DesktopHostTest, AutomaticAppearanceFollowsTheDesktopsColourScheme) {
    // The desktop's settings in a key file the host's settings library follows.
    ScopedEnv configHome("XDG_CONFIG_HOME", config.path().c_str());
    ScopedEnv backend("GSETTINGS_BACKEND", "keyfile");
    const fs::path keyFile = config.path() / "glib-2.0" / "settings" / "keyfile";
    // The folder has to exist before the rename in setScheme(), which does not create it.
    fs::create_directories(keyFile.parent_path());
    auto setScheme = [&](const char* scheme) {
        // Written beside and renamed, so that the running host sees either the old settings or the
        // new ones and never an empty file.
        std::ofstream(config.path() / ".keyfile")
            << "[org/gnome/desktop/interface]\ncolor-scheme='" << scheme << "'\n";
        fs::rename(config.path() / ".keyfile", keyFile);
    };
    // Set before the host starts, so the first drawing must already be dark.
    setScheme("prefer-dark");
    std::ofstream(layout()) << R"([{"kind": "BatteryWidget", "family": "systemMedium", "x": 10, "y": 10}])";
    startHost({"--appearance", "auto"});
    ASSERT_TRUE(drawn(1)) << err();
    expectShows("Battery", rendered("BatteryWidget", "systemMedium", "dark"));
    setScheme("default");
    // The host is not restarted. expectShows() polls, which gives the change of settings time to
    // reach the window.
    expectShows("Battery", rendered("BatteryWidget", "systemMedium", "light"));
}

TEST_F(DesktopHostTest, OnAHiDPIDisplayTheWidgetsAreDrawnAtItsScale) {
    ScopedEnv scale("GDK_SCALE", "2");
    std::ofstream(layout()) << R"([{"kind": "BatteryWidget", "family": "systemMedium", "x": 100, "y": 50}])";
    // `true` leaves out "--scale 1", which would otherwise fix the scale and hide what GDK_SCALE
    // does.
    startHost({}, true);
    ASSERT_TRUE(drawn(1)) << err();
    auto battery = server.window("Battery");
    ASSERT_TRUE(battery);
    // The layout's places are in the display's pixels, as the window's size is.
    EXPECT_EQ((std::vector<int>{battery->x, battery->y, battery->width, battery->height}),
              (std::vector<int>{100, 50, 728, 340}));
    expectShows("Battery", rendered("BatteryWidget", "systemMedium", "light", "2"));
}

TEST_F(DesktopHostTest, TheRightButtonMenuResizesAddsAndRemovesWidgetsAndQuits) {
    std::ofstream(layout()) << R"([{"kind": "BatteryWidget", "family": "systemSmall", "x": 100, "y": 50},
                                  {"kind": "NetworkWidget", "family": "systemSmall", "x": 400, "y": 50}])";
    startHost();
    ASSERT_TRUE(drawn(2)) << err();
    // Size, then Medium in its submenu.
    ASSERT_TRUE(openMenu(185, 135));
    // Size is the first entry of the menu. Right opens its submenu, Down goes on from Small to
    // Medium, and Return chooses it.
    server.type({XK_Down, XK_Right, XK_Down, XK_Return});
    ASSERT_TRUE(pollUntil([&] { return readWhole(layout()).find("systemMedium") != std::string::npos; }))
        << err();
    // The window is polled separately, since the saved layout does not yet prove that the resize
    // has been carried out.
    EXPECT_TRUE(pollUntil([&] {
        auto battery = server.window("Battery");
        return battery && battery->width == 364 && battery->height == 170;
    }));
    // Add widget, then the first of the extension's list, on the right of the screen.
    ASSERT_TRUE(openMenu(485, 135));
    // The battery widget now reaches from x = 100 to 463, so the point at 485 still hits the
    // network widget and opens the menu there.
    server.type({XK_Down, XK_Down, XK_Down, XK_Right, XK_Return});
    ASSERT_TRUE(pollUntil([&] { return server.window("System Overview").has_value(); })) << err();
    // Remove, second from the end.
    ASSERT_TRUE(openMenu(485, 135));
    // With nothing selected, Up starts from the end of the menu, so the keys need not know how
    // many entries stand above.
    server.type({XK_Up, XK_Up, XK_Return});
    ASSERT_TRUE(pollUntil([&] { return readWhole(layout()).find("NetworkWidget") == std::string::npos; }))
        << err();
    // The battery widget keeps its place although its size changed. The added one is small and
    // stands at the right edge, 1280 - 16 - 170 = 1094.
    EXPECT_EQ(
        nlohmann::json::parse(readWhole(layout())),
        nlohmann::json::parse(R"([{"kind": "BatteryWidget", "family": "systemMedium", "x": 100, "y": 50},
                                        {"kind": "SystemOverviewWidget", "family": "systemSmall",
                                         "x": 1094, "y": 388}])"));
    // The layout may be saved before the window is gone, so its disappearance is waited for as
    // well.
    EXPECT_TRUE(pollUntil([&] { return !server.window("Network"); }));
    // Quit, the last.
    ASSERT_TRUE(openMenu(185, 135));
    server.type({XK_Up, XK_Return});
    // The status must be 0, a normal exit; a host ended by a signal would give -1.
    EXPECT_EQ(hostExit(), 0);
}

TEST_F(DesktopHostTest, RemovingTheLastWidgetQuitsAndTheNextStartShowsTheDefaults) {
    std::ofstream(layout()) << R"([{"kind": "BatteryWidget", "family": "systemSmall", "x": 100, "y": 50}])";
    startHost();
    ASSERT_TRUE(drawn(1)) << err();
    ASSERT_TRUE(openMenu(185, 135));
    server.type({XK_Up, XK_Up, XK_Return});
    EXPECT_EQ(hostExit(), 0);
    // Removing the last widget saves an empty list rather than deleting the file.
    EXPECT_EQ(nlohmann::json::parse(readWhole(layout())), nlohmann::json::array());
    startHost();
    // An empty list would leave nothing to open a menu on, so the next start shows the three
    // defaults.
    ASSERT_TRUE(drawn(3)) << err();
    EXPECT_EQ(server.topLevels().size(), 3u);
    // Showing the defaults does not save them: the file remains an empty list until something is
    // changed.
    EXPECT_EQ(nlohmann::json::parse(readWhole(layout())), nlohmann::json::array());
}

TEST_F(DesktopHostTest, ASecondInstanceAsksTheFirstToShowItselfAndLeaves) {
    std::ofstream(layout()) << R"([{"kind": "BatteryWidget", "family": "systemSmall", "x": 10, "y": 10}])";
    startHost();
    ASSERT_TRUE(drawn(1)) << err();
    TempDir second;
    // Runs to its end under the same DISPLAY as the first host, which is how the two come to share
    // an instance name.
    HostRun run = runProgram({hostPath(), "desktop", "--layout", layout().string()}, second.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("already running on display " + server.name()), std::string::npos) << run.out;
    EXPECT_TRUE(pollUntil([&] {
        return err().find("desktop: asked to show the widgets") != std::string::npos;
    })) << err();
    // The second instance has handed over its request without opening a window of its own.
    EXPECT_EQ(server.topLevels().size(), 1u);
}

// The abstract socket name a widget host of this user claims for `display`.
sockaddr_un instanceName(const std::string& display, socklen_t& length) {
    // Zeroed, so the first byte of sun_path is the NUL that marks an abstract name. The name has
    // to be put together exactly as the host does it, or the tests would take a name nobody asks
    // for.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = "tessary-widgets-" + std::to_string(::getuid()) + "-" + display;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    // An abstract name is as long as the given length says, and zeros after it would be part of
    // it. "tessary-widgets-1000-:99" has 24 characters, so with the two bytes of the family and
    // the leading NUL the length is 27.
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return address;
}

// Runs `act` on the socket `fd` in a child that has become the user nobody, so the kernel records
// that user as the socket's end while this process keeps the socket; whether `act` succeeded.
bool asNobody(int fd, const std::function<bool(int)>& act) {
    constexpr uid_t kNobody = 65534;
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The group is changed first: once the user is no longer root, the process may not change
        // it. The child leaves with _exit so that it does not run this process's exit handlers.
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
        ::_exit(act(fd) ? 0 : 1);
    }
    int status = 0;
    // False also when the fork failed, the child could not change its user, or a signal ended it.
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(DesktopHostTest, OnlyThisUsersOwnHostsCountForTheDisplay) {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    std::ofstream(layout()) << R"([{"kind": "BatteryWidget", "family": "systemSmall", "x": 10, "y": 10}])";
    socklen_t length = 0;
    // Worked out in this process, so it holds this user's number; the child that binds it as
    // nobody takes the name this user's host will want.
    const sockaddr_un name = instanceName(server.name(), length);
    const auto* address = reinterpret_cast<const sockaddr*>(&name);
    {
        // Another user took the display's name first: the host fails and says so, where it
        // would otherwise take the squatter for its own first instance and leave.
        UniqueFd squatter(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // No exec follows the fork, so the child can use the socket despite SOCK_CLOEXEC. The
        // squatter here keeps it open after the child has gone, and with it the name.
        ASSERT_TRUE(asNobody(squatter.get(), [&](int fd) {
            return ::bind(fd, address, length) == 0 && ::listen(fd, 4) == 0;
        }));
        startHost();
        EXPECT_EQ(hostExit(), 1) << err();
        EXPECT_NE(err().find("is held by another user's process"), std::string::npos) << err();
        // Nothing on standard output means that the host did not report an instance already
        // running, as it does for one of this user's own.
        EXPECT_EQ(readWhole(scratch.path() / "host-out.txt"), "");
    }
    // With the name free the host claims it, and another user's connection asks nothing of it:
    // the one request shown is the later instance's, though the stranger's came first.
    startHost();
    // Leaving the block closed the squatter's socket, and an abstract name is free again as soon
    // as its last holder closes it.
    ASSERT_TRUE(drawn(1)) << err();
    UniqueFd stranger(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(asNobody(stranger.get(), [&](int fd) { return ::connect(fd, address, length) == 0; }));
    // Closed without a byte sent, so only the connection itself could have been taken for a
    // request.
    stranger.reset();
    TempDir second;
    HostRun run = runProgram({hostPath(), "desktop", "--layout", layout().string()}, second.path());
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string asked = "desktop: asked to show the widgets";
    EXPECT_TRUE(pollUntil([&] { return countOf(err(), asked) >= 1; })) << err();
    // The wait above accepts one or more; the exact count is what shows that the stranger's
    // earlier connection was not acted on.
    EXPECT_EQ(countOf(err(), asked), 1) << err();
}

// Needs no X server, so it does without the fixture. The on, off and invalid values are each given
// to a separate run of the host.
TEST(DesktopAutostartTest, WritesAndRemovesTheSessionStartEntry) {
    TempDir config, scratch;
    // Sends the entry to a temporary folder, so that the autostart settings of whoever runs the
    // test are not touched.
    ScopedEnv env("XDG_CONFIG_HOME", config.path().c_str());
    const fs::path entry = config.path() / "autostart" / "com.orvane.Tessary.Widgets.desktop";
    HostRun on = runProgram({hostPath(), "desktop", "--autostart", "on"}, scratch.path());
    ASSERT_EQ(on.status, 0) << on.err;
    const std::string text = readWhole(entry);
    // The entry must hold the full path with links resolved, because a session starts it from a
    // folder of its own. The quotes keep a path with spaces in one piece.
    EXPECT_NE(text.find("Exec=\"" + fs::canonical(hostPath()).string() + "\" desktop\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("Name=Tessary Widgets\n"), std::string::npos) << text;
    HostRun off = runProgram({hostPath(), "desktop", "--autostart", "off"}, scratch.path());
    ASSERT_EQ(off.status, 0) << off.err;
    EXPECT_FALSE(fs::exists(entry));
    HostRun wrong = runProgram({hostPath(), "desktop", "--autostart", "maybe"}, scratch.path());
    // An unknown value ends with status 2, apart from the 1 that a host gives when it fails to
    // start.
    EXPECT_EQ(wrong.status, 2);
}

}  // namespace
}  // namespace tessary::testing
