/*
 * Runs the live dashboard on a curses terminal. runDashboard sets up the locale, the screen and
 * the colours, then hands over to dashboardLoop, which alone reads keys and draws. A worker thread
 * in Gatherer collects frames and a second thread in FanCommand sends fan commands, so neither
 * holds up the keys. The threads pass requests, frames and messages through mutex-guarded members,
 * which the loop looks at on each pass. Each helper is declared after what it uses, so that it is
 * joined before that goes away.
 */
#include "app/dashboard/DashboardTerminal.hpp"

#include <curses.h>
#include <langinfo.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "app/dashboard/DashboardFeed.hpp"
#include "app/dashboard/DashboardScreen.hpp"

namespace tessary::app {

namespace {

// How long getch waits for a key, and so the pace of the idle loop: a new frame or message is
// picked up about a tenth of a second after it is ready.
constexpr int kKeyPollMs = 100;
constexpr auto kReplyTimeout = std::chrono::milliseconds(2000);
// A fan command waits for the helper's writes and their retries, far longer than a reading.
constexpr auto kFanCommandTimeout = std::chrono::seconds(30);

// Numbering starts at 1 because curses keeps pair 0 for the terminal's default colours; draw uses
// 0 to mean no pair.
enum ColorPair : short { kHeaderPair = 1, kTitlePair = 2, kNoticePair = 3 };

// The worker: gathers a frame each refresh, or at once when the keys change what is asked.
class Gatherer {
public:
    // The worker starts running inside the initialiser list. That is sound only because thread_ is
    // declared last, so the mutex, the request and the rest already exist.
    Gatherer(DashboardFeed& feed, std::chrono::milliseconds refresh)
        : feed_(feed), refresh_(refresh), thread_([this](std::stop_token stop) { run(stop); }) {}
    // The stop request ends the wait between refreshes, but a refresh already under way is
    // finished first, so destruction can take as long as one call to the feed.
    ~Gatherer() {
        thread_.request_stop();
        wake_.notify_all();
    }

    void ask(const DashboardRequest& request) {
        {
            std::lock_guard lock(mutex_);
            request_ = request;
            soon_ = true;
        }
        wake_.notify_all();
    }

    // The newest frame when it is newer than `generation`.
    std::optional<DashboardFrame> newer(std::uint64_t& generation) {
        // Both counts start at 0 and the first frame makes generation_ 1, so a caller holding 0
        // gets it and then holds 1. It gets nothing more until generation_ is 2. If several frames
        // arrive between two calls, only the last is handed out.
        std::lock_guard lock(mutex_);
        if (!frame_ || generation_ == generation) return std::nullopt;
        generation = generation_;
        return frame_;
    }

    // What went wrong in the last refresh, once; nothing when it went well.
    std::optional<std::string> takeFailure() {
        std::lock_guard lock(mutex_);
        return std::exchange(failure_, std::nullopt);
    }

private:
    void run(std::stop_token stop) {
        while (!stop.stop_requested()) {
            DashboardRequest request;
            {
                // The request is copied and soon_ cleared under one lock. An ask that comes later,
                // even during the gathering, sets soon_ again and is not lost.
                std::lock_guard lock(mutex_);
                request = request_;
                soon_ = false;
            }
            std::optional<DashboardFrame> frame;
            std::optional<std::string> failure;
            try {
                frame = feed_.next(request);
            } catch (const std::exception& e) {
                // The frame before stays on the screen; the next refresh tries again.
                failure = std::string("a refresh failed: ") + e.what();
            }
            // The lock is taken only after the feed has answered, so a slow reading never blocks
            // the loop in newer or ask.
            std::unique_lock lock(mutex_);
            if (frame) {
                frame_ = std::move(*frame);
                ++generation_;
            }
            if (failure) failure_ = std::move(failure);
            // Waits out the refresh interval unless a stop or an ask cuts it short. If soon_ was
            // set while the frame was being gathered, the wait returns at once and the new request
            // is served without delay.
            wake_.wait_for(lock, stop, refresh_, [this] { return soon_; });
        }
    }

    DashboardFeed& feed_;  // used by the worker alone
    std::chrono::milliseconds refresh_;
    std::mutex mutex_;  // guards request_, soon_, frame_, generation_ and failure_
    std::condition_variable_any wake_;
    DashboardRequest request_;
    bool soon_ = false;
    std::optional<DashboardFrame> frame_;
    std::uint64_t generation_ = 0;
    std::optional<std::string> failure_;
    std::jthread thread_;  // last: stopped and joined before the members it uses go
};

// A fan command a key asked for, on a thread of its own: the helper may take seconds, and the
// keys and the screen go on meanwhile. One at a time.
class FanCommand {
public:
    explicit FanCommand(std::unique_ptr<ToolAsker> service) : service_(std::move(service)) {}

    bool busy() const {
        std::lock_guard lock(mutex_);
        return busy_;
    }
    // Call only when busy() is false: the join then waits just for a thread that has already
    // stored its result, not for the helper.
    void start(std::string curve) {
        if (thread_.joinable()) thread_.join();  // finished: busy() said so
        {
            std::lock_guard lock(mutex_);
            busy_ = true;
        }
        thread_ = std::jthread([this, curve = std::move(curve)] {
            auto done = applyFanPreset(*service_, curve);
            // The result and the end of busy_ are published under one lock, so whoever sees the
            // command finished can also take its message.
            std::lock_guard lock(mutex_);
            result_ = done ? *done : "Fans unchanged: " + done.error().message;
            busy_ = false;
        });
    }
    // What the last command did, once it is done.
    std::optional<std::string> takeResult() {
        std::lock_guard lock(mutex_);
        return std::exchange(result_, std::nullopt);
    }

private:
    std::unique_ptr<ToolAsker> service_;  // used by the command's thread alone
    mutable std::mutex mutex_;            // guards busy_ and result_
    bool busy_ = false;
    std::optional<std::string> result_;
    std::jthread thread_;  // last: joined before the members it uses go
};

void draw(const std::vector<ScreenLine>& lines, bool color, const std::string& prompt) {
    // erase only blanks curses' own buffer; refresh then sends the terminal what differs, which
    // avoids flicker.
    erase();
    int row = 0;
    for (const ScreenLine& line : lines) {
        attr_t attributes = A_NORMAL;
        short pair = 0;
        switch (line.kind) {
            case LineKind::Header:
                attributes = A_BOLD;
                pair = kHeaderPair;
                break;
            case LineKind::Title:
                attributes = A_BOLD;
                pair = kTitlePair;
                break;
            case LineKind::Notice:
                pair = kNoticePair;
                break;
            case LineKind::Text:
                break;
        }
        if (color && pair != 0) attributes |= COLOR_PAIR(pair);
        attron(attributes);
        mvaddstr(row++, 0, line.text.c_str());
        attroff(attributes);
    }
    // Drawn last, over whatever the layout put on the bottom row, and padded so that nothing of
    // that row shows beside it.
    if (!prompt.empty()) {
        attron(A_REVERSE);
        mvaddstr(LINES - 1, 0, fitText(prompt, COLS, true).c_str());
        attroff(A_REVERSE);
    }
    refresh();
}

// The dashboard on an initialised screen, until `q`.
int dashboardLoop(const DashboardOptions& options, bool color, bool utf8) {
    DashboardFeed feed(agentSocketAsker(options.socketPath, kReplyTimeout), SourceRoots::fromEnvironment(),
                       SteadyClock::instance(), ThreadSleeper::instance());
    FanCommand fanCommand(agentSocketAsker(options.socketPath, kFanCommandTimeout));
    DashboardRequest request;
    ScreenOptions screen;
    // Turning colour off in the options also selects the ASCII bars, even in a UTF-8 locale.
    screen.unicode = utf8 && options.color;
    bool help = false;
    std::string prompt;
    std::optional<std::string> pendingCurve;  // waiting for y or n; "" is automatic
    Gatherer gatherer(feed, options.refresh);
    std::uint64_t generation = 0;
    DashboardFrame frame;
    bool haveFrame = false;
    bool dirty = true;
    // The list scrolls no further than its last process.
    auto scrollTo = [&](int row) {
        // With 5 processes listed the last row allowed is 4; with none the inner max keeps the
        // upper bound at 0, as clamp needs.
        screen.processScroll = std::clamp(row, 0, std::max(0, listedProcesses(frame, screen) - 1));
    };
    for (;;) {
        if (auto newer = gatherer.newer(generation)) {
            frame = std::move(*newer);
            haveFrame = true;
            // The new frame may list fewer processes than the old one, so the position is clamped
            // again.
            scrollTo(screen.processScroll);
            dirty = true;
        }
        for (auto said : {gatherer.takeFailure(), fanCommand.takeResult()}) {
            if (!said) continue;
            prompt = *said;
            dirty = true;
        }
        if (dirty) {
            // The size is read again at each redraw, so the layout follows a resized terminal.
            getmaxyx(stdscr, screen.height, screen.width);
            if (help)
                draw(helpScreen(screen), color, prompt);
            else if (haveFrame)
                draw(layoutScreen(frame, screen), color, prompt);
            else
                draw({{LineKind::Header, "Tessary top: reading the machine..."}}, color, prompt);
            dirty = false;
        }
        const int key = getch();
        if (key == ERR) continue;
        dirty = true;
        // A waiting question takes the next key whatever it is: y or Y confirms, and any other, q
        // included, declines and does nothing else.
        if (pendingCurve) {
            if (key == 'y' || key == 'Y') {
                fanCommand.start(*pendingCurve);
                prompt = pendingCurve->empty() ? "Handing the fans back to automatic..."
                                               : "Applying the \"" + *pendingCurve + "\" fan curve...";
            } else {
                prompt = "Fans unchanged.";
            }
            pendingCurve.reset();
            continue;
        }
        // While a command runs its message stays through key presses; otherwise the next key
        // clears it.
        if (!fanCommand.busy()) prompt.clear();
        if (help) {
            help = false;
            continue;
        }
        const int page = std::max(1, screen.height / 2);
        // Sorting and grouping change what is gathered, so they go to the worker; scrolling,
        // kernel threads and help only change how the present frame is laid out.
        switch (key) {
            case 'q':
            case 'Q':
                // Returning destroys fanCommand, which joins its thread and may take seconds. The
                // terminal is given back first, so the notice can be read during the wait.
                endwin();
                if (fanCommand.busy())
                    std::fputs("tessary: waiting for the fan command to be answered\n", stderr);
                return 0;
            case 'c':
                request.sort = ProcessSort::Cpu;
                screen.processScroll = 0;
                gatherer.ask(request);
                break;
            case 'm':
                request.sort = ProcessSort::Memory;
                screen.processScroll = 0;
                gatherer.ask(request);
                break;
            case 'g':
                request.grouped = !request.grouped;
                screen.processScroll = 0;
                gatherer.ask(request);
                break;
            case 'k':
                screen.kernelThreads = !screen.kernelThreads;
                screen.processScroll = 0;
                break;
            case KEY_UP:
                scrollTo(screen.processScroll - 1);
                break;
            case KEY_DOWN:
                scrollTo(screen.processScroll + 1);
                break;
            case KEY_PPAGE:
                scrollTo(screen.processScroll - page);
                break;
            case KEY_NPAGE:
                scrollTo(screen.processScroll + page);
                break;
            case 'h':
            case '?':
                help = true;
                break;
            case '0':
            case '1':
            case '2':
            case '3':
            case '4': {
                if (fanCommand.busy()) {
                    prompt = "The last fan command has not been answered yet.";
                    break;
                }
                // The curves and whether the helper answers, as the latest refresh has them.
                const std::vector<FanPreset> presets =
                    haveFrame && frame.fromService ? fanPresetsOf(frame.fans) : std::vector<FanPreset>{};
                if (presets.empty()) {
                    prompt = "Fan control needs the running service with its fan helper reachable.";
                    break;
                }
                // Key '3' gives index 2 and is ignored when there are fewer than three presets.
                // Key '0' wraps to a huge index, so each use below tests for '0' first.
                const auto index = static_cast<std::size_t>(key - '1');
                if (key != '0' && index >= presets.size()) break;
                pendingCurve = key == '0' ? std::string() : presets[index].name;
                prompt = key == '0' ? "Hand the fans back to automatic? (y/n)"
                                    : "Apply the \"" + *pendingCurve + "\" fan curve? (y/n)";
                break;
            }
            default:
                break;
        }
    }
}

}  // namespace

int runDashboard(const DashboardOptions& options) {
    if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)) {
        std::fputs("tessary: top needs a terminal\n", stderr);
        return 1;
    }
    // Must come before nl_langinfo and initscr: without it the program stays in the "C" locale,
    // and neither the codeset check nor curses would know of the user's UTF-8.
    std::setlocale(LC_ALL, "");
    const bool utf8 = std::strcmp(::nl_langinfo(CODESET), "UTF-8") == 0;

    if (initscr() == nullptr) return 1;
    cbreak();
    noecho();
    keypad(stdscr, TRUE);
    curs_set(0);
    timeout(kKeyPollMs);
    const bool color = options.color && has_colors();
    if (color) {
        // start_color has to precede COLORS and init_pair, and use_default_colors is what lets -1
        // stand for the terminal's own background.
        start_color();
        use_default_colors();
        const bool rich = COLORS >= 256;
        init_pair(kHeaderPair, rich ? 231 : COLOR_WHITE, rich ? 24 : COLOR_BLUE);
        init_pair(kTitlePair, rich ? 81 : COLOR_CYAN, -1);
        init_pair(kNoticePair, rich ? 214 : COLOR_YELLOW, -1);
    }
    // Whatever goes wrong, the terminal is given back before the program says so.
    try {
        return dashboardLoop(options, color, utf8);
    } catch (const std::exception& e) {
        endwin();
        std::fprintf(stderr, "tessary: top stopped: %s\n", e.what());
        return 1;
    }
}

}  // namespace tessary::app
