/*
 * Loads shared libraries through loadWidgetExtension and checks both outcomes: an extension whose
 * bundle lists its widgets, or no extension and an error text that says which step failed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/widgetkit/ExtensionLoader.hpp"

namespace tessary::widgetkit {
namespace {

using ::testing::HasSubstr;

TEST(ExtensionLoader, LoadsTheWidgetExtensionAndItsBundle) {
    // The macro must be a string literal, as it is joined to the path at compile time.
    ExtensionLoadResult loaded = loadWidgetExtension(TESSARY_BUILD_DIR "/lib/libTessaryWidgets.so");
    ASSERT_TRUE(loaded.extension) << loaded.error;
    auto widgets = loaded.extension->bundle().widgets();
    ASSERT_EQ(widgets.size(), 3u);
    EXPECT_EQ(widgets[0]->kind(), "SystemOverviewWidget");
}

TEST(ExtensionLoader, ExplainsWhatIsWrongWithALibrary) {
    ExtensionLoadResult missing = loadWidgetExtension("/nonexistent/libNothing.so");
    EXPECT_FALSE(missing.extension);
    EXPECT_THAT(missing.error, HasSubstr("cannot load widget extension /nonexistent/libNothing.so"));

    // A real library that is not a widget extension.
    ExtensionLoadResult other = loadWidgetExtension("libm.so.6");
    // The maths library itself loads, so this failure comes from the later search for the entry
    // point.
    EXPECT_FALSE(other.extension);
    EXPECT_THAT(other.error, HasSubstr("has no entry point TessaryWidgetExtensionMain"));
}

}  // namespace
}  // namespace tessary::widgetkit
