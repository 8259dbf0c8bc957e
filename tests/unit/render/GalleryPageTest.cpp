// The gallery page: every picture, the snapshot values, escaping, self-reload.
#include <gtest/gtest.h>

#include "platform/widgetkit/render/GalleryPage.hpp"

namespace tessary::widgetkit::render {
namespace {

TEST(GalleryPageTest, ListsEveryPictureWithTheSnapshotBesideIt) {
    GalleryPage page;
    page.snapshotSource = "/tmp/widget_data.json";
    page.snapshotValues = {{"cpuUsage", "23.5"}, {"batteryHealth", "good"}};
    // The fields are positional: widget, title, family, appearance, PNG, SVG, width, height, then
    // two texts left empty here.
    page.pictures = {
        {"BatteryWidget", "Battery", "systemSmall", "light", "b-small-light.png", "b-small-light.svg", 170,
         170, "", ""},
        {"BatteryWidget", "Battery", "systemSmall", "dark", "b-small-dark.png", "b-small-dark.svg", 170, 170,
         "", ""},
    };
    std::string html = galleryHTML(page);
    EXPECT_NE(html.find("src=\"b-small-light.png\" width=\"170\""), std::string::npos);
    EXPECT_NE(html.find("src=\"b-small-dark.png\""), std::string::npos);
    EXPECT_NE(html.find("<td>cpuUsage</td><td>23.5</td>"), std::string::npos);
    // With `reloadSeconds` left at its default the page must not reload itself; setting it to 15
    // below adds the tag with that interval.
    EXPECT_EQ(html.find("http-equiv=\"refresh\""), std::string::npos);
    page.reloadSeconds = 15;
    EXPECT_NE(galleryHTML(page).find("<meta http-equiv=\"refresh\" content=\"15\">"), std::string::npos);
}

TEST(GalleryPageTest, TextsFromTheSnapshotAreEscaped) {
    GalleryPage page;
    page.snapshotValues = {{"thermalState", "<script>alert('x')</script>"}};
    std::string html = galleryHTML(page);
    // Searches the whole page, so this would also fail if the template gained a bare script tag of
    // its own.
    EXPECT_EQ(html.find("<script>"), std::string::npos);
    EXPECT_NE(html.find("&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"), std::string::npos);
    // Each character is escaped once. Escaping the result again would turn `&quot;` into
    // `&amp;quot;`.
    EXPECT_EQ(escapeHTML("a&\"b\""), "a&amp;&quot;b&quot;");
}

}  // namespace
}  // namespace tessary::widgetkit::render
