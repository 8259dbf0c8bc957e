#include "app/dashboard/DashboardTerminal.hpp"

#include <curses.h>
#include <langinfo.h>
#include <unistd.h>

#include <clocale>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/dashboard/DashboardFeed.hpp"
#include "app/dashboard/DashboardScreen.hpp"

namespace tessary::app {

namespace {

constexpr int kKeyPollMs = 100;

enum ColorPair : short { kHeaderPair = 1, kTitlePair = 2, kNoticePair = 3 };

// The worker: gathers a frame each refresh, or at once when the keys change what is asked.
class Gatherer {
public:
    Gatherer(DashboardFeed& feed, std::chrono::milliseconds refresh)
        : feed_(feed), refresh_(refresh), thread_([this](std::stop_token stop) { run(stop); }) {}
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
        std::lock_guard lock(mutex_);
        if (!frame_ || generation_ == generation) return std::nullopt;
        generation = generation_;
        return frame_;
    }

    // Feed calls the keys make (the fan tools) run between refreshes, never beside one.
    template <typename F>
    auto withFeed(F&& call) {
        std::lock_guard lock(feedMutex_);
        return call(feed_);
    }

private:
    void run(std::stop_token stop) {
        while (!stop.stop_requested()) {
            DashboardRequest request;
            {
                std::lock_guard lock(mutex_);
                request = request_;
                soon_ = false;
            }
            DashboardFrame frame;
            {
                std::lock_guard lock(feedMutex_);
                frame = feed_.next(request);
            }
            std::unique_lock lock(mutex_);
            frame_ = std::move(frame);
            ++generation_;
            wake_.wait_for(lock, stop, refresh_, [this] { return soon_; });
        }
    }

    DashboardFeed& feed_;
    std::chrono::milliseconds refresh_;
    std::mutex mutex_, feedMutex_;
    std::condition_variable_any wake_;
    DashboardRequest request_;
    bool soon_ = false;
    std::optional<DashboardFrame> frame_;
    std::uint64_t generation_ = 0;
    std::jthread thread_;  // last: stopped and joined before the members it uses go
};

void draw(const std::vector<ScreenLine>& lines, bool color, const std::string& prompt) {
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
    if (!prompt.empty()) {
        attron(A_REVERSE);
        mvaddstr(LINES - 1, 0, fitText(prompt, COLS, true).c_str());
        attroff(A_REVERSE);
    }
    refresh();
}

}  // namespace

int runDashboard(const DashboardOptions& options) {
    if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)) {
        std::fputs("tessary: top needs a terminal\n", stderr);
        return 1;
    }
    std::setlocale(LC_ALL, "");
    const bool utf8 = std::strcmp(::nl_langinfo(CODESET), "UTF-8") == 0;
    DashboardFeed feed(agentSocketAsker(options.socketPath, std::chrono::milliseconds(2000)),
                       SourceRoots::fromEnvironment(), SteadyClock::instance(), ThreadSleeper::instance());

    if (initscr() == nullptr) return 1;
    cbreak();
    noecho();
    keypad(stdscr, TRUE);
    curs_set(0);
    timeout(kKeyPollMs);
    const bool color = options.color && has_colors();
    if (color) {
        start_color();
        use_default_colors();
        const bool rich = COLORS >= 256;
        init_pair(kHeaderPair, rich ? 231 : COLOR_WHITE, rich ? 24 : COLOR_BLUE);
        init_pair(kTitlePair, rich ? 81 : COLOR_CYAN, -1);
        init_pair(kNoticePair, rich ? 214 : COLOR_YELLOW, -1);
    }

    DashboardRequest request;
    ScreenOptions screen;
    screen.unicode = utf8 && options.color;
    bool help = false;
    std::string prompt;
    std::optional<std::string> pendingCurve;  // waiting for y or n; "" is automatic
    std::vector<FanPreset> presets;
    bool presetsAsked = false;
    Gatherer gatherer(feed, options.refresh);
    std::uint64_t generation = 0;
    DashboardFrame frame;
    bool haveFrame = false;
    bool dirty = true;
    for (;;) {
        if (auto newer = gatherer.newer(generation)) {
            frame = std::move(*newer);
            haveFrame = true;
            dirty = true;
        }
        if (dirty) {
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
        if (pendingCurve) {
            if (key == 'y' || key == 'Y') {
                const std::string curve = *pendingCurve;
                auto done = gatherer.withFeed([&](DashboardFeed& f) { return f.applyFans(curve); });
                prompt = done ? *done : "Fans unchanged: " + done.error().message;
            } else {
                prompt = "Fans unchanged.";
            }
            pendingCurve.reset();
            continue;
        }
        prompt.clear();
        if (help) {
            help = false;
            continue;
        }
        const int page = std::max(1, screen.height / 2);
        switch (key) {
            case 'q':
            case 'Q':
                endwin();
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
                screen.processScroll = std::max(0, screen.processScroll - 1);
                break;
            case KEY_DOWN:
                ++screen.processScroll;
                break;
            case KEY_PPAGE:
                screen.processScroll = std::max(0, screen.processScroll - page);
                break;
            case KEY_NPAGE:
                screen.processScroll += page;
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
                if (!presetsAsked) {
                    presets = gatherer.withFeed([](DashboardFeed& f) { return f.fanPresets(); });
                    presetsAsked = true;
                }
                if (presets.empty()) {
                    prompt = "Fan control needs the running service with its fan helper reachable.";
                    break;
                }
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

}  // namespace tessary::app
