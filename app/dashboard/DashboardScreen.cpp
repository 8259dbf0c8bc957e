/*
 * Lays a dashboard frame out as styled text lines that fit a given width and height.
 * `layoutScreen` writes the header, lets a `Builder` make the areas in a fixed order of
 * importance, and gives the rows left over to the process list. The frame's areas are JSON whose
 * members may be missing or of another type, so they are read through small accessors that yield
 * nothing, null or an empty list, which the text shows as "--" or leaves out. Width is counted in
 * terminal columns, not bytes, by the same helpers for measuring, cutting and padding. Nothing
 * here changes the frame or keeps state between calls.
 */
#include "app/dashboard/DashboardScreen.hpp"

#include <wchar.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <utility>

#include "app/toolkit/ToolArguments.hpp"
#include "app/tools/ToolText.hpp"

namespace tessary::app {

namespace {

using nlohmann::json;

constexpr int kMinProcessRows = 3;  // title, column heads, one process
constexpr int kMaxVolumes = 2;
constexpr int kMaxInterfaces = 2;
constexpr int kMaxFans = 2;
// The usual sparkline width; the network title puts two of half this width side by side.
constexpr int kSparkCells = 16;

// Accepts integers and fractions alike; a number written as a string counts as missing.
std::optional<double> number(const json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto found = object.find(key);
    if (found == object.end() || !found->is_number()) return std::nullopt;
    return found->get<double>();
}

// A missing member, one of another type and an empty string all come back empty, so callers test
// only for that.
std::string string(const json& object, const char* key) {
    if (!object.is_object()) return {};
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The member `key` of `object`, null when either is missing: the replies are read, never
// changed, and a missing member is no fault.
const json& member(const json& object, const char* key) {
    // Static, so the reference returned for a missing member stays valid after the call.
    static const json kNull;
    const json* found = argumentMember(object, key);
    return found != nullptr ? *found : kNull;
}

// Whether the member is the boolean true; any other value, or none, is false.
bool flag(const json& object, const char* key) { return member(object, key) == true; }

// A whole number of a reply (a pid, a count, a CPU's number).
std::optional<long long> integer(const json& object, const char* key) {
    return wholeNumber(member(object, key), kAnyWholeNumber);
}

// The reference points into `object` or to a static empty list, so a range-for over it is fine as
// long as the frame lives.
const json& array(const json& object, const char* key) {
    static const json kEmpty = json::array();
    if (!object.is_object()) return kEmpty;
    auto found = object.find(key);
    return found != object.end() && found->is_array() ? *found : kEmpty;
}

// The pattern must hold exactly one conversion for a double. Text over 63 characters is cut, not
// overrun.
std::string format(const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

std::string percentText(std::optional<double> value) { return value ? format("%.1f%%", *value) : "--"; }

std::string celsiusText(std::optional<double> value, bool unicode) {
    return value ? format("%.1f", *value) + (unicode ? "\u00b0C" : " C") : "--";
}

std::string rateText(std::optional<double> value) { return value ? bytesText(*value) + "/s" : "--"; }

// A value with its sparkline beside it, right-aligned on the area's title line.
struct Area {
    // Left empty when there is nothing to show; `layoutScreen` then skips the area without using a
    // row.
    std::vector<ScreenLine> lines;
};

// Makes each area from the frame without regard to the screen's height, apart from the CPU rows;
// `layoutScreen` decides what fits. It keeps references only, so frame and options must outlive
// it.
class Builder {
public:
    Builder(const DashboardFrame& frame, const ScreenOptions& options) : frame_(frame), options_(options) {}

    // With `top` at 0 the greatest value shown sets the scale; percentages pass 100, so that a
    // quiet machine looks quiet. No history gives an empty string, which `title` leaves out.
    std::string spark(const char* metric, double top = 0, int cells = kSparkCells) const {
        auto found = frame_.history.find(metric);
        if (found == frame_.history.end() || found->second.empty()) return {};
        return sparkline(found->second, cells, options_.unicode, top);
    }

    // A title with the sparkline at its right end, when there is room.
    ScreenLine title(std::string text, const std::string& sparkText = {}) const {
        if (!sparkText.empty()) {
            // One column at the right edge stays free. At width 80, a text of 30 columns leaves
            // room for 49; a sparkline of 16 then gets 33 spaces before it and the line ends at
            // column 79. With fewer than three spaces between them the sparkline is dropped.
            const int room = options_.width - textColumns(text) - 1;
            const int sparkWidth = textColumns(sparkText);
            if (room > sparkWidth + 2)
                text += std::string(static_cast<std::size_t>(room - sparkWidth), ' ') + sparkText;
        }
        return {LineKind::Title, std::move(text)};
    }

    // A missing percentage draws an empty bar; the "--" that callers print beside it tells it from
    // a real zero. The brackets add two columns to `cells`.
    std::string bar(std::optional<double> percent, int cells) const {
        return "[" + percentBar(percent.value_or(0), cells, options_.unicode) + "]";
    }

    Area cpu() const {
        Area area;
        const json& cpu = frame_.cpu;
        std::string head = "CPU " + percentText(number(cpu, "totalPercent"));
        if (auto mhz = number(cpu, "frequencyMHz")) head += format("  %.0f MHz", *mhz);
        // The CPU's temperature belongs to the thermals area, so it can be "--" while the load is
        // known, and the other way round.
        head += "  " + celsiusText(number(frame_.thermals, "cpuTemperatureCelsius"), options_.unicode);
        if (flag(cpu, "throttled")) head += "  THROTTLED";
        const json& tasks = member(cpu, "tasks");
        if (auto total = integer(tasks, "total"))
            head += "  " + std::to_string(*total) + " tasks, " +
                    std::to_string(integer(tasks, "runnable").value_or(0)) + " running";
        area.lines.push_back(title(head, spark("cpu", 100)));
        const json& cores = array(cpu, "cores");
        // A bar per CPU while they fit in a quarter of the screen; a machine with more CPUs gets
        // narrower cells of the load alone in up to half of it, and what still does not fit is counted.
        const int count = static_cast<int>(cores.size());
        // At least one column, even on a screen narrower than a cell, which also keeps the
        // divisions below from dividing by zero.
        auto columnsFor = [&](int cellWidth) { return std::max(1, options_.width / cellWidth); };
        // Rows needed, rounded up, against a quarter of the height. At 80 by 24, three cells of 26
        // fit in a row and six rows are allowed, so up to 18 CPUs get bars.
        const bool withBars =
            (count + columnsFor(26) - 1) / columnsFor(26) <= std::max(2, options_.height / 4);
        // With bars, `count` rows simply means no limit, since they are known to fit. Otherwise an
        // 80 by 24 screen allows 10 rows of 7 narrow cells.
        const int maxRows = withBars ? count : std::max(2, (options_.height - 4) / 2);
        const int cellWidth = withBars ? 26 : 11;
        const int columns = columnsFor(cellWidth);
        // One cell is held back for the "+N more" note when not all fit: 128 CPUs on those 70
        // cells show 69 and "+59 more".
        const int shown = std::min(count, columns * maxRows - (count > columns * maxRows ? 1 : 0));
        std::string row;
        int inRow = 0;
        for (int i = 0; i < shown; ++i) {
            const json& core = cores[static_cast<std::size_t>(i)];
            std::string cell = "cpu" + std::to_string(integer(core, "id").value_or(i));
            const auto percent = number(core, "percent");
            if (withBars) {
                // The name takes 6 columns, the bar 12, a space 1 and "100.0%" 6: 25 in all, which
                // with the space after the cell makes the 26 of `cellWidth`.
                cell.resize(6, ' ');
                cell += bar(percent, 10) + " " + percentText(percent);
            } else {
                cell += " " + (percent ? format("%.0f%%", *percent) : std::string("--"));
            }
            // Cut and padded to one width, so the cells stand in straight columns whatever the
            // numbers.
            row += fitText(cell, cellWidth - 1, true) + " ";
            if (++inRow == columns) {
                area.lines.push_back({LineKind::Text, row});
                row.clear();
                inRow = 0;
            }
        }
        // Lands in the cell held back above: 69 cells in rows of 7 leave six in the last row, and
        // the note takes the seventh place.
        if (shown < count) row += "+" + std::to_string(count - shown) + " more";
        // The last row is usually not full, so the loop has not stored it yet.
        if (!row.empty()) area.lines.push_back({LineKind::Text, row});
        if (cores.empty()) area.lines.push_back({LineKind::Notice, "  still being measured"});
        return area;
    }

    Area memory() const {
        Area area;
        const json& m = frame_.memory;
        std::string head = "Memory " + percentText(number(m, "usedPercent"));
        if (auto total = number(m, "totalBytes")) head += " of " + bytesText(*total);
        if (auto pressure = string(m, "pressure"); !pressure.empty()) head += "  pressure " + pressure;
        area.lines.push_back(title(head, spark("memory", 100)));
        std::string line = "  " + bar(number(m, "usedPercent"), 20);
        if (auto used = number(m, "usedBytes")) line += " used " + bytesText(*used);
        if (auto cached = number(m, "cachedBytes")) line += "  cached " + bytesText(*cached);
        auto swapTotal = number(m, "swapTotalBytes");
        // A missing total and a total of zero read the same, "no swap".
        if (swapTotal && *swapTotal > 0)
            line += "  swap " + bytesText(number(m, "swapUsedBytes").value_or(0)) + " of " +
                    bytesText(*swapTotal);
        else
            line += "  no swap";
        area.lines.push_back({LineKind::Text, line});
        return area;
    }

    Area gpu() const {
        Area area;
        const json& gpus = array(frame_.gpu, "gpus");
        // Without a GPU the whole area, title included, is left out.
        if (gpus.empty()) return area;
        area.lines.push_back(title("GPU", spark("gpu", 100)));
        for (const json& g : gpus) {
            const auto percent = number(g, "utilizationPercent");
            // The name is padded to 20 columns so that the bars of several GPUs line up.
            std::string line = "  " + fitText(string(g, "name"), 20, true) + " " + bar(percent, 10) + " " +
                               percentText(percent);
            if (auto used = number(g, "memoryUsedBytes"))
                line +=
                    "  " + bytesText(*used) + " of " + bytesText(number(g, "memoryTotalBytes").value_or(0));
            if (auto c = number(g, "temperatureCelsius")) line += "  " + celsiusText(c, options_.unicode);
            area.lines.push_back({LineKind::Text, line});
        }
        return area;
    }

    Area thermals() const {
        Area area;
        const json& t = frame_.thermals;
        std::string head =
            "Temperatures hottest " + celsiusText(number(t, "hottestCelsius"), options_.unicode);
        const json& status = frame_.fans;
        // The fan status is used only when it has a `fans` member. Then curve and fans both come
        // from it, never mixed with those of the thermals area, which stand in otherwise, as when
        // the machine is sampled here.
        const bool withStatus = status.is_object() && status.contains("fans");
        const std::string curve = string(withStatus ? status : t, "activeCurve");
        if (!curve.empty()) head += "  fan curve " + curve;
        if (const json& watchdog = member(status, "watchdog"); withStatus && watchdog.is_object()) {
            const std::string state = string(watchdog, "state");
            head += "  watchdog " + state;
            // The limit is shown only in the state "on"; other states appear as they are named in
            // the reply.
            if (state == "on")
                head += " (max above " + celsiusText(number(watchdog, "celsius"), options_.unicode) + ")";
        }
        area.lines.push_back(title(head, spark("hottestTemperature")));
        // A copy, because the frame is const and sorting must reorder the list.
        std::vector<json> sensors(array(t, "sensors").begin(), array(t, "sensors").end());
        // Hottest first. A sensor without a reading sorts as 0 degrees; sensors with equal
        // readings may come in either order.
        std::sort(sensors.begin(), sensors.end(), [](const json& a, const json& b) {
            return number(a, "celsius").value_or(0) > number(b, "celsius").value_or(0);
        });
        std::string line = " ";
        // The four hottest share one line; a sensor without a label goes by its chip.
        for (std::size_t i = 0; i < sensors.size() && i < 4; ++i) {
            std::string label = string(sensors[i], "label");
            if (label.empty()) label = string(sensors[i], "chip");
            line +=
                " " + fitText(label, 14) + " " + celsiusText(number(sensors[i], "celsius"), options_.unicode);
        }
        if (sensors.empty()) line += " no sensors";
        area.lines.push_back({LineKind::Text, line});
        int shown = 0;
        for (const json& fan : array(withStatus ? status : t, "fans")) {
            // Compares before counting, so two fans are printed and the third ends the loop.
            // Volumes and interfaces are limited the same way.
            if (shown++ == kMaxFans) break;
            std::string text =
                "  fan " + fitText(string(fan, "name").empty() ? string(fan, "id") : string(fan, "name"), 14);
            auto rpm = number(fan, "rpm");
            text += rpm ? format(" %.0f RPM", *rpm) : std::string(" -- RPM");
            auto lo = number(fan, "minRpm");
            auto hi = number(fan, "maxRpm");
            // The range appears only when both limits are known.
            if (lo && hi) text += format(" (%.0f", *lo) + format("-%.0f)", *hi);
            // A `mode` text goes before the boolean `manual`; a fan with neither gets no word
            // about its mode, rather than a guessed "automatic".
            if (auto mode = string(fan, "mode"); !mode.empty())
                text += "  " + mode;
            else if (const json& manual = member(fan, "manual"); manual.is_boolean())
                text += manual.get<bool>() ? "  manual" : "  automatic";
            area.lines.push_back({LineKind::Text, text});
        }
        return area;
    }

    Area disks() const {
        Area area;
        const json& d = frame_.disks;
        area.lines.push_back(title("Disks read " + rateText(number(d, "readBytesPerSec")) + "  write " +
                                   rateText(number(d, "writeBytesPerSec"))));
        int shown = 0;
        // Volumes keep the order of the reply, so the first two are shown, not the fullest.
        for (const json& v : array(d, "volumes")) {
            if (shown++ == kMaxVolumes) break;
            const auto used = number(v, "usedPercent");
            area.lines.push_back({LineKind::Text, "  " + fitText(string(v, "mountPoint"), 16, true) + " " +
                                                      bar(used, 20) + " " + percentText(used) + " of " +
                                                      bytesText(number(v, "totalBytes").value_or(0))});
        }
        return area;
    }

    Area network() const {
        Area area;
        const json& n = frame_.network;
        std::string head = std::string("Network ") + (options_.unicode ? "\u2193 " : "down ") +
                           rateText(number(n, "downloadBytesPerSec")) +
                           (options_.unicode ? "  \u2191 " : "  up ") +
                           rateText(number(n, "uploadBytesPerSec"));
        if (auto ip = string(n, "publicIP"); !ip.empty()) head += "  public " + ip;
        // Download and upload side by side, half as wide as the other sparklines each.
        std::string rates = spark("download", 0, kSparkCells / 2);
        // Each of the two is scaled to its own peak, so equal heights do not mean equal rates.
        // Together with the space between them they take at most 17 columns.
        if (const std::string up = spark("upload", 0, kSparkCells / 2); !up.empty())
            rates += (rates.empty() ? "" : " ") + up;
        area.lines.push_back(title(head, rates));
        int shown = 0;
        for (const json& i : array(n, "interfaces")) {
            // Passed over before counting, so an interface that is down does not use up one of the
            // two places.
            if (!flag(i, "up")) continue;
            if (shown++ == kMaxInterfaces) break;
            area.lines.push_back({LineKind::Text, "  " + fitText(string(i, "name"), 12, true) + " down " +
                                                      rateText(number(i, "downloadBytesPerSec")) + "  up " +
                                                      rateText(number(i, "uploadBytesPerSec"))});
        }
        return area;
    }

    Area battery() const {
        Area area;
        const json& b = frame_.battery;
        const bool has = flag(b, "hasBattery");
        const json& devices = array(b, "devices");
        // Devices with a battery of their own are enough for the area; the title then carries no
        // percentage.
        if (!has && devices.empty()) return area;
        std::string head = "Battery";
        if (has) {
            head += " " + percentText(number(b, "percent"));
            // Only a boolean says something here: without it the title stays silent instead of
            // claiming "on battery".
            if (const json& charging = member(b, "charging"); charging.is_boolean())
                head += charging.get<bool>() ? " charging" : " on battery";
        }
        area.lines.push_back(title(head));
        std::string line = " ";
        for (const json& d : devices)
            line += " " + string(d, "name") + " " + percentText(number(d, "percent"));
        if (!devices.empty()) area.lines.push_back({LineKind::Text, line});
        return area;
    }

    Area insights() const {
        Area area;
        const json& list = array(frame_.insights, "insights");
        if (list.empty()) return area;
        area.lines.push_back(title("Insights"));
        // One row per insight, without a limit. Since an area is shown whole or not at all, a long
        // list may not fit and is then left out entirely.
        for (const json& i : list)
            area.lines.push_back(
                {LineKind::Notice, "  " + string(i, "severity") + ": " + string(i, "title")});
        return area;
    }

    // `rows` includes the title and the column heads; the caller gives at least `kMinProcessRows`,
    // which also leaves room for the notice at the end.
    std::vector<ScreenLine> processes(int rows) const {
        std::vector<ScreenLine> lines;
        const json& p = frame_.processes;
        // Order and grouping are read from the reply, not from what was asked for: a service frame
        // shown again may still hold the earlier choice, and the title must match the rows.
        const bool byMemory = string(p, "sortBy") == "memory";
        const bool grouped = flag(p, "grouped");
        // Pointers into the frame, so filtering copies no process entries.
        std::vector<const json*> list;
        int hidden = 0;
        for (const json& process : array(p, "processes")) {
            if (!options_.kernelThreads && flag(process, "kernelThread"))
                ++hidden;
            else
                list.push_back(&process);
        }
        std::string head = std::string("Processes by ") + (byMemory ? "memory" : "CPU");
        if (grouped) head += ", grouped by application";
        head += options_.kernelThreads ? ", kernel threads shown" : "";
        lines.push_back(title(head));
        // Spaced to match the widths in the row pattern below; a change to one needs the other.
        lines.push_back({LineKind::Header, std::string(grouped ? "  COUNT" : "    PID") +
                                               " USER      S   CPU%     MEMORY  COMMAND"});
        // A scroll position past the end stops at the last process: 500 in a list of 100 gives
        // index 99. The inner `max` covers an empty list, where the upper bound would be -1 and
        // `clamp` needs it not below the lower.
        const int first =
            std::clamp(options_.processScroll, 0, std::max(0, static_cast<int>(list.size()) - 1));
        // The name first, then as much of the command line as fits; a kernel thread in brackets.
        const int commandWidth = std::max(8, options_.width - 39);
        for (int i = first; i < static_cast<int>(list.size()) && static_cast<int>(lines.size()) < rows; ++i) {
            const json& process = *list[static_cast<std::size_t>(i)];
            std::string name = string(process, "name");
            std::string command = string(process, "commandLine");
            if (flag(process, "kernelThread")) name = "[" + name + "]";
            // A grouped row stands for several processes, so no single command line is shown for
            // it.
            if (!command.empty() && !grouped) name += "  " + command;
            std::string user = string(process, "user");
            std::string state = string(process, "state");
            char text[96];
            // The fields and the spaces between them take 39 columns, the number subtracted for
            // `commandWidth`: at width 80 the command gets 41.
            std::snprintf(text, sizeof text, "%7lld %-9s %-1s %6.1f %10s  ",
                          integer(process, grouped ? "processCount" : "pid").value_or(0),
                          fitText(user.empty() ? "-" : user, 9).c_str(),
                          fitText(state.empty() ? "-" : state, 1).c_str(),
                          number(process, "cpuPercent").value_or(0),
                          bytesText(number(process, "memoryBytes").value_or(0)).c_str());
            lines.push_back({LineKind::Text, text + fitText(name, commandWidth)});
        }
        // Told only when the filter hid everything; a list that arrived empty gets no such hint.
        if (list.empty() && hidden > 0)
            lines.push_back({LineKind::Notice, "  only kernel threads: k shows them"});
        return lines;
    }

private:
    const DashboardFrame& frame_;
    const ScreenOptions& options_;
};

// Written as a negated range so that NaN, for which comparisons are false, is turned away too; the
// limit also keeps the conversion to an integer in range.
std::optional<std::string> uptimeText(double seconds) {
    // No machine has been up for 30,000 years; such a figure is no reading.
    if (!(seconds >= 0 && seconds < 1e12)) return std::nullopt;
    const long long total = static_cast<long long>(seconds);
    // For 93784 seconds: 1 day, 2 hours, 3 minutes, shown as "1d 2h". From a day on the minutes
    // are dropped; 7384 seconds give "2h 03m".
    const long long days = total / 86400, hours = total % 86400 / 3600, minutes = total % 3600 / 60;
    char text[48];
    if (days > 0)
        std::snprintf(text, sizeof text, "%lldd %lldh", days, hours);
    else
        std::snprintf(text, sizeof text, "%lldh %02lldm", hours, minutes);
    return text;
}

// The next character of `text` at `at` and its length in bytes; an invalid byte is a character
// of its own, so nothing is lost and nothing read past the end.
std::pair<char32_t, std::size_t> nextCharacter(const std::string& text, std::size_t at) {
    // `at` must be below the text's size. The cast matters where `char` is signed, since bytes
    // from 0x80 up would otherwise compare as negative.
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = 1;
    char32_t c = lead;
    if (lead >= 0xF0 && lead < 0xF8) {
        length = 4;
        c = lead & 0x07;
    } else if (lead >= 0xE0) {
        length = 3;
        c = lead & 0x0F;
    } else if (lead >= 0xC0) {
        length = 2;
        c = lead & 0x1F;
    }
    // Covers ASCII, a stray continuation byte, and a sequence that the end of the text cuts short:
    // one byte is taken and the rest is looked at again.
    if (length == 1 || at + length > text.size()) return {lead, 1};
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        // Only the lead is used up when a continuation byte is wrong, so a valid character right
        // after a broken one is still recognised.
        if ((next & 0xC0) != 0x80) return {lead, 1};
        // Six payload bits per byte: E2 96 88 starts as 0x2, becomes 0x96 and then 0x2588, the
        // full block.
        c = (c << 6) | (next & 0x3F);
    }
    return {c, length};
}

// `wcwidth` answers by the process's locale: 2 for wide characters, 0 for combining marks, -1 for
// what it cannot print, which is counted as 1. ASCII skips the call, so control characters count
// as 1 as well.
int columnsOf(char32_t c) {
    if (c < 0x80) return 1;
    const int columns = ::wcwidth(static_cast<wchar_t>(c));
    return columns < 0 ? 1 : columns;
}

}  // namespace

// Measures with the same helpers that `fitText` cuts with, so the padding computed in `title`
// agrees with the final cut.
int textColumns(const std::string& text) {
    int columns = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto [c, length] = nextCharacter(text, i);
        columns += columnsOf(c);
        i += length;
    }
    return columns;
}

// Cuts between characters, never inside one. A wide character that would need the last column and
// one more is left out, and with `pad` a space fills the gap, so the padded result has exactly
// `width` columns. A width of zero or less yields no visible text.
std::string fitText(const std::string& text, int width, bool pad) {
    std::string out;
    int used = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto [c, length] = nextCharacter(text, i);
        const int columns = columnsOf(c);
        if (used + columns > width) break;
        out.append(text, i, length);
        used += columns;
        i += length;
    }
    // The comparison also protects the cast: a negative difference would become a huge count.
    if (pad && used < width) out.append(static_cast<std::size_t>(width - used), ' ');
    return out;
}

// For 47 percent in 10 cells, `filled` is 4.7: four full cells, then in Unicode a 5/8 block (0.7 *
// 8 = 5.6, cut to 5) and five blanks; in ASCII "####......".
std::string percentBar(double percent, int cells, bool unicode) {
    // `clamp` would let NaN through, and converting that to an integer is undefined; infinities
    // are drawn as empty as well.
    if (!std::isfinite(percent)) percent = 0;
    const double filled = std::clamp(percent, 0.0, 100.0) / 100.0 * cells;
    // Eighths of a cell in Unicode; whole cells of '#' in ASCII.
    static const char* const kEighths[] = {"",       "\u258f", "\u258e", "\u258d",
                                           "\u258c", "\u258b", "\u258a", "\u2589"};
    std::string out;
    int whole = static_cast<int>(filled);
    for (int i = 0; i < whole; ++i) out += unicode ? "\u2588" : "#";
    int used = whole;
    if (unicode && used < cells) {
        // The remainder is below one cell, so the index stays within 0 to 7. At 0 nothing is
        // added, and the cell is filled as a blank below.
        const int eighth = static_cast<int>((filled - whole) * 8);
        if (eighth > 0) {
            out += kEighths[eighth];
            ++used;
        }
    }
    for (; used < cells; ++used) out += unicode ? " " : ".";
    return out;
}

// Draws the newest values, oldest of them at the left. Fewer values than cells give a shorter
// string, which is not padded.
std::string sparkline(const std::vector<double>& values, int cells, bool unicode, double top) {
    static const char* const kBlocks[] = {"\u2581", "\u2582", "\u2583", "\u2584",
                                          "\u2585", "\u2586", "\u2587", "\u2588"};
    static const char kAscii[] = "_.-=+*#@";
    const std::size_t count = std::min(values.size(), static_cast<std::size_t>(std::max(0, cells)));
    const auto begin = values.end() - static_cast<std::ptrdiff_t>(count);
    // Only the values drawn set the scale, so an old peak stops mattering once it has moved out at
    // the left.
    if (top <= 0)
        for (auto it = begin; it != values.end(); ++it) top = std::max(top, *it);
    std::string out;
    for (auto it = begin; it != values.end(); ++it) {
        // When no value is above zero `top` stays at zero, and the test avoids the division; such
        // a line is drawn at the lowest level.
        const double share = top > 0 && std::isfinite(*it) ? std::clamp(*it / top, 0.0, 1.0) : 0.0;
        // Just under 8, so a full share gives level 7 and not 8, past the end of the tables. Half
        // of `top` gives 3.9995, level 3.
        const int level = std::min(7, static_cast<int>(share * 7.999));
        if (unicode)
            out += kBlocks[level];
        else
            out += kAscii[level];
    }
    return out;
}

// Every line returned fits the width, and there are never more lines than `height`. On fewer than
// four rows only the header is left, since the process list needs three.
std::vector<ScreenLine> layoutScreen(const DashboardFrame& frame, const ScreenOptions& options) {
    std::vector<ScreenLine> lines;
    if (options.height <= 0 || options.width <= 0) return lines;
    // Where the readings come from first, so a narrow screen still says it.
    const char* source = frame.fromService
                             ? (frame.serviceSlow ? "(service, slow to answer)" : "(service)")
                             : (frame.serviceSlow ? "(sampled here: the service is slow to answer)"
                                                  : "(sampled here: no service answered)");
    std::string header = std::string("Tessary top ") + source + "  " + frame.host;
    header += "  " + frame.clock;
    // An uptime that is missing or out of range leaves its words out of the header.
    if (auto up = number(frame.cpu, "uptimeSeconds"))
        if (auto text = uptimeText(*up)) header += "  up " + *text;
    const json& load = array(frame.cpu, "loadAverages");
    // The three averages are shown together or not at all.
    if (load.size() == 3 && load[0].is_number() && load[1].is_number() && load[2].is_number())
        header += format("  load %.2f", load[0].get<double>()) + format(" %.2f", load[1].get<double>()) +
                  format(" %.2f", load[2].get<double>());
    lines.push_back({LineKind::Header, header});

    Builder build(frame, options);
    // The order is both the order on the screen and the priority: when rows run short, the areas
    // at the end go first.
    const std::vector<std::function<Area()>> areas = {
        [&] { return build.cpu(); },      [&] { return build.memory(); },  [&] { return build.gpu(); },
        [&] { return build.thermals(); }, [&] { return build.disks(); },   [&] { return build.network(); },
        [&] { return build.battery(); },  [&] { return build.insights(); }};
    bool full = false;
    for (const auto& make : areas) {
        Area area = make();
        if (area.lines.empty()) continue;
        // An area goes in whole or not at all, with room kept for the process list. On 24 rows
        // with 15 lines placed, an area of 7 would need 22 + 3 = 25 and is left out.
        const int after = static_cast<int>(lines.size() + area.lines.size());
        if (full || after + kMinProcessRows > options.height) {
            full = true;  // every later area goes too, so the upper ones keep their places
            continue;
        }
        for (auto& line : area.lines) lines.push_back(std::move(line));
    }
    const int left = options.height - static_cast<int>(lines.size());
    if (left >= kMinProcessRows)
        for (auto& line : build.processes(left)) lines.push_back(std::move(line));
    // The one place where all lines are cut to the width, so the areas above may write longer
    // ones.
    for (auto& line : lines) line.text = fitText(line.text, options.width);
    if (static_cast<int>(lines.size()) > options.height)
        lines.resize(static_cast<std::size_t>(options.height));
    return lines;
}

// Applies the same kernel thread rule as `Builder::processes`, so the count is the number of rows
// that can be scrolled over; the two must change together.
int listedProcesses(const DashboardFrame& frame, const ScreenOptions& options) {
    int count = 0;
    for (const json& process : array(frame.processes, "processes"))
        if (options.kernelThreads || !flag(process, "kernelThread")) ++count;
    return count;
}

std::vector<ScreenLine> helpScreen(const ScreenOptions& options) {
    std::vector<ScreenLine> lines = {
        {LineKind::Title, "Tessary top: keys"},
        {LineKind::Text, "  q          quit"},
        {LineKind::Text, "  c          sort processes by CPU"},
        {LineKind::Text, "  m          sort processes by memory"},
        {LineKind::Text, "  g          group processes by application (or not)"},
        {LineKind::Text, "  k          show or hide the kernel's own threads"},
        {LineKind::Text, "  Up/Down    scroll the processes a row"},
        {LineKind::Text, "  PgUp/PgDn  scroll the processes a page"},
        {LineKind::Text, "  1-4        apply a fan preset (asks first; fans only)"},
        {LineKind::Text, "  0          hand the fans back to automatic (asks first)"},
        {LineKind::Text, "  h or ?     this screen; any key goes back"},
    };
    for (auto& line : lines) line.text = fitText(line.text, options.width);
    // `max` turns a negative height into an empty list instead of a huge size. On a short screen
    // the keys at the end are the ones lost.
    if (static_cast<int>(lines.size()) > options.height)
        lines.resize(static_cast<std::size_t>(std::max(0, options.height)));
    return lines;
}

}  // namespace tessary::app
