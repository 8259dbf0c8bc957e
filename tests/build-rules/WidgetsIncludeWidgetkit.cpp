// Allowed: the extension uses the view-tree and widget types.
#include "platform/widgetkit/ViewNode.hpp"
#include "widgets/WidgetSharedData.hpp"
