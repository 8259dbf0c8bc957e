// tessary-widget-host render: draws widgets to PNG and SVG with a gallery page.
#include <cstdio>

#include "tools/tessary-widget-host/GalleryRender.hpp"
#include "tools/tessary-widget-host/HostCommand.hpp"
#include "tools/tessary-widget-host/HostOptions.hpp"

namespace tessary::widgethost {
namespace {

constexpr const char kCommand[] = "render";

int runRender(const std::vector<std::string>& arguments) {
    ParsedOptions options;
    int exitCode = kExitSuccess;
    // Must come before the session is opened: without --verbose this call sets the log level that
    // the extension picks up when it is loaded.
    if (!parseCommandLine(kCommand, arguments,
                          OptionSpec{{"--kind", "--family", "--snapshot", "--appearance", "--scale", "--now",
                                      "--out", "--margin", "--extension"},
                                     {"--preview", "--verbose"}},
                          options, exitCode))
        return exitCode;
    GalleryRequest request;
    SessionOptions sessionOptions;
    // Only the form of the values is judged here; whether the kind exists is checked in
    // openGallerySession, once the bundle is available.
    if (auto problem = readGalleryOptions(options, request, sessionOptions)) {
        printError(std::string(kCommand) + ": " + *problem);
        return kExitUsage;
    }
    sessionOptions.preview = options.has("--preview");
    // Tested before the extension is loaded, so a contradictory command line ends with the usage
    // status and draws nothing.
    if (sessionOptions.preview && sessionOptions.snapshot) {
        printError(std::string(kCommand) + ": --snapshot and --preview cannot be used together");
        return kExitUsage;
    }
    if (auto now = options.value("--now")) {
        sessionOptions.now = parseNow(*now);
        // An unreadable time leaves the optional empty, which would look the same as no --now at
        // all, so it is refused here.
        if (!sessionOptions.now) {
            printError(std::string(kCommand) + ": --now '" + *now +
                       "' is not an ISO 8601 date-time such as 2026-01-31T23:58:00Z");
            return kExitUsage;
        }
    }
    auto session = openGallerySession(kCommand, sessionOptions, request, exitCode);
    // openGallerySession has already printed the message and chosen the status.
    if (!session) return exitCode;
    widgetkit::render::WidgetRenderer renderer;
    reportFallbacks(kCommand, renderer);
    GalleryResult result = renderGallery(*session, renderer, request);
    if (!result.ok) {
        printError(std::string(kCommand) + ": " + result.error);
        return kExitFailure;
    }
    // Asked after drawing, since symbols are met while the widgets are drawn. These are notes on
    // stderr: the pictures exist and the exit status stays unaffected.
    for (const std::string& symbol : renderer.missingSymbols()) {
        printError(std::string(kCommand) + ": symbol '" + symbol +
                   "' has no glyph; drawn as a placeholder box");
    }
    // Counts PNG files, not files in total: one widget with two families in the default light and
    // dark gives 4 pictures, so 8 files beside the page.
    std::printf("rendered %d %s (PNG and SVG); gallery: %s\n", result.pictures,
                result.pictures == 1 ? "picture" : "pictures", result.page.c_str());
    return std::fflush(stdout) == 0 ? kExitSuccess : kExitFailure;
}

}  // namespace
}  // namespace tessary::widgethost

HOST_COMMAND({"render", "Draw widgets to PNG and SVG and write a gallery page, index.html",
              &tessary::widgethost::runRender})
