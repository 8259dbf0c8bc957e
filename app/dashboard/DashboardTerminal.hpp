#pragma once

// The full-screen terminal of `tessary top`: ncursesw draws the lines DashboardScreen lays out,
// a worker thread gathers each refresh so a slow reply never holds up the keys.

#include <chrono>
#include <filesystem>

namespace tessary::app {

struct DashboardOptions {
    std::chrono::milliseconds refresh{1000};
    bool color = true;  ///< false: no colour and plain ASCII
    std::filesystem::path socketPath;
};

/// Runs until `q`; the terminal is restored before it returns. 0, or 1 when there is no terminal.
int runDashboard(const DashboardOptions& options);

}  // namespace tessary::app
