#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Date.hpp"
#include "platform/widgetkit/WidgetFamily.hpp"
#include "platform/widgetkit/render/Appearance.hpp"
#include "platform/widgetkit/render/WidgetRenderer.hpp"
#include "tools/tessary-widget-host/WidgetHostSession.hpp"

namespace tessary::widgethost {

/// What to draw: which widgets and families (empty = all the widget declares), which
/// appearances, at what scale and margin, into which folder.
struct GalleryRequest {
    std::optional<std::string> kind;                ///< empty: every widget
    std::optional<widgetkit::WidgetFamily> family;  ///< empty: every declared family
    std::vector<widgetkit::render::Appearance> appearances{widgetkit::render::Appearance::Light,
                                                           widgetkit::render::Appearance::Dark};
    double scale = 2;
    double contentMargin = widgetkit::render::kDefaultContentMargin;
    std::filesystem::path outFolder;
    std::optional<std::filesystem::path> snapshotFile;  ///< --snapshot, shown in the gallery
    std::optional<int> pageReloadSeconds;               ///< the live host's page reloads itself
};

/// What one gallery run did.
struct GalleryResult {
    bool ok = true;
    std::string error;
    int pictures = 0;  ///< PNG files written (each with its SVG)
    std::filesystem::path page;
    /// The earliest reload time among the timelines asked for, if any asked for one.
    std::optional<foundation::Date> nextReload;
};

/// Checks the request against the bundle: an unknown kind or a family without a desktop
/// size is an error message, nothing is drawn.
std::optional<std::string> validateGalleryRequest(const WidgetHostSession& session,
                                                  const GalleryRequest& request);

/// Creates the folder if needed, asks each widget's provider for every family, draws
/// every appearance to PNG and SVG and writes index.html beside them.
GalleryResult renderGallery(const WidgetHostSession& session, widgetkit::render::WidgetRenderer& renderer,
                            const GalleryRequest& request);

/// Makes the folder (and its parents) and checks that files can be created in it.
std::optional<std::string> prepareOutFolder(const std::filesystem::path& folder);

}  // namespace tessary::widgethost

namespace tessary::widgethost {

struct ParsedOptions;

/// Reads the options render and watch share (--kind, --family, --appearance, --scale,
/// --margin, --out, --snapshot, --extension) into the request and session options; an
/// error message for a value that is wrong. Kinds are checked later, against the bundle.
std::optional<std::string> readGalleryOptions(const ParsedOptions& options, GalleryRequest& request,
                                              SessionOptions& session);

/// Writes "tessary-widget-host: <command>: <note>" for every fallback face.
void reportFallbacks(const std::string& command, const widgetkit::render::WidgetRenderer& renderer);

/// Opens the extension for render and watch and checks the request against its bundle.
/// On failure prints the message under the command's name, sets `exitCode` and gives
/// nothing.
std::unique_ptr<WidgetHostSession> openGallerySession(const std::string& command,
                                                      const SessionOptions& options,
                                                      const GalleryRequest& request, int& exitCode);

}  // namespace tessary::widgethost
