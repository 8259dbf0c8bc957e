/*
 * Measures the speed of fans at a series of PWM duties, stores the results as JSON and converts
 * between speed and duty from them. HwmonCalibrator::run picks the channels, measure takes one at
 * a time, sweeps it and hands it back, and run then merges the results into the table on disk.
 * mutex_ guards the channel now held and stopped_, so restoreAll can end a run from another
 * thread: after it, write refuses new duties and run returns without saving. The conversions rely
 * on the point order that checkedCalibration enforces on loading and measure produces.
 */
#include "platform/smc/HwmonCalibration.hpp"

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <system_error>

#include "platform/foundation/AtomicFile.hpp"
#include "platform/log/Logger.hpp"

namespace tessary::smc {
namespace {

namespace fs = std::filesystem;

constexpr int kFullDuty = 255;
// The duties measured, from full down: fine near the bottom, where fans stall.
constexpr int kCalibrationSteps[] = {255, 192, 144, 112, 88, 72, 56, 44, 32, 24, 16};
// Added to the lowest duty that kept the fan turning: a fan that barely turns on the bench
// may stall when it is dusty, cold or old.
constexpr int kDutyMargin = 16;
// Across the sweep (short of a stall) the speed must fall by at least this share of its
// full-duty speed, or the tachometer is not watching the fan this PWM drives.
constexpr double kLeastFollowingDrop = 0.15;
constexpr int kCalibrationVersion = 1;

constexpr const char* kCalibrationLogSubsystem = "com.tessary.app";
constexpr const char* kCalibrationLogCategory = "SMC";
constexpr const char* kLogIgnored = "Fan calibration for %{public}s pwm%{public}d ignored: %{public}s";
constexpr const char* kLogRestoreFailed = "Calibration: %{public}s";

const log::Logger& calibrationLog() {
    static const log::Logger log(kCalibrationLogSubsystem, kCalibrationLogCategory);
    return log;
}

// Checks what dutyFor and rpmAt take for granted: at least one point, the first of them at
// minDuty, duties within minDuty..255 and both columns in ascending order. The error names the
// device and channel so that a bad entry can be found in the file.
Status checkedCalibration(const FanCalibration& fan) {
    auto bad = [&](const std::string& why) {
        return Error{ErrorKind::InvalidArgument,
                     "calibration of " + fan.device + " pwm" + std::to_string(fan.channel) + ": " + why, 0};
    };
    if (fan.minDuty < 0 || fan.minDuty > kFullDuty) return bad("minDuty outside 0..255");
    if (fan.points.empty()) return bad("no points");
    for (std::size_t i = 0; i < fan.points.size(); ++i) {
        const auto& point = fan.points[i];
        if (point.duty < fan.minDuty || point.duty > kFullDuty || point.rpm < 0)
            return bad("a point out of range");
        // Duties must rise strictly because rpmAt divides by their difference. Speeds may repeat,
        // which happens where measure has levelled out a low reading.
        if (i > 0 && (point.duty <= fan.points[i - 1].duty || point.rpm < fan.points[i - 1].rpm))
            return bad("points not ascending");
    }
    if (fan.points.front().duty != fan.minDuty) return bad("the first point is not at minDuty");
    return {};
}

}  // namespace

std::int64_t FanCalibration::minRPM() const { return points.empty() ? 0 : points.front().rpm; }
std::int64_t FanCalibration::maxRPM() const { return points.empty() ? 0 : points.back().rpm; }

// Finds the duty for a wanted speed by linear interpolation. Speeds outside the measured range get
// the duty of the nearest end, so even 0 RPM gives the lowest allowed duty and never a stopped
// fan. Without points the answer is full duty, the choice that cools.
int FanCalibration::dutyFor(std::int64_t rpm) const {
    if (points.empty()) return kFullDuty;
    int duty = points.back().duty;
    if (rpm <= points.front().rpm) {
        duty = points.front().duty;
    } else if (rpm < points.back().rpm) {
        for (std::size_t i = 0; i + 1 < points.size(); ++i) {
            const auto& low = points[i];
            const auto& high = points[i + 1];
            // The first segment whose upper speed reaches rpm is used, so where several duties
            // share a speed the lowest of them is chosen.
            if (rpm > high.rpm) continue;
            if (high.rpm == low.rpm) {
                duty = low.duty;
            } else {
                // Rounded up: the fan gets at least the speed asked for.
                const std::int64_t span = static_cast<std::int64_t>(high.duty - low.duty) * (rpm - low.rpm);
                const std::int64_t width = high.rpm - low.rpm;
                // Between 60 (800 RPM) and 100 (1600 RPM), a wish for 1010 RPM gives span 40 * 210
                // = 8400 and width 800; the exact step of 10.5 becomes 11 and the duty 71.
                duty = low.duty + static_cast<int>((span + width - 1) / width);
            }
            break;
        }
    }
    return std::clamp(duty, minDuty, kFullDuty);
}

// The reverse of dutyFor, with the same hold at both ends; a duty below the first point, even 0,
// still reports the lowest measured speed.
std::int64_t FanCalibration::rpmAt(int duty) const {
    if (points.empty()) return 0;
    if (duty <= points.front().duty) return points.front().rpm;
    if (duty >= points.back().duty) return points.back().rpm;
    for (std::size_t i = 0; i + 1 < points.size(); ++i) {
        const auto& low = points[i];
        const auto& high = points[i + 1];
        if (duty > high.duty) continue;
        // Multiplies before dividing to keep the fraction until the end, then rounds down: duty 71
        // between 60 (800 RPM) and 100 (1600 RPM) gives 800 + 800 * 11 / 40 = 1020.
        return low.rpm + (high.rpm - low.rpm) * (duty - low.duty) / (high.duty - low.duty);
    }
    return points.back().rpm;
}

const FanCalibration* FanCalibrationTable::find(const std::string& device, int channel) const {
    for (const auto& fan : fans)
        if (fan.device == device && fan.channel == channel) return &fan;
    return nullptr;
}

// A missing file is the normal state before the first calibration and gives an empty table; a file
// that exists but cannot be opened is an error. One invalid entry rejects the whole table, so
// callers never receive part of it.
Result<FanCalibrationTable> loadFanCalibration(const fs::path& path) {
    std::ifstream in(path);
    if (!in) {
        std::error_code error;
        if (!fs::exists(path, error)) return FanCalibrationTable{};
        return Error{ErrorKind::Failure, "cannot read " + path.string(), 0};
    }
    std::stringstream text;
    text << in.rdbuf();
    FanCalibrationTable table;
    try {
        const auto json = nlohmann::json::parse(text.str());
        for (const auto& entry : json.at("fans")) {
            FanCalibration fan;
            fan.device = entry.at("device").get<std::string>();
            // The chip name may be absent, unlike the other fields; entries are matched by device
            // and channel, not by this name.
            fan.chip = entry.value("chip", std::string());
            fan.channel = entry.at("channel").get<int>();
            fan.minDuty = entry.at("minDuty").get<int>();
            for (const auto& point : entry.at("points"))
                fan.points.push_back({point.at("duty").get<int>(), point.at("rpm").get<std::int64_t>()});
            if (auto ok = checkedCalibration(fan); !ok) return std::move(ok).error();
            table.fans.push_back(std::move(fan));
        }
    } catch (const nlohmann::json::exception& error) {
        return Error{ErrorKind::InvalidArgument,
                     path.string() + " is not a fan calibration table: " + error.what(), 0};
    }
    return table;
}

// Writes the table as given, without running checkedCalibration, so an entry that breaks its rules
// would be saved here and refused at the next load.
Status saveFanCalibration(const fs::path& path, const FanCalibrationTable& table) {
    nlohmann::json fans = nlohmann::json::array();
    for (const auto& fan : table.fans) {
        nlohmann::json points = nlohmann::json::array();
        for (const auto& point : fan.points) points.push_back({{"duty", point.duty}, {"rpm", point.rpm}});
        fans.push_back({{"device", fan.device},
                        {"chip", fan.chip},
                        {"channel", fan.channel},
                        {"minDuty", fan.minDuty},
                        {"points", points}});
    }
    if (auto parent = path.parent_path(); !parent.empty()) {
        std::error_code error;
        fs::create_directories(parent, error);
        if (error)
            return Error{ErrorKind::Failure, "cannot create " + parent.string() + ": " + error.message(),
                         error.value()};
    }
    const nlohmann::json json{{"version", kCalibrationVersion}, {"fans", fans}};
    return foundation::writeFileAtomically(path, json.dump(2) + "\n", 0644);
}

std::string HwmonCalibrationReport::text() const {
    std::string out;
    for (const auto& channel : channels) {
        out += "fan " + std::to_string(channel.fan) + ": " + channel.channel.describe() + ": " +
               (channel.calibrated ? "calibrated, " : "not calibrated: ") + channel.message + "\n";
    }
    for (const auto& line : ignoredEntries) out += line + "\n";
    for (const auto& line : restoreFailures) out += "not restored: " + line + "\n";
    if (interrupted)
        out += "interrupted: nothing written\n";
    else if (!table.empty())
        out += "table written to " + table.string() + "\n";
    return out;
}

// The other members are built from options_ and not from the argument, which has been moved from
// by then; options_ must therefore stay declared ahead of them.
HwmonCalibrator::HwmonCalibrator(HwmonCalibrationOptions options)
    : options_(std::move(options)),
      attributes_(options_.attributes ? options_.attributes : std::make_shared<const SysfsAttributes>()),
      modes_(options_.savedModesFile),
      sleeper_(options_.sleeper != nullptr ? *options_.sleeper : ThreadSleeper::instance()) {}

// The stop check and the write share one lock. A restore from another thread thus falls either
// before the check, and the write is refused, or after the write, and undoes it; a late sweep step
// cannot overwrite a restored duty.
bool HwmonCalibrator::write(const fs::path& attribute, int value, std::string& failure) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (stopped_) {
        failure = "interrupted";
        return false;
    }
    auto written = attributes_->write(attribute, std::to_string(value));
    if (!written) failure = written.error().message;
    return static_cast<bool>(written);
}

void HwmonCalibrator::settle() { sleeper_.sleepFor(options_.settle); }

// A negative reading becomes 0 and so counts as a stopped fan; nullopt is kept for a failed read,
// which ends the measurement of that channel.
std::optional<std::int64_t> HwmonCalibrator::speed(const HwmonFanChannel& channel) {
    auto rpm = attributes_->readInteger(channel.input());
    if (!rpm) return std::nullopt;
    return std::max<std::int64_t>(*rpm, 0);
}

// Puts the saved duty back and then returns the channel's mode; the caller holds mutex_. Returns
// an empty string on success or when no channel is held.
std::string HwmonCalibrator::restoreLocked() {
    if (!current_) return {};
    const HwmonFanChannel channel = *current_;
    // Cleared before the work starts, so whichever of restoreAll and measure's finish comes second
    // finds nothing to restore.
    current_.reset();
    // The duty first, so a channel whose own mode is manual gets its duty back too.
    (void)attributes_->write(channel.pwm(), std::to_string(savedDuty_));
    auto handedBack = handBackHwmonChannel(channel, modes_, *attributes_);
    if (handedBack.automatic) return {};
    calibrationLog().error(kLogRestoreFailed, handedBack.message.c_str());
    return handedBack.message;
}

// Stops the run for good, as nothing here resets stopped_, and hands back the channel in use. It
// returns without waiting for measure, which notices the stop at its next write.
void HwmonCalibrator::restoreAll() {
    std::lock_guard<std::mutex> guard(mutex_);
    stopped_ = true;
    if (auto failure = restoreLocked(); !failure.empty()) restoreFailures_.push_back(std::move(failure));
}

// Sweeps one channel from full duty downwards, checks that the speed follows, looks for the lowest
// duty from which the fan runs reliably, and builds the points from both. An empty calibration in
// the result means failure, with the reason in message.
HwmonCalibrator::Measured HwmonCalibrator::measure(const HwmonFanChannel& channel) {
    {
        // Taking the channel and recording it happen under one lock, so restoreAll sees either no
        // channel or one complete with its saved duty. The duty is read before the channel is
        // taken, while it is still the original one.
        std::lock_guard<std::mutex> guard(mutex_);
        if (stopped_) return {std::nullopt, "interrupted"};
        auto duty = attributes_->readInteger(channel.pwm());
        if (!duty)
            return {std::nullopt, "cannot read " + channel.pwm().string() + ": " + duty.error().message};
        if (auto taken = takeHwmonChannel(channel, modes_, *attributes_); !taken)
            return {std::nullopt, "cannot take it: " + taken.error().message};
        savedDuty_ = *duty;
        current_ = channel;
    }
    // Every way out of here hands the channel back.
    auto finish = [&](Measured measured) {
        // Needs mutex_ free, so it must not be called while the lock is held. A failed restore is
        // added to the message even when the measurement itself succeeded.
        std::lock_guard<std::mutex> guard(mutex_);
        if (auto failure = restoreLocked(); !failure.empty()) {
            restoreFailures_.push_back(failure);
            measured.message += " (" + failure + ")";
        }
        return measured;
    };

    std::vector<FanCalibrationPoint> sweep;
    bool stalled = false;
    std::string failure;
    for (int duty : kCalibrationSteps) {
        if (!write(channel.pwm(), duty, failure))
            return finish({std::nullopt, "cannot set the duty: " + failure});
        // The fan needs time to reach its new speed; a reading taken at once would belong to the
        // previous duty.
        settle();
        auto rpm = speed(channel);
        if (!rpm) return finish({std::nullopt, "cannot read " + channel.input().string()});
        sweep.push_back({duty, *rpm});
        // Lower duties would tell nothing more once the fan has stopped, so the sweep ends with
        // this zero as its last entry.
        if (*rpm == 0) {
            stalled = true;
            break;
        }
    }
    const std::int64_t full = sweep.front().rpm;
    const std::string pwmName = "pwm" + std::to_string(channel.channel);
    if (full <= 0)
        return finish({std::nullopt, "no speed at full duty: no fan on this tachometer, or " + pwmName +
                                         " drives another one"});
    // Searching from the end finds the lowest duty that still turned the fan. A match is certain
    // because the first entry, at full duty, is above zero here.
    auto turning = std::find_if(sweep.rbegin(), sweep.rend(), [](const auto& p) { return p.rpm > 0; });
    // A fall from 2000 to 1800 RPM is 200, less than the 300 that 15% requires, so the channel is
    // rejected. A stall skips the test, since stopping is itself a response to the duty.
    if (!stalled &&
        static_cast<double>(full - turning->rpm) < kLeastFollowingDrop * static_cast<double>(full)) {
        return finish({std::nullopt, "its speed does not follow " + pwmName + " (" + std::to_string(full) +
                                         " RPM at duty 255, " + std::to_string(turning->rpm) +
                                         " RPM at duty " + std::to_string(turning->duty) + ")"});
    }

    // The lowest duty allowed, measured after a kick at full duty: a fan that stopped needs
    // more to start than to keep turning, and it must start from this duty on its own.
    int minDuty = std::min(kFullDuty, turning->duty + kDutyMargin);
    std::int64_t minSpeed = 0;
    while (true) {
        // Without a stall the fan is still turning from the sweep and needs no kick on the first
        // pass.
        if (stalled) {
            if (!write(channel.pwm(), kFullDuty, failure))
                return finish({std::nullopt, "cannot set the duty: " + failure});
            settle();
        }
        if (!write(channel.pwm(), minDuty, failure))
            return finish({std::nullopt, "cannot set the duty: " + failure});
        settle();
        auto rpm = speed(channel);
        if (!rpm) return finish({std::nullopt, "cannot read " + channel.input().string()});
        if (*rpm > 0) {
            minSpeed = *rpm;
            break;
        }
        // Ends the search: the duty grows by 16 each round and is capped at 255, as in 60, 76, ...
        // 252, 255, so this value is reached after a bounded number of tries.
        if (minDuty == kFullDuty)
            return finish({std::nullopt, "the fan does not turn at full duty after a stop"});
        // The fan has just stopped at this duty, so the next round has to kick it even if the
        // sweep itself never stalled.
        stalled = true;
        minDuty = std::min(kFullDuty, minDuty + kDutyMargin);
    }

    FanCalibration calibration;
    calibration.device = channel.chip.device;
    calibration.chip = channel.chip.name;
    calibration.channel = channel.channel;
    calibration.minDuty = minDuty;
    calibration.points.push_back({minDuty, minSpeed});
    for (auto it = sweep.rbegin(); it != sweep.rend(); ++it) {
        // Walks the sweep from low to high duty and drops what the measured minimum replaces: with
        // minDuty at 60, the entries at 56 and below go and 72 is the next point. This also
        // discards the stalled reading, so the table holds no zero speed.
        if (it->duty <= minDuty) continue;
        // Speeds never fall as the duty rises: a reading a little low (noise) takes its
        // neighbour's value, so the mapping stays monotone both ways.
        calibration.points.push_back({it->duty, std::max(it->rpm, calibration.points.back().rpm)});
    }
    Measured measured;
    measured.message = std::to_string(calibration.minRPM()) + "-" + std::to_string(calibration.maxRPM()) +
                       " RPM, lowest duty " + std::to_string(minDuty);
    measured.calibration = std::move(calibration);
    return finish(std::move(measured));
}

// Measures the chosen fans and rewrites the table. Failures of single channels are recorded in the
// report and do not end the run; an error is returned when no fans exist, a fan number is invalid
// or the table cannot be saved.
Result<HwmonCalibrationReport> HwmonCalibrator::run() {
    const auto chips = scanHwmonChips(options_.sysfsRoot, *attributes_);
    const auto fans = hwmonFanChannels(chips, *attributes_);
    if (fans.empty())
        return Error{
            ErrorKind::NotFound,
            "no PWM channel with a tachometer under " + (options_.sysfsRoot / "class/hwmon").string(), 0};
    std::vector<int> selected = options_.fans;
    if (selected.empty())
        for (int fan = 0; fan < static_cast<int>(fans.size()); ++fan) selected.push_back(fan);
    // Checked before the first channel is touched, so one wrong number leaves all the fans as they
    // were.
    for (int fan : selected) {
        if (fan < 0 || fan >= static_cast<int>(fans.size()))
            return Error{ErrorKind::InvalidArgument,
                         "there is no fan " + std::to_string(fan) + " (fans 0 to " +
                             std::to_string(fans.size() - 1) + ")",
                         0};
    }
    const fs::path tablePath = options_.tablePath.empty() ? fanCalibrationPath() : options_.tablePath;
    auto existing = loadFanCalibration(tablePath);
    HwmonCalibrationReport report;
    // An unreadable old table does not block a new calibration; it is reported and its entries are
    // lost once the new one is saved.
    if (!existing) {
        report.ignoredEntries.push_back("the old table is replaced: " + existing.error().message);
        existing = FanCalibrationTable{};
    }

    std::set<int> done;
    for (int fan : selected) {
        // A fan listed twice is measured once, at its first place in the list.
        if (!done.insert(fan).second) continue;
        HwmonChannelCalibration result;
        result.fan = fan;
        result.channel = fans[static_cast<std::size_t>(fan)];
        auto measured = measure(result.channel);
        result.calibrated = measured.calibration.has_value();
        result.message = std::move(measured.message);
        result.calibration = std::move(measured.calibration);
        report.channels.push_back(std::move(result));
        std::lock_guard<std::mutex> guard(mutex_);
        // Leaves after recording the channel that was interrupted, so the report still shows how
        // far the run came.
        if (stopped_) break;
    }
    {
        std::lock_guard<std::mutex> guard(mutex_);
        report.interrupted = stopped_;
        report.restoreFailures = restoreFailures_;
    }
    // A stop during the last channel also lands here, so results that may be incomplete never
    // reach the file.
    if (report.interrupted) return report;

    // Channels measured now replace their entries (a channel that failed loses its old one:
    // it has just been shown not to follow); others are kept while their chip is there.
    FanCalibrationTable table;
    for (auto& fan : existing->fans) {
        const bool present = std::any_of(fans.begin(), fans.end(), [&](const HwmonFanChannel& channel) {
            return channel.chip.device == fan.device && channel.channel == fan.channel;
        });
        const bool measuredNow =
            std::any_of(report.channels.begin(), report.channels.end(), [&](const auto& c) {
                return c.channel.chip.device == fan.device && c.channel.channel == fan.channel;
            });
        if (!present) {
            calibrationLog().info(kLogIgnored, fan.device.c_str(), fan.channel,
                                  "that chip or channel is not on this machine");
            report.ignoredEntries.push_back("dropped the calibration of " + fan.device + " pwm" +
                                            std::to_string(fan.channel) + ": that chip or channel is gone");
            continue;
        }
        // Of three old entries, with one channel measured now and one gone, just the third is
        // carried over. The measured one comes back below if it succeeded.
        if (!measuredNow) table.fans.push_back(std::move(fan));
    }
    for (const auto& channel : report.channels)
        if (channel.calibration) table.fans.push_back(*channel.calibration);
    if (auto saved = saveFanCalibration(tablePath, table); !saved) return std::move(saved).error();
    // Set after the save succeeded, since text() takes a non-empty path as proof that the table
    // was written.
    report.table = tablePath;
    return report;
}

// The calibrator lives inside this call, so the caller has no handle for restoreAll; a caller that
// must be able to interrupt needs its own HwmonCalibrator.
Result<HwmonCalibrationReport> calibrateHwmonFans(HwmonCalibrationOptions options) {
    HwmonCalibrator calibrator(std::move(options));
    return calibrator.run();
}

}  // namespace tessary::smc
