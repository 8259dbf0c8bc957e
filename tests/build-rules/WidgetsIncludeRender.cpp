// Refused: layout and drawing belong to the host, never to the extension.
#include "platform/widgetkit/render/LayoutEngine.hpp"
