/*
 * Answers SMC key requests from hwmon sysfs files, so that fans and temperatures can be read and
 * driven through SMC keys. open() scans the chips, joins them with the calibration table and
 * publishes the result as machine_; until then call() has no handle to accept. For each request,
 * answer() has describe() turn the key name into a Key, then passes that to readKey() or
 * writeKey(). mutex_ guards the handles, machine_ and reported_, while writeMutex_ keeps writes to
 * the chips apart; the two are not held together. handBackAll() needs no open handle.
 */
#include "platform/smc/HwmonPwmTransport.hpp"

#include <algorithm>

#include "platform/log/Logger.hpp"
#include "platform/smc/SMCRecordLayout.hpp"
#include "platform/smc/SMCValueCodec.hpp"
#include "platform/smc/SimValueCodec.hpp"
#include "platform/smc/SysfsSMCTransport.hpp"

namespace tessary::smc {
namespace {

namespace fs = std::filesystem;

// A fan key carries the index as a single digit, F0 to F9, so an eleventh fan could not be named.
constexpr int kMostHwmonFans = 10;
// The pwmN_enable value for manual control in the hwmon ABI. The mode key reads as 1 for this
// value alone, and a target is accepted only while the file holds it.
constexpr int kEnableManual = 1;
constexpr double kHwmonMillidegrees = 1000.0;
constexpr std::string_view kHwmonTypeSpeed = "fpe2";
constexpr std::string_view kHwmonTypeTemperature = "sp78";
// The trailing space belongs to the type: SMC type codes are four characters long.
constexpr std::string_view kHwmonTypeFlag = "ui8 ";
constexpr std::string_view kHwmonKeyFanCount = "FNum";

constexpr const char* kTransportLogSubsystem = "com.tessary.app";
constexpr const char* kTransportLogCategory = "SMC";
constexpr const char* kLogUncalibrated =
    "Fan %{public}d (%{public}s) is not calibrated and stays read-only: run the helper with --calibrate";
constexpr const char* kLogTableEntryIgnored =
    "Fan calibration for %{public}s pwm%{public}d ignored: that chip or channel is gone";
constexpr const char* kLogTableUnreadable =
    "Fan calibration table unreadable, every fan read-only: %{public}s";
constexpr const char* kLogHandBackFailed = "Fan %{public}d: %{public}s";

const log::Logger& transportLog() {
    static const log::Logger log(kTransportLogSubsystem, kTransportLogCategory);
    return log;
}

// Strips the NUL padding of a key shorter than four characters, so that it can be compared with
// plain text.
std::string_view hwmonKeyName(std::string_view name) {
    while (!name.empty() && name.back() == '\0') name.remove_suffix(1);
    return name;
}

// Speed keys share this encoding, so the type and the size of 2 that describe() gives them must
// match it.
std::vector<std::uint8_t> speedBytes(std::int64_t rpm) {
    return encodeRPMValue(rpm, fourCharCode(kHwmonTypeSpeed), 2);
}

}  // namespace

// What describe() found out about one key: enough to fill the reply header and to choose the file
// to read or write. A fan of -1 marks a key that belongs to no fan, and readKey() and writeKey()
// index the fan list by this field. The type views point at the constants above, so they outlive
// the Key.
struct HwmonPwmTransport::Key {
    enum class Kind { Count, Input, Minimum, Maximum, Target, Mode, Temperature } kind = Kind::Count;
    std::string_view type;
    std::uint32_t size = 0;
    bool writable = false;
    int fan = -1;
    std::uint32_t count = 0;
    fs::path attribute;  // Input, Temperature
};

// Members are initialised in the order the class declares them, and attributes_ and modes_ both
// read settings_, so settings_ must be declared before them.
HwmonPwmTransport::HwmonPwmTransport(HwmonPwmSettings settings)
    : settings_(std::move(settings)),
      attributes_(settings_.attributes ? settings_.attributes : std::make_shared<const SysfsAttributes>()),
      modes_(settings_.savedModesFile) {}

// Looks at the real files and ignores calibration: a machine whose fans are all uncalibrated still
// counts as present.
bool HwmonPwmTransport::present(const fs::path& sysfsRoot) {
    SysfsAttributes attributes;
    return !hwmonFanChannels(scanHwmonChips(sysfsRoot, attributes), attributes).empty();
}

// Scanning and table loading happen before mutex_ is taken, so slow sysfs reads do not hold up
// calls on handles already open. Without a single fan, it returns before touching machine_, and an
// earlier scan stays in force.
std::optional<ConnectionHandle> HwmonPwmTransport::open() {
    const auto chips = scanHwmonChips(settings_.sysfsRoot, *attributes_);
    auto channels = hwmonFanChannels(chips, *attributes_);
    if (channels.empty()) return std::nullopt;
    if (channels.size() > static_cast<std::size_t>(kMostHwmonFans)) channels.resize(kMostHwmonFans);

    auto machine = std::make_shared<Machine>();
    const fs::path tablePath =
        settings_.calibrationPath.empty() ? fanCalibrationPath() : settings_.calibrationPath;
    auto table = loadFanCalibration(tablePath);
    if (!table) {
        // A damaged table calibrates nothing: every fan stays read-only until --calibrate.
        transportLog().error(kLogTableUnreadable, table.error().message.c_str());
        // Replacing the error with an empty table lets the code below use table-> without a
        // further check.
        table = FanCalibrationTable{};
    }
    for (auto& channel : channels) {
        Fan fan{std::move(channel), std::nullopt};
        // The match is by device path and channel number, not by fan index, since an index shifts
        // when a chip is added or removed. A fan without an entry keeps an empty calibration,
        // which is what makes it read-only in describe().
        if (const auto* found = table->find(fan.channel.chip.device, fan.channel.channel))
            fan.calibration = *found;
        machine->fans.push_back(std::move(fan));
    }
    for (const auto& entry : table->fans) {
        const bool present = std::any_of(machine->fans.begin(), machine->fans.end(), [&](const Fan& fan) {
            return fan.channel.chip.device == entry.device && fan.channel.channel == entry.channel;
        });
        if (!present) transportLog().info(kLogTableEntryIgnored, entry.device.c_str(), entry.channel);
    }
    machine->cpu = findCPUSensor(settings_.sysfsRoot, chips, *attributes_);
    for (auto& sensor : labelledTemperatures(chips, *attributes_)) {
        // Only a label an SMC key can carry whole; the first chip in device order wins.
        if (sensor.label.size() == 4) machine->labels.emplace(sensor.label, sensor.input);
    }

    std::lock_guard<std::mutex> guard(mutex_);
    // Handles opened earlier see the new scan too, because machine_ is shared by all of them.
    machine_ = std::move(machine);
    const ConnectionHandle handle = nextHandle_++;
    // When the counter wraps round, 0 is skipped as a handle.
    if (nextHandle_ == 0) nextHandle_ = 1;
    openHandles_.insert(handle);
    return handle;
}

// Forgets the handle only: machine_ stays, and no fan is handed back here. A fan under manual
// control remains so until its mode key is written with 0 or handBackAll() runs.
void HwmonPwmTransport::close(ConnectionHandle connection) {
    std::lock_guard<std::mutex> guard(mutex_);
    openHandles_.erase(connection);
}

// The returned pointer keeps the scan alive for its user even if open() replaces machine_
// meanwhile.
std::shared_ptr<const HwmonPwmTransport::Machine> HwmonPwmTransport::machine() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return machine_;
}

std::vector<HwmonFanChannel> HwmonPwmTransport::fanChannels() const {
    std::vector<HwmonFanChannel> channels;
    if (auto known = machine())
        for (const auto& fan : known->fans) channels.push_back(fan.channel);
    return channels;
}

ReturnCode HwmonPwmTransport::call(ConnectionHandle connection, std::uint32_t selector, const Record& input,
                                   Record& output) {
    output.fill(0);
    std::shared_ptr<const Machine> machine;
    {
        // The lock must end with this block: answer() leads to machine() and reportUncalibrated(),
        // which lock mutex_ again, and a std::mutex locked twice by one thread can deadlock.
        std::lock_guard<std::mutex> guard(mutex_);
        if (!openHandles_.contains(connection)) return kReturnNotOpen;
        machine = machine_;
    }
    if (selector != kSMCSelector || !machine) return kReturnBadArgument;
    const ReturnCode code = answer(*machine, input, output);
    // A failed request returns an all-zero record, whatever answer() had already stored.
    if (code != kReturnSuccess) output.fill(0);
    return code;
}

std::optional<HwmonPwmTransport::Key> HwmonPwmTransport::describe(const Machine& machine,
                                                                  std::string_view name) const {
    Key key;
    if (name == kHwmonKeyFanCount) {
        key.kind = Key::Kind::Count;
        key.type = kHwmonTypeFlag;
        key.size = 1;
        key.count = static_cast<std::uint32_t>(machine.fans.size());
        return key;
    }
    const std::string_view wanted = hwmonKeyName(name);
    // The CPU key goes before a sensor label of the same text, and it stays unknown when no CPU
    // sensor was found, even if such a label exists.
    if (wanted == kCPUTemperatureKey || machine.labels.contains(wanted)) {
        auto label = machine.labels.find(wanted);
        if (wanted == kCPUTemperatureKey) {
            if (!machine.cpu) return std::nullopt;
            key.attribute = machine.cpu->input;
        } else {
            key.attribute = label->second;
        }
        key.kind = Key::Kind::Temperature;
        key.type = kHwmonTypeTemperature;
        key.size = 2;
        return key;
    }
    // "F2Tg" gives index 2 and suffix "Tg". The raw name is used here, since fan keys fill all
    // four characters.
    if (name.size() != 4 || name[0] != 'F' || name[1] < '0' || name[1] > '9') return std::nullopt;
    const int index = name[1] - '0';
    if (index >= static_cast<int>(machine.fans.size())) return std::nullopt;
    const Fan& fan = machine.fans[static_cast<std::size_t>(index)];
    const std::string_view suffix = name.substr(2);
    key.fan = index;
    key.type = kHwmonTypeSpeed;
    key.size = 2;
    // A writable key implies a calibration, and writeKey() dereferences it without asking again.
    // File access is checked for each request, so a change of permissions takes effect without a
    // new open().
    const bool controllable = fan.calibration &&
                              attributes_->access(fan.channel.pwm()) == AttributeAccess::Writable &&
                              attributes_->access(fan.channel.enable()) == AttributeAccess::Writable;
    if (suffix == "Ac") {
        key.kind = Key::Kind::Input;
        key.attribute = fan.channel.input();
    } else if (suffix == "Mn") {
        key.kind = Key::Kind::Minimum;
    } else if (suffix == "Mx") {
        key.kind = Key::Kind::Maximum;
    } else if (suffix == "Tg") {
        key.kind = Key::Kind::Target;
        // Both spellings of the mode key lead to the same file.
        key.writable = controllable;
    } else if (suffix == "md" || suffix == "Md") {
        key.kind = Key::Kind::Mode;
        key.type = kHwmonTypeFlag;
        key.size = 1;
        key.writable = controllable;
    } else {
        return std::nullopt;
    }
    return key;
}

ReturnCode HwmonPwmTransport::answer(const Machine& machine, const Record& input, Record& output) {
    const std::uint32_t code = loadField32(input, kKeyOffset);
    const std::uint8_t command = input[kCommandOffset];
    if (command != kCommandReadKeyInfo && command != kCommandReadBytes && command != kCommandWriteBytes)
        return kReturnBadArgument;
    const auto key = describe(machine, fourCharName(code));
    // Dereferences key, so it may be called only once the key is known to exist.
    auto header = [&] {
        storeField32(output, kKeyOffset, code);
        storeField32(output, kDataSizeOffset, key->size);
        storeField32(output, kDataTypeOffset, fourCharCode(key->type));
        output[kAttributesOffset] = key->writable ? kAttributesReadWrite : kAttributesReadOnly;
    };
    // Asking about an unknown key succeeds: the reply repeats the key and leaves size, type and
    // attributes at zero. Reading or writing such a key gives kReturnNotFound instead.
    if (command == kCommandReadKeyInfo) {
        storeField32(output, kKeyOffset, code);
        if (key) header();
        return kReturnSuccess;
    }
    if (!key) return kReturnNotFound;
    if (command == kCommandWriteBytes) {
        // Only the first data byte decides between handing back (0) and taking control (anything
        // else), here as in writeKey().
        const bool handBack = key->kind == Key::Kind::Mode && input[kBytesOffset] == 0;
        if (!key->writable && handBack) {
            // Handing back is always allowed where the chip takes it: it only ever restores
            // the chip's own mode, so a fan not calibrated (or no longer) is never stranded.
            const auto& fan = machine.fans[static_cast<std::size_t>(key->fan)];
            if (attributes_->access(fan.channel.enable()) == AttributeAccess::Writable)
                return writeKey(*key, input.data() + kBytesOffset);
        }
        // The log is for attempts to control a fan; a write to a key such as F0Ac is refused
        // silently.
        if (key->fan >= 0 && !key->writable &&
            (key->kind == Key::Kind::Target || key->kind == Key::Kind::Mode))
            reportUncalibrated(machine.fans[static_cast<std::size_t>(key->fan)], key->fan);
        if (!key->writable) return kReturnNotPrivileged;
        return writeKey(*key, input.data() + kBytesOffset);
    }
    // The value is read before the header is stored, so a failing sensor returns no header either.
    auto value = readKey(*key);
    if (!value) return kReturnError;
    header();
    // The copy is bounded by the announced size as well as by the value's own length, so a reply
    // never carries more data than its header states.
    std::copy_n(value->begin(), std::min<std::size_t>(value->size(), key->size),
                output.begin() + kBytesOffset);
    return kReturnSuccess;
}

void HwmonPwmTransport::reportUncalibrated(const Fan& fan, int index) {
    if (fan.calibration) return;  // calibrated but its files are read-only: nothing to calibrate
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // insert() reports whether the index was new, so a client that retries every second logs
        // one line per fan, not one per attempt. open() does not clear the set.
        if (!reported_.insert(index).second) return;
    }
    transportLog().error(kLogUncalibrated, index, fan.channel.describe().c_str());
}

Result<std::vector<std::uint8_t>> HwmonPwmTransport::readKey(const Key& key) const {
    auto current = machine();
    const Fan* fan = key.fan >= 0 ? &current->fans[static_cast<std::size_t>(key.fan)] : nullptr;
    switch (key.kind) {
        case Key::Kind::Count:
            return std::vector<std::uint8_t>{static_cast<std::uint8_t>(key.count)};
        case Key::Kind::Input: {
            auto rpm = attributes_->readInteger(key.attribute);
            if (!rpm) return std::move(rpm).error();
            // A negative reading is raised to 0 before it is encoded.
            return speedBytes(std::max<std::int64_t>(*rpm, 0));
        }
        case Key::Kind::Minimum:
            // An uncalibrated fan reports 0 for both minimum and maximum, since its range is
            // unknown.
            return speedBytes(fan->calibration ? fan->calibration->minRPM() : 0);
        case Key::Kind::Maximum:
            return speedBytes(fan->calibration ? fan->calibration->maxRPM() : 0);
        case Key::Kind::Target: {
            // Without calibration a duty cannot be turned into a speed, so the target reads as the
            // current speed.
            if (!fan->calibration) {
                auto rpm = attributes_->readInteger(fan->channel.input());
                if (!rpm) return std::move(rpm).error();
                return speedBytes(std::max<std::int64_t>(*rpm, 0));
            }
            auto duty = attributes_->readInteger(fan->channel.pwm());
            if (!duty) return std::move(duty).error();
            // The target is worked out from the duty in the chip, not remembered, so it can differ
            // from what was written. With points 100/800 and 200/1600, a target of 1204 rpm needs
            // duty 151, the first whole duty that reaches it, and reads back as 1208. In automatic
            // mode it reflects the duty the chip reports.
            return speedBytes(
                fan->calibration->rpmAt(static_cast<int>(std::clamp<std::int64_t>(*duty, 0, 255))));
        }
        case Key::Kind::Mode: {
            auto enable = attributes_->readInteger(fan->channel.enable());
            if (!enable) return std::move(enable).error();
            return std::vector<std::uint8_t>{static_cast<std::uint8_t>(*enable == kEnableManual ? 1 : 0)};
        }
        case Key::Kind::Temperature: {
            auto millidegrees = attributes_->readInteger(key.attribute);
            if (!millidegrees) return std::move(millidegrees).error();
            // Dividing as double keeps the fraction: 45500 becomes 45.5. A value the type cannot
            // hold makes the read fail rather than return a wrong temperature.
            auto bytes = simvalue::encode(kHwmonTypeTemperature, 2,
                                          static_cast<double>(*millidegrees) / kHwmonMillidegrees);
            if (!bytes) return Error{ErrorKind::InvalidArgument, "temperature out of range", 0};
            return *bytes;
        }
    }
    return Error{ErrorKind::Failure, "unknown key", 0};
}

// Expects a target or mode key, the only kinds answer() sends here. The target branch and taking
// control need a calibrated fan; handing back does not, which is why answer() may skip the
// writable check for it.
ReturnCode HwmonPwmTransport::writeKey(const Key& key, const std::uint8_t* bytes) {
    auto current = machine();
    const Fan& fan = current->fans[static_cast<std::size_t>(key.fan)];
    // Held to the end, so that taking a channel and lifting its duty, or checking the mode and
    // writing a duty, cannot be split by another write or by handBackAll().
    std::lock_guard<std::mutex> guard(writeMutex_);
    if (key.kind == Key::Kind::Mode) {
        if (bytes[0] != 0) {
            if (auto taken = takeHwmonChannel(fan.channel, modes_, *attributes_); !taken) {
                transportLog().error(kLogHandBackFailed, key.fan, taken.error().message.c_str());
                return returnCodeForWriteError(taken.error());
            }
            // The duty the chip left may be one the fan stalls at: lift it to the minimum.
            auto duty = attributes_->readInteger(fan.channel.pwm());
            // With a minimum of 90, a duty of 60 is raised to 90 and one of 120 is left alone. A
            // duty that cannot be read is treated as too low.
            if (!duty || *duty < fan.calibration->minDuty) {
                auto lifted = attributes_->write(fan.channel.pwm(), std::to_string(fan.calibration->minDuty));
                if (!lifted) return returnCodeForWriteError(lifted.error());
            }
            return kReturnSuccess;
        }
        auto handedBack = handBackHwmonChannel(fan.channel, modes_, *attributes_);
        if (handedBack.automatic) return kReturnSuccess;
        transportLog().error(kLogHandBackFailed, key.fan, handedBack.message.c_str());
        return kReturnError;
    }
    // Target: only a channel under manual control takes a duty; the chip's own mode owns it
    // otherwise, as the SMC ignores a target in automatic mode.
    auto enable = attributes_->readInteger(fan.channel.enable());
    if (!enable) return kReturnError;
    if (*enable != kEnableManual) return kReturnNotPrivileged;
    const std::int64_t rpm =
        parseRPMValue(std::span<const std::uint8_t>(bytes, 2), 2, fourCharCode(kHwmonTypeSpeed));
    // dutyFor() stays between minDuty and 255, so a target of 0 rpm slows the fan to its minimum
    // and does not stop it.
    const int duty = fan.calibration->dutyFor(rpm);
    auto written = attributes_->write(fan.channel.pwm(), std::to_string(duty));
    return written ? kReturnSuccess : returnCodeForWriteError(written.error());
}

std::vector<std::string> HwmonPwmTransport::handBackAll() {
    std::vector<std::string> failures;
    // A fresh scan is used instead of machine_, so this works before open() and also reaches
    // channels beyond the first ten and uncalibrated ones.
    const auto channels = hwmonFanChannels(scanHwmonChips(settings_.sysfsRoot, *attributes_), *attributes_);
    std::lock_guard<std::mutex> guard(writeMutex_);
    for (std::size_t index = 0; index < channels.size(); ++index) {
        auto handedBack = handBackHwmonChannel(channels[index], modes_, *attributes_);
        // One failure does not end the loop; the remaining channels still get their turn. An empty
        // result means that every channel found is back in automatic mode.
        if (!handedBack.automatic) failures.push_back(std::move(handedBack.message));
    }
    return failures;
}

}  // namespace tessary::smc
