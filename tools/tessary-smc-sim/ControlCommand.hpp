#pragma once

#include <string>
#include <vector>

namespace tessary::smcsim {

/// `ctl --socket PATH COMMAND ...`: sends one control request to a running simulator and
/// prints its answer for people (or as JSON with --json where offered).
int runControl(const std::vector<std::string>& arguments);

}  // namespace tessary::smcsim
