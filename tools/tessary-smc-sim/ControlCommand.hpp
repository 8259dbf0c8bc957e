#pragma once

#include "tools/tessary-smc-sim/Arguments.hpp"

namespace tessary::smcsim {

/// `ctl`: sends one control request to a running simulator and
/// prints its answer for people (or as JSON with --json where offered).
int runControl(const ControlArguments& arguments);

}  // namespace tessary::smcsim
