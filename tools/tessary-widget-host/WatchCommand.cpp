// tessary-widget-host watch: the live host. Draws every widget, waits until the
// timeline's reload time, asks again and draws again, for ever.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "platform/base/Time.hpp"
#include "platform/foundation/ISO8601DateFormatter.hpp"
#include "tools/tessary-widget-host/GalleryRender.hpp"
#include "tools/tessary-widget-host/HostCommand.hpp"
#include "tools/tessary-widget-host/HostOptions.hpp"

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
    Sleeper& sleeper = ThreadSleeper::instance();
    for (bool first = true;; first = false) {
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
        sleeper.sleepFor(wait);
    }
}

}  // namespace
}  // namespace tessary::widgethost

HOST_COMMAND(
    {"watch",
     "The live host: draw, wait for the timeline's reload time, ask again and draw again, until stopped",
     &tessary::widgethost::runWatch})
