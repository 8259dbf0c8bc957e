#include "tools/tessary-widget-host/GalleryRender.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <system_error>

#include "platform/base/UniqueFd.hpp"
#include "platform/foundation/ApplicationSupport.hpp"
#include "platform/foundation/ISO8601DateFormatter.hpp"
#include "platform/widgetkit/render/GalleryPage.hpp"

namespace tessary::widgethost {

namespace {

using widgetkit::render::Appearance;

constexpr const char kPageFileName[] = "index.html";
constexpr const char kSnapshotFileName[] = "widget_data.json";
constexpr std::size_t kLargestSnapshotShown = 1 << 20;

std::string dateText(foundation::Date date) { return foundation::formatISO8601(date).value_or(""); }

std::string pictureStem(const std::string& kind, widgetkit::WidgetFamily family, Appearance appearance) {
    return kind + "-" + std::string(widgetkit::name(family)) + "-" +
           std::string(widgetkit::render::name(appearance));
}

std::string scaleSuffix(double scale) {
    if (scale == 1) return "";
    char text[16];
    std::snprintf(text, sizeof text, "@%gx", scale);
    return text;
}

// The snapshot the pictures were drawn from, as key and value texts for the page.
void describeSnapshot(const WidgetHostSession& session, const GalleryRequest& request,
                      widgetkit::render::GalleryPage& page) {
    if (session.preview()) {
        page.snapshotSource = "Preview: the widgets show their placeholder record.";
        return;
    }
    std::optional<std::filesystem::path> file = request.snapshotFile;
    if (!file) {
        auto folder = foundation::applicationSupportDirectory();
        if (!folder) {
            page.snapshotSource = "No Application Support folder: the widgets show their placeholder record.";
            return;
        }
        file = *folder / kSnapshotFileName;
    }
    std::ifstream in(*file, std::ios::binary);
    if (!in) {
        page.snapshotSource = file->string() + " cannot be read: the widgets show their placeholder record.";
        return;
    }
    std::string bytes;
    bytes.resize(kLargestSnapshotShown);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    page.snapshotSource = file->string();
    nlohmann::json json = nlohmann::json::parse(bytes, nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
        page.snapshotSource += " is not a JSON object: the widgets show their placeholder record.";
        return;
    }
    for (const auto& [key, value] : json.items()) {
        page.snapshotValues.emplace_back(
            key, value.is_string() ? value.get<std::string>()
                                   : value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
}

std::vector<widgetkit::WidgetFamily> familiesFor(const widgetkit::Widget& widget,
                                                 const GalleryRequest& request) {
    if (request.family) return {*request.family};
    return widget.supportedFamilies();
}

}  // namespace

std::optional<std::string> prepareOutFolder(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return "cannot create folder " + folder.string() + ": " + ec.message();
    if (!std::filesystem::is_directory(folder, ec)) return folder.string() + " is not a folder";
    // Try a real file: permission bits alone do not tell (read-only mounts, root).
    std::filesystem::path probe = folder / ".tessary-write-check";
    UniqueFd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return "cannot write to folder " + folder.string() + ": " + std::strerror(errno);
    fd.reset();
    ::unlink(probe.c_str());
    return std::nullopt;
}

std::optional<std::string> validateGalleryRequest(const WidgetHostSession& session,
                                                  const GalleryRequest& request) {
    if (request.kind && session.bundle().widget(*request.kind) == nullptr) {
        return "unknown kind '" + *request.kind + "' (kinds: " + kindNames(session.bundle()) + ", or all)";
    }
    if (request.family && !widgetkit::render::widgetSize(*request.family)) {
        std::string sized;
        for (const auto& entry : widgetkit::render::widgetSizeTable()) {
            if (!sized.empty()) sized += ", ";
            sized += widgetkit::name(entry.family);
        }
        return "family '" + std::string(widgetkit::name(*request.family)) +
               "' is not placed on the desktop and has no size (families: " + sized + ", or all)";
    }
    return std::nullopt;
}

GalleryResult renderGallery(const WidgetHostSession& session, widgetkit::render::WidgetRenderer& renderer,
                            const GalleryRequest& request) {
    GalleryResult result;
    if (auto problem = prepareOutFolder(request.outFolder)) {
        result.ok = false;
        result.error = *problem;
        return result;
    }
    widgetkit::render::GalleryPage page;
    page.generatedAt = dateText(session.clock().now());
    page.reloadSeconds = request.pageReloadSeconds;
    describeSnapshot(session, request, page);

    for (const widgetkit::Widget* widget : session.bundle().widgets()) {
        if (request.kind && widget->kind() != *request.kind) continue;
        for (widgetkit::WidgetFamily family : familiesFor(*widget, request)) {
            auto size = widgetkit::render::widgetSize(family);
            if (!size) continue;
            ProviderReply reply = session.request(*widget, family);
            widgetkit::ViewNode tree = session.content(*widget, *reply.entry, family);
            std::string reloadText;
            if (reply.policy && reply.policy->kind == widgetkit::TimelineReloadPolicy::Kind::After) {
                reloadText = dateText(reply.policy->date);
                if (!result.nextReload || reply.policy->date < *result.nextReload)
                    result.nextReload = reply.policy->date;
            }
            for (Appearance appearance : request.appearances) {
                widgetkit::render::RenderOptions options{appearance, request.scale, request.contentMargin};
                std::string stem = pictureStem(widget->kind(), family, appearance);
                std::string png = stem + scaleSuffix(request.scale) + ".png";
                std::string svg = stem + ".svg";
                widgetkit::render::RenderStatus status =
                    renderer.writePNG(tree, *size, options, request.outFolder / png);
                if (status.ok) status = renderer.writeSVG(tree, *size, options, request.outFolder / svg);
                if (!status.ok) {
                    result.ok = false;
                    result.error = status.error;
                    return result;
                }
                ++result.pictures;
                page.pictures.push_back(widgetkit::render::GalleryPicture{
                    widget->kind(), widget->displayName(), std::string(widgetkit::name(family)),
                    std::string(widgetkit::render::name(appearance)), png, svg, size->width, size->height,
                    dateText(reply.entry->date()), reloadText});
            }
        }
    }
    page.notes = renderer.fallbackNotes();
    for (const std::string& symbol : renderer.missingSymbols()) {
        page.notes.push_back("symbol '" + symbol + "' has no glyph and is drawn as a placeholder box");
    }

    // Write the page beside the pictures and swap it in whole, so a reloading browser
    // never sees half a page.
    result.page = request.outFolder / kPageFileName;
    std::filesystem::path partial = request.outFolder / (std::string(kPageFileName) + ".partial");
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        std::string html = widgetkit::render::galleryHTML(page);
        out.write(html.data(), static_cast<std::streamsize>(html.size()));
        if (!out.flush()) {
            result.ok = false;
            result.error = "cannot write " + partial.string();
            return result;
        }
    }
    std::error_code ec;
    std::filesystem::rename(partial, result.page, ec);
    if (ec) {
        result.ok = false;
        result.error = "cannot write " + result.page.string() + ": " + ec.message();
    }
    return result;
}

}  // namespace tessary::widgethost

#include "tools/tessary-widget-host/HostCommand.hpp"
#include "tools/tessary-widget-host/HostOptions.hpp"

namespace tessary::widgethost {

namespace {
constexpr const char kAll[] = "all";
constexpr const char kBoth[] = "both";
constexpr double kLargestMargin = 100;
}  // namespace

std::optional<std::string> readGalleryOptions(const ParsedOptions& options, GalleryRequest& request,
                                              SessionOptions& session) {
    auto out = options.value("--out");
    if (!out || out->empty()) return std::string("--out DIR is required");
    request.outFolder = *out;

    if (auto kind = options.value("--kind"); kind && *kind != kAll) request.kind = *kind;
    if (auto familyName = options.value("--family"); familyName && *familyName != kAll) {
        request.family = widgetkit::widgetFamilyNamed(*familyName);
        if (!request.family)
            return "unknown family '" + *familyName + "' (families: " + familyNames() + ", or all)";
    }
    if (auto appearance = options.value("--appearance"); appearance && *appearance != kBoth) {
        auto named = widgetkit::render::appearanceNamed(*appearance);
        if (!named) return "unknown appearance '" + *appearance + "' (appearances: light, dark, both)";
        request.appearances = {*named};
    }
    if (auto scale = options.value("--scale")) {
        if (*scale == "1")
            request.scale = 1;
        else if (*scale == "2")
            request.scale = 2;
        else
            return "--scale must be 1 or 2, not '" + *scale + "'";
    }
    if (auto margin = options.value("--margin")) {
        char* end = nullptr;
        double value = std::strtod(margin->c_str(), &end);
        if (margin->empty() || end != margin->c_str() + margin->size() || !(value >= 0) ||
            value > kLargestMargin) {
            return "--margin must be a number of points from 0 to 100, not '" + *margin + "'";
        }
        request.contentMargin = value;
    }
    if (auto snapshot = options.value("--snapshot")) {
        session.snapshot = *snapshot;
        request.snapshotFile = *snapshot;
    }
    if (auto extension = options.value("--extension")) session.extension = *extension;
    return std::nullopt;
}

void reportFallbacks(const std::string& command, const widgetkit::render::WidgetRenderer& renderer) {
    for (const std::string& note : renderer.fallbackNotes()) printError(command + ": " + note);
}

std::unique_ptr<WidgetHostSession> openGallerySession(const std::string& command,
                                                      const SessionOptions& options,
                                                      const GalleryRequest& request, int& exitCode) {
    std::string error;
    auto session = WidgetHostSession::open(options, error);
    if (!session) {
        printError(command + ": " + error);
        exitCode = kExitFailure;
        return nullptr;
    }
    if (auto problem = validateGalleryRequest(*session, request)) {
        printError(command + ": " + *problem);
        exitCode = kExitUsage;
        return nullptr;
    }
    return session;
}

}  // namespace tessary::widgethost
