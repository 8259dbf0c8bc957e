#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessary::widgetkit::render {

/// One drawn picture as the gallery shows it. File names are relative to the page.
struct GalleryPicture {
    std::string kind;
    std::string displayName;
    std::string family;
    std::string appearance;
    std::string pngFile;
    std::string svgFile;
    double widthPoints = 0;  ///< shown at this width, so a 2x picture is sharp
    double heightPoints = 0;
    std::string entryDate;    ///< the entry the picture shows
    std::string reloadAfter;  ///< when the host asks again; empty for a snapshot
};

/// Everything the gallery page shows: the pictures, the snapshot they were drawn from,
/// notes (fallback faces, missing symbols), and for the live host how often the page
/// reloads itself.
struct GalleryPage {
    std::string title = "Tessary widgets";
    std::string generatedAt;
    std::string snapshotSource;  ///< which file, or that the preview placeholder was shown
    std::vector<std::pair<std::string, std::string>> snapshotValues;  ///< key, value as written
    std::vector<std::string> notes;
    std::vector<GalleryPicture> pictures;
    std::optional<int> reloadSeconds;
};

/// The page as a self-contained HTML document; every text from outside is escaped.
std::string galleryHTML(const GalleryPage& page);

/// Escapes &, <, >, " and ' for HTML text and attribute values.
std::string escapeHTML(std::string_view text);

}  // namespace tessary::widgetkit::render
