#pragma once

// The dashboard's screen as lines of text, laid out from the agent tools' replies alone, so what
// it shows is what an agent reads and the layout is tested without a terminal.

#include <array>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tessary::app {

/// One refresh's readings: each area the `json` member of its tool's reply (null when the tool
/// gave none), and each sparkline's values oldest first.
struct DashboardFrame {
    nlohmann::json cpu, memory, gpu, thermals, disks, network, battery, processes, insights;
    nlohmann::json fans;                                 ///< get_fan_status, from the service only
    std::map<std::string, std::vector<double>> history;  ///< by history metric name
    bool fromService = false;                            ///< false: sampled here
    bool serviceSlow = false;  ///< the service took too long: its last frame again, or sampled here
    std::string host;
    std::string clock;  ///< the time of day the frame was taken, HH:MM:SS
};

enum class LineKind { Header, Title, Text, Notice };

struct ScreenLine {
    LineKind kind = LineKind::Text;
    std::string text;  ///< at most the screen's width in characters
};

struct ScreenOptions {
    int width = 80;
    int height = 24;
    bool unicode = true;         ///< block bars and sparklines; ASCII otherwise
    int processScroll = 0;       ///< rows of the process list scrolled past
    bool kernelThreads = false;  ///< list the kernel's own threads too
};

/// The lines of one screen, at most `height`: the header, then the areas in order (CPU, memory,
/// GPU, temperatures and fans, disks, network, battery, insights) with the processes last taking
/// what rows are left; an area that does not fit whole is left out, so a small terminal loses
/// the lower areas first.
std::vector<ScreenLine> layoutScreen(const DashboardFrame& frame, const ScreenOptions& options);

/// How many processes the list of `frame` holds as `options` show it (the kernel's threads
/// counted only when shown): the furthest the list scrolls is one short of it.
int listedProcesses(const DashboardFrame& frame, const ScreenOptions& options);

/// The help screen's lines: every key and what it does.
std::vector<ScreenLine> helpScreen(const ScreenOptions& options);

/// A bar `cells` characters wide, filled to `percent` (clamped to 0..100).
std::string percentBar(double percent, int cells, bool unicode);

/// The last `cells` values as a sparkline scaled from 0 to `top` (the values' largest when 0).
std::string sparkline(const std::vector<double>& values, int cells, bool unicode, double top = 0);

/// The columns `text` (UTF-8) takes on a terminal: two for a wide character (CJK and the like),
/// none for a combining mark, as the locale's wcwidth says, and one for whatever it cannot say.
int textColumns(const std::string& text);

/// `text` cut to `width` columns without splitting a character, padded with blanks when `pad`.
std::string fitText(const std::string& text, int width, bool pad = false);

}  // namespace tessary::app
