#pragma once

#include "tools/tessary-smc-sim/Arguments.hpp"

namespace tessary::smcsim {

/// `serve`: serves a simulated SMC until
/// SIGTERM or SIGINT, moving its thermal model on every second, then removes the socket.
int runServe(const ServeArguments& arguments);

}  // namespace tessary::smcsim
