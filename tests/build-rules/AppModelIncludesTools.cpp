// Refused: the application's shared records sit at the bottom of its layers; the tools above them.
#include "app/tools/ToolContext.hpp"
