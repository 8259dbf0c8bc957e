// Allowed: the helper uses the shared units and the platform.
#include "Services/SMCHelperWire.hpp"
#include "helper/FanCurve.hpp"
#include "platform/base/UniqueFd.hpp"
