// Refused: the platform never includes the programs' folders.
#include "helper/FanCurve.hpp"
