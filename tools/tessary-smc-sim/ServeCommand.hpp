#pragma once

#include <string>
#include <vector>

namespace tessary::smcsim {

/// `serve --profile NAME|FILE --socket PATH [--load PERCENT]`: serves a simulated SMC until
/// SIGTERM or SIGINT, moving its thermal model on every second, then removes the socket.
int runServe(const std::vector<std::string>& arguments);

}  // namespace tessary::smcsim
