/*
 * Builds the gallery as one HTML string, from top to bottom: head, title and notes, then the
 * pictures grouped by widget, then the snapshot table. galleryHTML first collects the pictures by
 * kind and then writes a section for each, with a new row when the family changes. Strings from
 * the page go through escapeHTML and picture sizes through number, while the style sheet is
 * inserted as it stands.
 */
#include "platform/widgetkit/render/GalleryPage.hpp"

#include <cstdio>
#include <map>

namespace tessary::widgetkit::render {

namespace {

// The light and dark figure rules match the picture's appearance text, which galleryHTML writes as
// the class of the figure.
constexpr const char kStyle[] = R"(
body { font-family: Inter, "DejaVu Sans", sans-serif; margin: 24px; background: #f4f4f6; color: #1d1d1f; }
h1 { font-size: 22px; margin: 0 0 4px; }
h2 { font-size: 17px; margin: 28px 0 8px; }
.meta { color: #6e6e73; font-size: 13px; margin: 2px 0; }
.layout { display: flex; gap: 32px; align-items: flex-start; }
.widgets { flex: 1; }
.row { display: flex; gap: 24px; flex-wrap: wrap; align-items: flex-start; margin-bottom: 16px; }
figure { margin: 0; padding: 12px; border-radius: 12px; }
figure.light { background: #dcdce0; }
figure.dark { background: #1e1e20; color: #e5e5e7; }
figure img { display: block; }
figcaption { font-size: 12px; margin-top: 6px; }
figcaption a { color: inherit; }
table { border-collapse: collapse; font-size: 12px; background: #fff; border-radius: 8px; }
td, th { padding: 3px 8px; text-align: left; border-bottom: 1px solid #e5e5ea; font-variant-numeric: tabular-nums; }
.notes { color: #a0430a; font-size: 13px; }
)";

// Writes up to six significant digits without trailing zeros: 360 gives "360" and 169.5 gives
// "169.5".
std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

}  // namespace

// Works byte by byte, which leaves UTF-8 text intact because the bytes of a multi-byte character
// never equal one of the five. Apply it once per text: a second pass would turn "&lt;" into
// "&amp;lt;".
std::string escapeHTML(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string galleryHTML(const GalleryPage& page) {
    std::string html = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
    if (page.reloadSeconds)
        html += "<meta http-equiv=\"refresh\" content=\"" + std::to_string(*page.reloadSeconds) + "\">\n";
    // The empty inline icon keeps the browser from requesting a favicon.
    html += "<link rel=\"icon\" href=\"data:,\">\n<title>" + escapeHTML(page.title) + "</title>\n<style>" +
            kStyle + "</style>\n</head>\n<body>\n";
    html += "<h1>" + escapeHTML(page.title) + "</h1>\n";
    if (!page.generatedAt.empty())
        html += "<p class=\"meta\">Drawn at " + escapeHTML(page.generatedAt) + "</p>\n";
    if (page.reloadSeconds) {
        html += "<p class=\"meta\">This page reloads itself every " + std::to_string(*page.reloadSeconds) +
                " s.</p>\n";
    }
    for (const std::string& note : page.notes) html += "<p class=\"notes\">" + escapeHTML(note) + "</p>\n";

    html += "<div class=\"layout\">\n<div class=\"widgets\">\n";
    // Pictures grouped by widget, one row per family, in the order they were drawn.
    std::vector<std::string> kinds;
    // The map sorts its keys, so the kinds vector beside it remembers the order of first
    // appearance. The pointers refer into page.pictures, which stays unchanged during the call.
    std::map<std::string, std::vector<const GalleryPicture*>> byKind;
    for (const GalleryPicture& p : page.pictures) {
        // Must be tested before the next line, where the subscript creates the entry.
        if (!byKind.count(p.kind)) kinds.push_back(p.kind);
        byKind[p.kind].push_back(&p);
    }
    for (const std::string& kind : kinds) {
        // Holds at least one picture, since a kind is listed when its first picture is added;
        // front() below relies on it.
        const auto& pictures = byKind[kind];
        html += "<section id=\"" + escapeHTML(kind) + "\">\n<h2>" +
                escapeHTML(pictures.front()->displayName) + " (" + escapeHTML(kind) + ")</h2>\n";
        std::string family;
        bool open = false;
        for (const GalleryPicture* p : pictures) {
            // Compares with the previous picture only: small, small, large gives two rows, but
            // small, large, small gives three. The open flag starts the first row even when the
            // family is empty.
            if (!open || p->family != family) {
                if (open) html += "</div>\n";
                html += "<div class=\"row\">\n";
                family = p->family;
                open = true;
            }
            // The error handler reads the address from the image element, so no file name becomes
            // part of the script text.
            html += "<figure class=\"" + escapeHTML(p->appearance) + "\">\n<img src=\"" +
                    escapeHTML(p->pngFile) + "\" width=\"" + number(p->widthPoints) + "\" height=\"" +
                    number(p->heightPoints) +
                    "\" onerror=\"console.error('missing picture: ' + this.src)\" alt=\"" +
                    escapeHTML(p->displayName + ", " + p->family + ", " + p->appearance) +
                    "\">\n<figcaption>" + escapeHTML(p->family + " · " + p->appearance) + " · <a href=\"" +
                    escapeHTML(p->svgFile) + "\">SVG</a>";
            if (!p->entryDate.empty()) html += "<br>entry " + escapeHTML(p->entryDate);
            if (!p->reloadAfter.empty()) html += "<br>reload after " + escapeHTML(p->reloadAfter);
            html += "</figcaption>\n</figure>\n";
        }
        if (open) html += "</div>\n";
        html += "</section>\n";
    }
    html +=
        "</div>\n<aside>\n<h2>Snapshot</h2>\n<p class=\"meta\">" + escapeHTML(page.snapshotSource) + "</p>\n";
    if (!page.snapshotValues.empty()) {
        html += "<table>\n<tr><th>key</th><th>value</th></tr>\n";
        for (const auto& [key, value] : page.snapshotValues) {
            html += "<tr><td>" + escapeHTML(key) + "</td><td>" + escapeHTML(value) + "</td></tr>\n";
        }
        html += "</table>\n";
    }
    html += "</aside>\n</div>\n</body>\n</html>\n";
    return html;
}

}  // namespace tessary::widgetkit::render
