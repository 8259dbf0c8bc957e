/*
 * Answers tool requests, one JSON text in and one JSON text out, without touching fan hardware.
 * Load and memory figures are read afresh from /proc, while the fan exists only as a speed, a
 * manual flag and a curve name held in the object. The set and reset tools change those three
 * members, and later status and summary replies report them, so the order of requests matters.
 */
#include "mcp/demo/DemoHost.hpp"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace tessary::mcp::demo {

using nlohmann::json;

namespace {

constexpr int kMinRpm = 1200;
constexpr int kMaxRpm = 6000;

json reply(std::string text, json data) {
    return json{{"ok", true}, {"text", std::move(text)}, {"json", std::move(data)}};
}
json refuse(std::string message) { return json{{"ok", false}, {"error", std::move(message)}}; }

// Takes only the first number in the file; the load stays 0 when the file cannot be opened.
double loadAverage() {
    std::ifstream in("/proc/loadavg");
    double load = 0;
    in >> load;
    return load;
}

json memory() {
    std::ifstream in("/proc/meminfo");
    std::string key;
    long long value = 0;
    std::string unit;
    long long total = 0;
    long long available = 0;
    // Reads triples such as "MemTotal: 8000000 kB", hence the factor 1024. Entries without a unit
    // put the triples out of step and end the loop, but the two wanted entries stand near the top
    // of the file.
    while (in >> key >> value >> unit) {
        if (key == "MemTotal:") total = value * 1024;
        if (key == "MemAvailable:") available = value * 1024;
    }
    // With 8000000 kB in total and 2000000 kB available this gives 75; a total of 0, as when the
    // file could not be read, gives 0 instead of a division by zero.
    const double percent =
        total > 0 ? 100.0 * static_cast<double>(total - available) / static_cast<double>(total) : 0;
    return json{{"totalBytes", total}, {"usedBytes", total - available}, {"usedPercent", percent}};
}

}  // namespace

// While the fan is held manually the active curve is null, yet curve_ keeps its name for the
// return to automatic mode.
json DemoHost::fanStatus() const {
    return json{{"fans", json::array({json{{"id", 0},
                                           {"rpm", fanRpm_},
                                           {"min", kMinRpm},
                                           {"max", kMaxRpm},
                                           {"mode", manual_ ? "manual" : "automatic"}}})},
                {"activeCurve", manual_ ? json(nullptr) : json(curve_)},
                {"curves", json::array({"Silent", "Balanced", "Performance", "Full Speed"})}};
}

std::string DemoHost::answer(std::string_view requestLine) {
    // With exceptions off, malformed text gives a discarded value, which is not an object and so
    // is refused below.
    json request = json::parse(requestLine, nullptr, false);
    json out;
    if (!request.is_object() || !request.contains("tool") || !request["tool"].is_string()) {
        out = refuse("The request could not be read.");
    } else {
        const std::string tool = request["tool"];
        const json args = request.value("args", json::object());
        if (tool == "get_system_summary") {
            const double load = loadAverage();
            // sysconf returns -1 on failure, which becomes 1 here.
            const long cpus = std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
            json mem = memory();
            std::ostringstream text;
            text.precision(3);
            text << "Load " << load << " on " << cpus << " CPUs, memory " << mem["usedPercent"].get<double>()
                 << " % used, fan " << fanRpm_ << " RPM.";
            out = reply(text.str(), json{{"loadAverage", load},
                                         {"cpuCount", cpus},
                                         {"memory", mem},
                                         {"fanRPM", fanRpm_},
                                         {"source", "/proc/loadavg"}});
        } else if (tool == "get_memory") {
            out = reply("Memory from /proc/meminfo.", memory());
        } else if (tool == "get_fan_status") {
            out = reply(manual_ ? "Fan 0 is held at " + std::to_string(fanRpm_) + " RPM."
                                : "Fans are automatic, following the " + curve_ + " curve.",
                        fanStatus());
        } else if (tool == "set_fan_speed") {
            if (!args.contains("rpm") || !args["rpm"].is_number_integer()) {
                out = refuse("set_fan_speed needs an integer rpm.");
            } else {
                // The reply states the clamped speed, not the requested one: 9000 becomes 6000 and
                // 500 becomes 1200.
                fanRpm_ = std::clamp(args["rpm"].get<int>(), kMinRpm, kMaxRpm);
                manual_ = true;
                out = reply("Fan 0 set to " + std::to_string(fanRpm_) + " RPM.", fanStatus());
            }
        } else if (tool == "set_fan_curve") {
            if (!args.contains("curve") || !args["curve"].is_string()) {
                out = refuse("set_fan_curve needs a curve name.");
            } else {
                curve_ = args["curve"];
                manual_ = false;
                out = reply("Fans now follow the " + curve_ + " curve.", fanStatus());
            }
        } else if (tool == "reset_fans_to_auto") {
            // curve_ is left alone, so the last chosen curve is active again.
            manual_ = false;
            fanRpm_ = kMinRpm;
            out = reply("Fans are back under automatic control.", fanStatus());
        } else if (tool == "get_insights") {
            out = reply("No findings in the demo.", json::array());
        } else {
            out = refuse(tool + " isn't available in the demo host.");
        }
    }
    // Invalid UTF-8 is written as replacement characters, where strict handling would throw.
    return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace tessary::mcp::demo
