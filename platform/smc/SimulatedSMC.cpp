/*
 * Answers SMC records from a map of keys held in memory, and keeps those keys moving as a machine
 * would. The key bytes are the only store of fan state: fan writes, added fan keys, pinned
 * temperatures and time steps all lead to refreshFanLocked, which recomputes a fan's speed from
 * its mode, limits and the thermal model. In return, advance feeds the average fan speed into that
 * model and copies its temperature into the sensor keys. One non-recursive mutex covers
 * everything, so helpers ending in Locked expect it to be held and must not call the public
 * methods that take it.
 */
#include "platform/smc/SimulatedSMC.hpp"

#include <algorithm>
#include <cmath>

#include "platform/smc/SimValueCodec.hpp"

namespace tessary::smc {
namespace {

// Fan key names have room for one decimal digit. With a larger limit, fanKey would build names
// such as "F:Tg" for fan 10.
constexpr int kMaxFans = 10;
constexpr std::uint32_t kMaxKeySize = 255;
constexpr std::chrono::duration<double> kLongestStep{1.0};

constexpr std::string_view kSuffixMinimum = "Mn";
constexpr std::string_view kSuffixMaximum = "Mx";
constexpr std::string_view kSuffixTarget = "Tg";
constexpr std::string_view kSuffixActual = "Ac";
constexpr std::string_view kSuffixModeLower = "md";
constexpr std::string_view kSuffixModeUpper = "Md";

std::string fanKey(int fan, std::string_view suffix) {
    std::string name = "F";
    name += static_cast<char>('0' + fan);
    name += suffix;
    return name;
}

}  // namespace

SimulatedSMC::SimulatedSMC() : thermal_(ThermalParameters{}, 0.0) {}

// No lock is taken, since no other thread can reach the object yet.
SimulatedSMC::SimulatedSMC(const MachineProfile& profile)
    : cpuSensorKeys_(profile.cpuSensorKeys), thermal_(profile.thermal, profile.initialLoadPercent) {
    for (const auto& key : profile.keys) {
        // Entries that fail these checks are skipped silently, and a repeated name replaces the
        // earlier entry. Refusing empty values matters later, because fanManualLocked reads the
        // first byte of a mode key without a size check.
        if (isValidFourCharName(key.name) && isValidFourCharName(key.type) && !key.bytes.empty() &&
            key.bytes.size() <= kMaxKeySize) {
            keys_[fourCharCode(key.name)] = key;
        }
    }
    // This runs after all keys are loaded, because a fan counts as present only once its limits
    // and actual speed exist. The profile's own bytes for sensors and automatic fans are replaced
    // by model values where the type can be encoded.
    writeSensorsLocked();
    for (int fan = 0; fan < kMaxFans; ++fan) refreshFanLocked(fan);
}

std::optional<ConnectionHandle> SimulatedSMC::open() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (serviceAbsent_ || openRefused_) return std::nullopt;
    const ConnectionHandle handle = nextHandle_++;
    // Zero is skipped when the counter wraps, so a handle is never zero.
    if (nextHandle_ == 0) nextHandle_ = 1;
    openHandles_.insert(handle);
    ++openCount_;
    return handle;
}

void SimulatedSMC::close(ConnectionHandle connection) {
    std::lock_guard<std::mutex> guard(mutex_);
    openHandles_.erase(connection);
}

// The two records must be distinct objects, because output is cleared before input is read.
ReturnCode SimulatedSMC::call(ConnectionHandle connection, std::uint32_t selector, const Record& input,
                              Record& output) {
    output.fill(0);
    const std::uint32_t keyCode = loadField32(input, kKeyOffset);
    const std::uint8_t command = input[kCommandOffset];

    JournalEntry entry;
    entry.command = command;
    entry.key = fourCharName(keyCode);
    entry.dataSize = loadField32(input, kDataSizeOffset);
    entry.dataType = fourCharName(loadField32(input, kDataTypeOffset));
    if (command == kCommandWriteBytes) {
        // The size comes from the caller, so it is capped to keep the copy inside the record: a
        // dataSize of 40 journals 32 bytes.
        const auto sent = std::min<std::size_t>(entry.dataSize, kMaxValueBytes);
        entry.bytes.assign(input.begin() + kBytesOffset,
                           input.begin() + static_cast<std::ptrdiff_t>(kBytesOffset + sent));
    }

    std::lock_guard<std::mutex> guard(mutex_);
    ReturnCode code = kReturnSuccess;
    // The order matters: an injected fault is used up only by a call with an open handle and the
    // right selector. Calls refused earlier leave the fault pending, but they are still journaled.
    if (!openHandles_.contains(connection)) {
        code = kReturnNotOpen;
    } else if (selector != kSMCSelector) {
        code = kReturnBadArgument;
    } else if (auto injected = takeFaultLocked(keyCode, command)) {
        code = *injected;
    } else {
        code = answerLocked(input, output);
    }
    if (code != kReturnSuccess) output.fill(0);
    entry.returnCode = code;
    // Appending under the same lock as the answer keeps the journal in the order in which calls
    // took effect.
    appendJournalLocked(std::move(entry));
    return code;
}

ReturnCode SimulatedSMC::answerLocked(const Record& input, Record& output) {
    const std::uint32_t keyCode = loadField32(input, kKeyOffset);
    switch (input[kCommandOffset]) {
        case kCommandReadKeyInfo: {
            storeField32(output, kKeyOffset, keyCode);
            // An unknown key is not an error at this step: it reports size 0, and callers stop there.
            if (const SimulatedKey* key = findLocked(keyCode)) {
                storeField32(output, kDataSizeOffset, key->size());
                storeField32(output, kDataTypeOffset, fourCharCode(key->type));
                output[kAttributesOffset] = key->attributes;
            }
            return kReturnSuccess;
        }
        case kCommandReadBytes: {
            const SimulatedKey* key = findLocked(keyCode);
            if (key == nullptr) return kReturnNotFound;
            storeField32(output, kKeyOffset, keyCode);
            storeField32(output, kDataSizeOffset, key->size());
            storeField32(output, kDataTypeOffset, fourCharCode(key->type));
            output[kAttributesOffset] = key->attributes;
            // A key may hold up to 255 bytes, more than a record can carry. Such a key reports its
            // full size but returns only its leading bytes.
            const auto count = std::min<std::size_t>(key->bytes.size(), kMaxValueBytes);
            std::copy_n(key->bytes.begin(), count, output.begin() + kBytesOffset);
            return kReturnSuccess;
        }
        case kCommandWriteBytes:
            // The whole value area is passed on, so the caller's dataSize has no influence on what
            // is stored.
            return writeLocked(keyCode,
                               std::span<const std::uint8_t>(input.data() + kBytesOffset, kMaxValueBytes));
        default:
            return kReturnBadArgument;
    }
}

// Writing 12 34 to a four-byte key stores 12 34 00 00. In a key longer than a record can carry,
// the bytes past that limit keep their old content.
ReturnCode SimulatedSMC::writeLocked(std::uint32_t code, std::span<const std::uint8_t> bytes) {
    SimulatedKey* key = findLocked(code);
    if (key == nullptr) return kReturnNotFound;
    if ((key->attributes & kAttributeWrite) == 0) return kReturnNotPrivileged;
    // The key keeps its own size whatever the caller sent; missing bytes count as zero.
    const auto count = std::min<std::size_t>(key->bytes.size(), kMaxValueBytes);
    for (std::size_t i = 0; i < count; ++i) key->bytes[i] = i < bytes.size() ? bytes[i] : std::uint8_t{0};
    // The refresh happens before the write returns, so a mode byte set to zero gives the fan its
    // automatic speed at once, and no caller can read a target that automatic control is about to
    // replace.
    if (auto fan = fanOfKeyLocked(code)) refreshFanLocked(*fan);
    return kReturnSuccess;
}

// Goes straight to the shared write step, so it needs no open handle and does not use up injected
// faults.
ReturnCode SimulatedSMC::writeKey(std::string_view name, std::span<const std::uint8_t> bytes) {
    std::lock_guard<std::mutex> guard(mutex_);
    return writeLocked(fourCharCode(name), bytes);
}

bool SimulatedSMC::addKey(SimulatedKey key) {
    if (!isValidFourCharName(key.name) || !isValidFourCharName(key.type) || key.bytes.empty() ||
        key.bytes.size() > kMaxKeySize) {
        return false;
    }
    std::lock_guard<std::mutex> guard(mutex_);
    // The code must be taken before the key is moved into the map, since the move may leave its
    // name empty.
    const auto code = fourCharCode(key.name);
    keys_[code] = std::move(key);
    if (auto fan = fanOfKeyLocked(code)) refreshFanLocked(*fan);
    return true;
}

// Fans are not refreshed here. Losing a limit or the actual speed key makes the fan vanish from
// fans(), and losing its only mode key returns it to automatic control at the next refresh.
bool SimulatedSMC::removeKey(std::string_view name) {
    std::lock_guard<std::mutex> guard(mutex_);
    return keys_.erase(fourCharCode(name)) > 0;
}

std::optional<SimulatedKey> SimulatedSMC::key(std::string_view name) const {
    std::lock_guard<std::mutex> guard(mutex_);
    if (const SimulatedKey* found = findLocked(fourCharCode(name))) return *found;
    return std::nullopt;
}

std::vector<SimulatedKey> SimulatedSMC::keys() const {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<SimulatedKey> all;
    all.reserve(keys_.size());
    for (const auto& [code, key] : keys_) all.push_back(key);
    return all;
}

void SimulatedSMC::setServiceAbsent(bool absent) {
    std::lock_guard<std::mutex> guard(mutex_);
    serviceAbsent_ = absent;
}

void SimulatedSMC::setOpenRefused(bool refused) {
    std::lock_guard<std::mutex> guard(mutex_);
    openRefused_ = refused;
}

void SimulatedSMC::failNextCalls(std::string_view key, int count, ReturnCode code,
                                 std::optional<std::uint8_t> command) {
    // A rule with a count of zero would still fire once, because takeFaultLocked counts down only
    // after a match.
    if (count <= 0) return;
    std::lock_guard<std::mutex> guard(mutex_);
    faults_.push_back(FaultRule{fourCharCode(key), command, count, code});
}

void SimulatedSMC::clearFaults() {
    std::lock_guard<std::mutex> guard(mutex_);
    faults_.clear();
    serviceAbsent_ = false;
    openRefused_ = false;
}

// With a rule for two calls answering A, followed by a rule for one call answering B on the same
// key, three matching calls get A, A, B.
std::optional<ReturnCode> SimulatedSMC::takeFaultLocked(std::uint32_t key, std::uint8_t command) {
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->key != key || (it->command && *it->command != command)) continue;
        // The code is copied first because erasing the rule invalidates the iterator.
        const ReturnCode code = it->code;
        if (--it->remaining <= 0) faults_.erase(it);
        return code;
    }
    return std::nullopt;
}

std::vector<JournalEntry> SimulatedSMC::journal() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return {journal_.begin(), journal_.end()};
}

void SimulatedSMC::clearJournal() {
    std::lock_guard<std::mutex> guard(mutex_);
    journal_.clear();
}

void SimulatedSMC::setJournalCapacity(std::size_t capacity) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Shrinking drops the oldest entries right away; a capacity of 0 empties the journal and stops
    // recording.
    journalCapacity_ = capacity;
    while (journal_.size() > journalCapacity_) journal_.pop_front();
}

void SimulatedSMC::appendJournalLocked(JournalEntry entry) {
    // Without this test, a capacity of 0 would lead to pop_front on an empty deque, which is
    // undefined.
    if (journalCapacity_ == 0) return;
    if (journal_.size() >= journalCapacity_) journal_.pop_front();
    journal_.push_back(std::move(entry));
}

int SimulatedSMC::openCount() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return openCount_;
}

std::size_t SimulatedSMC::openHandleCount() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return openHandles_.size();
}

std::vector<FanStatus> SimulatedSMC::fans() const {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<FanStatus> result;
    for (int fan = 0; fan < kMaxFans; ++fan) {
        if (!fanPresentLocked(fan)) continue;
        FanStatus status;
        status.index = fan;
        status.manual = fanManualLocked(fan);
        status.minimum = numberLocked(fanKey(fan, kSuffixMinimum)).value_or(0.0);
        status.maximum = numberLocked(fanKey(fan, kSuffixMaximum)).value_or(0.0);
        status.actual = numberLocked(fanKey(fan, kSuffixActual)).value_or(0.0);
        // A fan without a readable target reports its actual speed instead, so actual has to be
        // filled in first.
        status.target = numberLocked(fanKey(fan, kSuffixTarget)).value_or(status.actual);
        result.push_back(status);
    }
    return result;
}

double SimulatedSMC::cpuTemperature() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return thermal_.temperature();
}

double SimulatedSMC::loadPercent() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return thermal_.loadPercent();
}

bool SimulatedSMC::temperaturePinned() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return pinned_;
}

// The sensor keys are not rewritten here; they keep their last temperature until the next advance
// or pin.
void SimulatedSMC::setLoad(double percent) {
    std::lock_guard<std::mutex> guard(mutex_);
    pinned_ = false;
    thermal_.setLoad(percent);
}

bool SimulatedSMC::pinTemperature(double celsius) {
    // encode refuses non-finite numbers, so accepting one would leave the sensor keys at their old
    // values.
    if (!std::isfinite(celsius)) return false;
    std::lock_guard<std::mutex> guard(mutex_);
    pinned_ = true;
    thermal_.setTemperature(celsius);
    writeSensorsLocked();
    for (int fan = 0; fan < kMaxFans; ++fan) refreshFanLocked(fan);
    return true;
}

// A span of 2.5 seconds runs as slices of 1, 1 and 0.5. A zero or negative span skips the loop but
// still refreshes fans and sensors.
void SimulatedSMC::advance(std::chrono::nanoseconds elapsed) {
    std::lock_guard<std::mutex> guard(mutex_);
    std::chrono::duration<double> remaining = elapsed;
    while (remaining.count() > 0.0) {
        const auto step = std::min(remaining, kLongestStep);
        // Automatic fans answer the temperature of the moment, then the CPU answers the fans.
        for (int fan = 0; fan < kMaxFans; ++fan) refreshFanLocked(fan);
        if (!pinned_) thermal_.advance(step, fanShareLocked());
        remaining -= step;
    }
    // The last slice changed the temperature after the fans were set, so automatic fans are
    // brought up to date once more.
    for (int fan = 0; fan < kMaxFans; ++fan) refreshFanLocked(fan);
    writeSensorsLocked();
}

SimulatedKey* SimulatedSMC::findLocked(std::uint32_t code) {
    auto it = keys_.find(code);
    return it == keys_.end() ? nullptr : &it->second;
}

const SimulatedKey* SimulatedSMC::findLocked(std::uint32_t code) const {
    auto it = keys_.find(code);
    return it == keys_.end() ? nullptr : &it->second;
}

std::optional<double> SimulatedSMC::numberLocked(std::string_view name) const {
    const SimulatedKey* key = findLocked(fourCharCode(name));
    if (key == nullptr) return std::nullopt;
    return simvalue::decode(key->type, key->bytes);
}

// Ignores the write attribute, which lets the model update keys that callers may not write. The
// key keeps its size; if it is missing or its type cannot take the value, nothing changes.
void SimulatedSMC::setNumberLocked(std::string_view name, double value) {
    SimulatedKey* key = findLocked(fourCharCode(name));
    if (key == nullptr) return;
    if (auto bytes = simvalue::encode(key->type, key->size(), value)) key->bytes = std::move(*bytes);
}

// "F2Tg" gives 2, while "FNum" gives nothing because its second character is not a digit. Only
// suffixes that affect a fan's state count.
std::optional<int> SimulatedSMC::fanOfKeyLocked(std::uint32_t code) const {
    const std::string name = fourCharName(code);
    if (name[0] != 'F' || name[1] < '0' || name[1] > '9') return std::nullopt;
    const std::string_view suffix(name.data() + 2, 2);
    if (suffix == kSuffixTarget || suffix == kSuffixModeLower || suffix == kSuffixModeUpper ||
        suffix == kSuffixMinimum || suffix == kSuffixMaximum || suffix == kSuffixActual) {
        return name[1] - '0';
    }
    return std::nullopt;
}

// If both spellings exist, the lower-case one decides and the other is ignored.
std::optional<std::string> SimulatedSMC::modeKeyLocked(int fan) const {
    for (auto suffix : {kSuffixModeLower, kSuffixModeUpper}) {
        std::string name = fanKey(fan, suffix);
        if (findLocked(fourCharCode(name)) != nullptr) return name;
    }
    return std::nullopt;
}

bool SimulatedSMC::fanPresentLocked(int fan) const {
    for (auto suffix : {kSuffixMinimum, kSuffixMaximum, kSuffixActual}) {
        if (findLocked(fourCharCode(fanKey(fan, suffix))) == nullptr) return false;
    }
    return true;
}

bool SimulatedSMC::fanManualLocked(int fan) const {
    const auto modeKey = modeKeyLocked(fan);
    if (!modeKey) return false;
    const SimulatedKey* key = findLocked(fourCharCode(*modeKey));
    // The key was just found under the same lock, so the pointer is not null. Only the first byte
    // counts, whatever the key's type.
    return key->bytes[0] != 0;
}

void SimulatedSMC::refreshFanLocked(int fan) {
    if (!fanPresentLocked(fan)) return;
    const double minimum = numberLocked(fanKey(fan, kSuffixMinimum)).value_or(0.0);
    const double maximum = numberLocked(fanKey(fan, kSuffixMaximum)).value_or(0.0);
    const std::string actualKey = fanKey(fan, kSuffixActual);
    const std::string targetKey = fanKey(fan, kSuffixTarget);
    // A target of 9000 on a fan with a maximum of 6000 gives an actual speed of 6000, while the
    // target key keeps 9000. The minimum is not enforced in manual mode. The inner max keeps the
    // upper bound from falling below 0, which std::clamp does not allow.
    if (fanManualLocked(fan)) {
        // A fan cannot spin faster than it is built for, nor backwards.
        if (auto target = numberLocked(targetKey))
            setNumberLocked(actualKey, std::clamp(*target, 0.0, std::max(maximum, 0.0)));
        return;
    }
    // With limits of 1200 and 6000, a share of 0.5 gives 3600. If the maximum is below the
    // minimum, the range counts as 0 and the fan stays at its minimum.
    const double own = minimum + thermal_.automaticFanShare() * std::max(maximum - minimum, 0.0);
    setNumberLocked(targetKey, own);
    setNumberLocked(actualKey, own);
}

// Averages how far each present fan is through its range: one at 3600 between 1200 and 6000 counts
// 0.5, and with a second at its minimum the result is 0.25.
double SimulatedSMC::fanShareLocked() const {
    double sum = 0.0;
    int count = 0;
    for (int fan = 0; fan < kMaxFans; ++fan) {
        if (!fanPresentLocked(fan)) continue;
        const double minimum = numberLocked(fanKey(fan, kSuffixMinimum)).value_or(0.0);
        const double maximum = numberLocked(fanKey(fan, kSuffixMaximum)).value_or(0.0);
        const double actual = numberLocked(fanKey(fan, kSuffixActual)).value_or(0.0);
        ++count;
        // A fan without a usable range adds nothing but still counts in the average; the test also
        // prevents a division by zero.
        if (maximum > minimum) sum += std::clamp((actual - minimum) / (maximum - minimum), 0.0, 1.0);
    }
    return count == 0 ? 0.0 : sum / count;
}

// Each sensor stores the temperature in its own type, so an "sp78" key holds it to the nearest
// 1/256 degree and may differ slightly from cpuTemperature().
void SimulatedSMC::writeSensorsLocked() {
    for (const auto& name : cpuSensorKeys_) setNumberLocked(name, thermal_.temperature());
}

}  // namespace tessary::smc
