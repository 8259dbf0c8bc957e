/*
 * Draws the widgets of a bundle as PNG and SVG pictures in a folder and writes an HTML page that
 * shows them. Command-line values are first turned into a request and session options, the session
 * is opened from those options, and the request is checked against the session's bundle before
 * anything is drawn. The drawing pass then asks for one timeline reply per widget and family,
 * renders it in each requested appearance and collects the page's entries as it goes. Pictures and
 * page reach the folder through the same write-then-rename helper, so a failed run leaves earlier
 * files whole. Problems travel back as message texts, not exceptions.
 */
#include "tools/tessary-widget-host/GalleryRender.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <system_error>

#include "platform/base/UniqueFd.hpp"
#include "platform/foundation/ApplicationSupport.hpp"
#include "platform/foundation/FileContents.hpp"
#include "platform/foundation/ISO8601DateFormatter.hpp"
#include "platform/widgetkit/render/GalleryPage.hpp"
#include "tools/tessary-widget-host/TerminationCleanup.hpp"
#include "tools/tessary-widget-host/WidgetHostSession.hpp"

namespace tessary::widgethost {

namespace {

using widgetkit::render::Appearance;

constexpr const char kPageFileName[] = "index.html";

// A date that cannot be formatted becomes an empty text, so it does not fail the run.
std::string dateText(foundation::Date date) { return foundation::formatISO8601(date).value_or(""); }

// Kind, family and appearance together keep the pictures of one run from overwriting each other.
// The scale is left out, since only the PNG name carries it.
std::string pictureStem(const std::string& kind, widgetkit::WidgetFamily family, Appearance appearance) {
    return kind + "-" + std::string(widgetkit::name(family)) + "-" +
           std::string(widgetkit::render::name(appearance));
}

// Scale 1 adds nothing and scale 2 gives "@2x"; %g drops trailing zeros, so the name never reads
// "@2.000000x".
std::string scaleSuffix(double scale) {
    if (scale == 1) return "";
    char text[16];
    std::snprintf(text, sizeof text, "@%gx", scale);
    return text;
}

// A value as the page shows it. The snapshot's own values are texts, numbers and booleans;
// an array or object (only under a key the extension ignores) is summarised, never written
// out, so however deeply it nests nothing here recurses.
std::string valueText(const nlohmann::json& value) {
    // Returned directly because dump() would put quotes around the text and escape it.
    if (value.is_string()) return value.get<std::string>();
    const auto count = [](std::size_t n, const char* one, const char* many) {
        return std::to_string(n) + " " + (n == 1 ? one : many);
    };
    // size() counts direct elements only: [1, [2, 3]] reads "(array of 2 values)".
    if (value.is_array()) return "(array of " + count(value.size(), "value", "values") + ")";
    if (value.is_object()) return "(object of " + count(value.size(), "member", "members") + ")";
    // What is left here is a scalar such as a number, true or null, printed in its JSON spelling.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The snapshot the pictures were drawn from, as key and value texts for the page.
void describeSnapshot(const WidgetHostSession& session, const GalleryRequest& request,
                      widgetkit::render::GalleryPage& page) {
    // Returns before any file is looked up, so in preview the page lists no snapshot values.
    if (session.preview()) {
        page.snapshotSource = "Preview: the widgets show their placeholder record.";
        return;
    }
    // With --snapshot the page shows the copy the extension read, under the name given.
    std::optional<std::filesystem::path> file = session.stagedSnapshot();
    std::filesystem::path shownName;
    if (file) {
        // The name shown and the file read can differ: the bytes come from the staged copy, while
        // the page names the path from the request, or the staged path if the request has none.
        shownName = request.snapshotFile.value_or(*file);
    } else {
        auto folder = foundation::applicationSupportDirectory();
        if (!folder) {
            page.snapshotSource = "No Application Support folder: the widgets show their placeholder record.";
            return;
        }
        file = *folder / kSnapshotFileName;
        shownName = *file;
    }
    // The read is capped at kMaxSnapshotBytes. A failed read only changes the text on the page;
    // the pictures are still drawn.
    auto bytes = foundation::readRegularFile(*file, kMaxSnapshotBytes);
    if (!bytes) {
        page.snapshotSource =
            shownName.string() + " cannot be read: the widgets show their placeholder record.";
        return;
    }
    page.snapshotSource = shownName.string();
    // The last argument turns exceptions off, so malformed text gives a discarded value, which the
    // next test catches along with valid JSON that is not an object.
    nlohmann::json json = nlohmann::json::parse(bytes.value(), nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
        // Appended to the file name set above, so the page shows both as one sentence.
        page.snapshotSource += " is not a JSON object: the widgets show their placeholder record.";
        return;
    }
    // nlohmann::json keeps object members sorted by key, so the page lists them in that order and
    // not in the file's.
    for (const auto& [key, value] : json.items()) page.snapshotValues.emplace_back(key, valueText(value));
}

// Writes one file of the gallery: `write` fills a new temporary file in the folder, created
// there by us alone (never through a link), which then takes the file's name by rename. A
// reader never sees half a file and a link planted under the name is replaced, not followed.
widgetkit::render::RenderStatus replaceFile(
    const std::filesystem::path& folder, const std::string& name,
    const std::function<widgetkit::render::RenderStatus(const std::filesystem::path&)>& write) {
    // The temporary file sits in the target folder because rename cannot cross file systems. For
    // index.html the template is ".index.html.XXXXXX"; mkostemp overwrites the X's in place, so
    // the string must be writable and holds the real name afterwards.
    std::string temporary = (folder / ("." + name + ".XXXXXX")).string();
    UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd) return {false, "cannot write " + (folder / name).string() + ": " + std::strerror(errno)};
    // The name stays registered until it has been renamed away or unlinked, hence the matching
    // remove at the end of this function.
    TerminationCleanup::add(temporary);
    // Readable by all, as a picture written the ordinary way would be.
    ::fchmod(fd.get(), 0644);
    // Closed before `write` runs, because the callback gets a path and opens the file itself; the
    // descriptor served only to create the file and set its mode.
    fd.reset();
    widgetkit::render::RenderStatus status = write(temporary);
    // Renames only after a successful write, so on failure the file already under the name keeps
    // its old content.
    if (status.ok && ::rename(temporary.c_str(), (folder / name).c_str()) != 0)
        status = {false, "cannot write " + (folder / name).string() + ": " + std::strerror(errno)};
    // Covers both a failed write and a failed rename; after a successful rename the temporary name
    // no longer exists.
    if (!status.ok) ::unlink(temporary.c_str());
    TerminationCleanup::remove(temporary);
    return status;
}

std::vector<widgetkit::WidgetFamily> familiesFor(const widgetkit::Widget& widget,
                                                 const GalleryRequest& request) {
    // A family named in the request is taken as it is, without consulting the widget's
    // supportedFamilies().
    if (request.family) return {*request.family};
    return widget.supportedFamilies();
}

}  // namespace

// Gives an error message, or nothing when the folder can be used. A folder that already exists is
// no error for create_directories, so repeated runs pass through the same checks.
std::optional<std::string> prepareOutFolder(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return "cannot create folder " + folder.string() + ": " + ec.message();
    struct stat info {};
    // stat follows links, so the type, owner and mode tested below are those of the folder a link
    // leads to.
    if (::stat(folder.c_str(), &info) != 0)
        return "cannot examine folder " + folder.string() + ": " + std::strerror(errno);
    if (!S_ISDIR(info.st_mode)) return folder.string() + " is not a folder";
    // Another user who owns the folder, or may write to it, could put a link where a picture
    // goes. A sticky folder of ours (as /tmp is sticky) keeps others from replacing our files.
    if (info.st_uid != ::geteuid())
        return "refusing folder " + folder.string() + ": it belongs to another user";
    // For a folder we own, 0755 passes, 0775 is refused, and 1777 passes because of the sticky
    // bit.
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0)
        return "refusing folder " + folder.string() + ": other users may write to it";
    // Try a real file: permission bits alone do not tell (read-only mounts, root).
    std::string probe = (folder / ".tessary-write-check-XXXXXX").string();
    UniqueFd fd(::mkostemp(probe.data(), O_CLOEXEC));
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
    // Only a family asked for by name is an error here; a sizeless family among a widget's own is
    // skipped by renderGallery. The message lists the families from the size table.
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
    // Checked before any provider is asked, so an unusable folder costs no drawing.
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
            // After validateGalleryRequest has passed, only a widget's own declared families can
            // lack a size here.
            if (!size) continue;
            // Asked once per widget and family, outside the appearance loop, so the light and dark
            // pictures, PNG and SVG alike, show the same entry.
            ProviderReply reply = session.request(*widget, family);
            widgetkit::ViewNode tree = session.content(*widget, *reply.entry, family);
            std::string reloadText;
            if (reply.policy && reply.policy->kind == widgetkit::TimelineReloadPolicy::Kind::After) {
                reloadText = dateText(reply.policy->date);
                // Keeps the earliest date: replies asking for 10:05 and then 10:02 leave 10:02.
                // Other policies leave both nextReload and the page's reload text alone.
                if (!result.nextReload || reply.policy->date < *result.nextReload)
                    result.nextReload = reply.policy->date;
            }
            for (Appearance appearance : request.appearances) {
                widgetkit::render::RenderOptions options{appearance, request.scale, request.contentMargin};
                std::string stem = pictureStem(widget->kind(), family, appearance);
                std::string png = stem + scaleSuffix(request.scale) + ".png";
                std::string svg = stem + ".svg";
                widgetkit::render::RenderStatus status =
                    replaceFile(request.outFolder, png, [&](const std::filesystem::path& file) {
                        return renderer.writePNG(tree, *size, options, file);
                    });
                // The SVG is drawn only once its PNG is in place, so either failure ends in the
                // one check below.
                if (status.ok) {
                    status = replaceFile(request.outFolder, svg, [&](const std::filesystem::path& file) {
                        return renderer.writeSVG(tree, *size, options, file);
                    });
                }
                // The first failure ends the run. Pictures already renamed into place stay, and
                // index.html is not rewritten.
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
    // Read after the drawing loop, so that what the renderer noted while drawing reaches the page.
    page.notes = renderer.fallbackNotes();
    for (const std::string& symbol : renderer.missingSymbols()) {
        page.notes.push_back("symbol '" + symbol + "' has no glyph and is drawn as a placeholder box");
    }

    // The page too is swapped in whole, so a reloading browser never sees half a page.
    result.page = request.outFolder / kPageFileName;
    const std::string html = widgetkit::render::galleryHTML(page);
    widgetkit::render::RenderStatus written =
        replaceFile(request.outFolder, kPageFileName, [&](const std::filesystem::path& file) {
            // There is no O_CREAT because replaceFile has already made the file; O_NOFOLLOW makes
            // the open fail if the name has become a link.
            UniqueFd fd(::open(file.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
            std::string_view rest = html;
            // write may take fewer bytes than offered: if 4096 of 10000 are accepted, the next
            // turn offers the remaining 5904.
            while (fd && !rest.empty()) {
                const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
                if (n < 0 && errno == EINTR) continue;
                // Leaves `rest` non-empty, which the check after the loop turns into an error.
                if (n <= 0) break;
                rest.remove_prefix(static_cast<std::size_t>(n));
            }
            // The close counts too, as some write errors surface only there. release() gives up
            // ownership first, so the descriptor is not closed a second time by its destructor.
            if (!fd || !rest.empty() || ::close(fd.release()) != 0)
                return widgetkit::render::RenderStatus{false, "cannot write " + result.page.string()};
            return widgetkit::render::RenderStatus{};
        });
    if (!written.ok) {
        result.ok = false;
        result.error = written.error;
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
// The --margin error message spells this limit out as 100, so the two must change together.
constexpr double kLargestMargin = 100;
constexpr const char kGalleryFolderParent[] = "Tessary";
constexpr const char kGalleryFolderName[] = "widgets";

// Where render and watch draw without --out: Tessary/widgets in the Application Support folder
// `dataHome`, beside the application's own files.
std::filesystem::path defaultGalleryFolder(const std::filesystem::path& dataHome) {
    return dataHome / kGalleryFolderParent / kGalleryFolderName;
}
}  // namespace

// Options that are absent leave the request's defaults in place. The first wrong value returns at
// once, with the fields before it already filled, so a caller must not use the request after an
// error.
std::optional<std::string> readGalleryOptions(const ParsedOptions& options, GalleryRequest& request,
                                              SessionOptions& session) {
    auto out = options.value("--out");
    // An empty value, as in "--out=", is refused and does not fall back to the default folder.
    if (out && out->empty()) return std::string("--out needs a folder");
    if (out) {
        request.outFolder = *out;
    } else {
        // Beside the application's own files, where the documentation sends people to look.
        const auto data = foundation::applicationSupportDirectory();
        if (!data) return std::string("--out DIR is required: this user has no home folder");
        request.outFolder = defaultGalleryFolder(*data);
    }

    // "all" leaves the field empty, exactly as if the option were absent; the name itself can only
    // be checked once a bundle is open.
    if (auto kind = options.value("--kind"); kind && *kind != kAll) request.kind = *kind;
    if (auto familyName = options.value("--family"); familyName && *familyName != kAll) {
        request.family = widgetkit::widgetFamilyNamed(*familyName);
        if (!request.family)
            return "unknown family '" + *familyName + "' (families: " + familyNames() + ", or all)";
    }
    if (auto appearance = options.value("--appearance"); appearance && *appearance != kBoth) {
        auto named = widgetkit::render::appearanceNamed(*appearance);
        if (!named) return "unknown appearance '" + *appearance + "' (appearances: light, dark, both)";
        // Replaces the default pair of light and dark with the single one named.
        request.appearances = {*named};
    }
    if (auto scale = options.value("--scale")) {
        // Compared as text, so "2.0" is refused although it is the same number.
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
        // `end` must reach the end of the text, which refuses "12pt"; empty text would pass that
        // test and needs its own. Writing !(value >= 0) also catches NaN, for which every
        // comparison is false, and "inf" fails the upper limit.
        if (margin->empty() || end != margin->c_str() + margin->size() || !(value >= 0) ||
            value > kLargestMargin) {
            return "--margin must be a number of points from 0 to 100, not '" + *margin + "'";
        }
        request.contentMargin = value;
    }
    if (auto snapshot = options.value("--snapshot")) {
        // The path goes to both: the session options for opening, and the request for the name
        // shown on the page.
        session.snapshot = *snapshot;
        request.snapshotFile = *snapshot;
    }
    if (auto extension = options.value("--extension")) session.extension = *extension;
    return std::nullopt;
}

void reportFallbacks(const std::string& command, const widgetkit::render::WidgetRenderer& renderer) {
    for (const std::string& note : renderer.fallbackNotes()) printError(command + ": " + note);
}

// `exitCode` is set only when nothing is returned: kExitFailure if the session cannot be opened,
// kExitUsage if the request does not fit the bundle.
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
    // Has to follow the opening, since the known kinds come from the session's bundle. On a
    // problem the session is destroyed on return.
    if (auto problem = validateGalleryRequest(*session, request)) {
        printError(command + ": " + *problem);
        exitCode = kExitUsage;
        return nullptr;
    }
    return session;
}

}  // namespace tessary::widgethost
