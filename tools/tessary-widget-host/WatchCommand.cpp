// tessary-widget-host watch: the live host. Draws every widget, waits until the
// timeline's reload time or a new snapshot, asks again and draws again, for ever.
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>

#include "platform/foundation/ISO8601DateFormatter.hpp"
#include "tools/tessary-widget-host/GalleryRender.hpp"
#include "tools/tessary-widget-host/HostCommand.hpp"
#include "tools/tessary-widget-host/HostOptions.hpp"
#include "tools/tessary-widget-host/SnapshotWatch.hpp"

namespace tessary::widgethost {
namespace {

constexpr const char kCommand[] = "watch";
// The gallery page reloads itself this often, so a new drawing shows up soon after it
// is written whatever the timeline's reload time.
constexpr int kPageReloadSeconds = 15;
// A timeline without a reload time, or one in the past, must neither spin nor stall.
constexpr std::chrono::seconds kShortestWait{1};
constexpr std::chrono::seconds kLongestWait{3600};
constexpr std::chrono::minutes kWaitWithoutReloadTime{5};

// Waits until `deadline`, or until the snapshot changed and its coalesced drawing is due;
// without a watch, until the deadline.
void waitForNextDrawing(std::optional<SnapshotWatch>& watch, RedrawCoalescer& coalescer,
                        std::chrono::steady_clock::time_point deadline) {
    using std::chrono::steady_clock;
    for (;;) {
        steady_clock::time_point until = deadline;
        if (auto due = coalescer.due()) until = std::min(until, *due);
        const steady_clock::time_point now = steady_clock::now();
        if (now >= until) return;
        // Rounded up, so the wait never ends a little early and spins.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
        pollfd descriptor{watch ? watch->fd() : -1, POLLIN, 0};
        const int ready = ::poll(&descriptor, 1, static_cast<int>(left));
        if (ready < 0 && errno != EINTR) return;
        if (ready > 0 && watch->drain()) coalescer.changed(steady_clock::now());
    }
}

int runWatch(const std::vector<std::string>& arguments) {
    ParsedOptions options;
    int exitCode = kExitSuccess;
    if (!parseCommandLine(kCommand, arguments,
                          OptionSpec{{"--kind", "--family", "--snapshot", "--appearance", "--scale", "--out",
                                      "--margin", "--extension"},
                                     {"--verbose"}},
                          options, exitCode))
        return exitCode;
    GalleryRequest request;
    SessionOptions sessionOptions;
    if (auto problem = readGalleryOptions(options, request, sessionOptions)) {
        printError(std::string(kCommand) + ": " + *problem);
        return kExitUsage;
    }
    request.pageReloadSeconds = kPageReloadSeconds;
    auto session = openGallerySession(kCommand, sessionOptions, request, exitCode);
    if (!session) return exitCode;
    widgetkit::render::WidgetRenderer renderer;
    reportFallbacks(kCommand, renderer);
    // A new snapshot is drawn within a second, as the application's own reload would.
    std::optional<SnapshotWatch> watch;
    if (auto source = session->snapshotSource()) {
        auto opened = SnapshotWatch::open(*source);
        if (opened)
            watch.emplace(std::move(*opened));
        else
            printError(std::string(kCommand) + ": " + opened.error().message +
                       "; drawing again at the reload times only");
    }
    RedrawCoalescer coalescer;
    for (bool first = true;; first = false) {
        if (!first) {
            if (Status refreshed = session->refreshSnapshot(); !refreshed)
                printError(std::string(kCommand) + ": " + refreshed.error().message);
        }
        coalescer.drew(std::chrono::steady_clock::now());
        GalleryResult result = renderGallery(*session, renderer, request);
        if (!result.ok) {
            printError(std::string(kCommand) + ": " + result.error);
            // Nothing can ever be shown from a folder that refuses the first drawing.
            if (first) return kExitFailure;
        }
        std::chrono::microseconds wait = kWaitWithoutReloadTime;
        std::string next = "in 5 minutes (no reload time)";
        if (result.nextReload) {
            wait = std::chrono::duration_cast<std::chrono::microseconds>(*result.nextReload -
                                                                         session->clock().now());
            next = foundation::formatISO8601(*result.nextReload).value_or("?");
        }
        wait = std::clamp<std::chrono::microseconds>(wait, kShortestWait, kLongestWait);
        if (result.ok) {
            std::printf("rendered %d pictures; gallery: %s; next at %s\n", result.pictures,
                        result.page.c_str(), next.c_str());
            std::fflush(stdout);
        }
        waitForNextDrawing(watch, coalescer, std::chrono::steady_clock::now() + wait);
    }
}

}  // namespace
}  // namespace tessary::widgethost

HOST_COMMAND({"watch",
              "The live host: draw, wait for the timeline's reload time or a new snapshot, ask again and "
              "draw again, until stopped",
              &tessary::widgethost::runWatch})
