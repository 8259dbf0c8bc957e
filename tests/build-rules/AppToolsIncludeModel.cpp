// Allowed: the tools read the shared records below them.
#include "app/model/Readings.hpp"

int appToolsProbe() { return static_cast<int>(tessary::app::ProcessSort::Memory); }
