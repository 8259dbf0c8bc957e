// The extension's entry point: hands the bundle to the widget host, as the extension's
// main does on the original platform. The only symbol the library exports.
#include "platform/widgetkit/ExtensionEntry.hpp"
#include "widgets/TessaryWidgetBundle.hpp"

TESSARY_WIDGET_EXTENSION_MAIN(tessary::widgets::TessaryWidgetBundle)
