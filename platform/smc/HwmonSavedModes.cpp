/*
 * Records the enable value a fan channel had before it was put under manual control, and uses that
 * record to take channels and to hand them back. Nothing is cached: an access asks the provider
 * for the path, then loads the whole file under one process-wide mutex, and a change writes the
 * whole set back. Taking a channel saves first and switches second, while handing back restores
 * first and forgets second, so an interruption between the two steps leaves the entry in place.
 * Failures travel as returned errors, or as a message from a hand-back.
 */
#include "platform/smc/HwmonSavedModes.hpp"

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <utility>

#include "platform/foundation/AtomicFile.hpp"
#include "platform/smc/HelperStateFolder.hpp"

namespace tessary::smc {
namespace {

namespace fs = std::filesystem;
using SavedEntries = std::map<std::pair<std::string, int>, int>;

constexpr int kSavedModeManual = 1;
constexpr const char* kFullDutyText = "255";
constexpr int kSavedModesVersion = 1;

// One process may hold several instances over one file (a transport and a calibration run):
// their read-modify-write cycles must not interleave.
std::mutex& fileMutex() {
    // One lock serves every path, so instances over different files also wait for each other. It
    // is not recursive: code holding it must not call saved(), remember() or forget().
    static std::mutex mutex;
    return mutex;
}

// Callers hold fileMutex() from this load until any store that follows it.
Result<SavedEntries> loadSavedModes(const fs::path& file) {
    std::ifstream in(file);
    if (!in) {
        std::error_code error;
        // No file is the normal state before the first save and after the last entry is dropped,
        // so it yields an empty map.
        if (!fs::exists(file, error)) return SavedEntries{};
        return Error{ErrorKind::Failure, "cannot read " + file.string(), 0};
    }
    std::stringstream text;
    text << in.rdbuf();
    // Bad syntax, a missing field and a wrong type all throw json::exception, so one malformed
    // entry rejects the whole file instead of returning part of it.
    try {
        const auto json = nlohmann::json::parse(text.str());
        SavedEntries entries;
        for (const auto& entry : json.at("channels")) {
            entries[{entry.at("device").get<std::string>(), entry.at("channel").get<int>()}] =
                entry.at("enable").get<int>();
        }
        return entries;
    } catch (const nlohmann::json::exception& error) {
        return Error{ErrorKind::InvalidArgument,
                     file.string() + " is not a saved-modes file: " + error.what(), 0};
    }
}

Status storeSavedModes(const fs::path& file, const SavedEntries& entries) {
    if (entries.empty()) return foundation::removeFileDurably(file);
    nlohmann::json channels = nlohmann::json::array();
    for (const auto& [key, enable] : entries)
        channels.push_back({{"device", key.first}, {"channel", key.second}, {"enable", enable}});
    const nlohmann::json json{{"version", kSavedModesVersion}, {"channels", channels}};
    return foundation::writeFileAtomically(file, json.dump(2) + "\n");
}

}  // namespace

HwmonSavedModes::HwmonSavedModes(PathProvider file) : file_(std::move(file)) {
    // The fallback is a function, so trouble with the folder comes back from the call that needs
    // the file and not from the constructor.
    if (!file_) {
        file_ = []() -> Result<fs::path> {
            auto folder = openHelperStateFolder();
            if (!folder) return std::move(folder).error();
            return *folder / kFileName;
        };
    }
}

Result<std::optional<int>> HwmonSavedModes::saved(const HwmonFanChannel& channel) const {
    auto file = file_();
    if (!file) return std::move(file).error();
    std::lock_guard<std::mutex> guard(fileMutex());
    auto entries = loadSavedModes(*file);
    if (!entries) return std::move(entries).error();
    auto found = entries->find({channel.chip.device, channel.channel});
    // Success holding an empty optional: callers test the Result first, then the optional inside
    // it.
    if (found == entries->end()) return std::optional<int>{};
    return std::optional<int>{found->second};
}

Status HwmonSavedModes::remember(const HwmonFanChannel& channel, int enable) {
    auto file = file_();
    if (!file) return std::move(file).error();
    std::lock_guard<std::mutex> guard(fileMutex());
    auto entries = loadSavedModes(*file);
    if (!entries) return std::move(entries).error();
    // emplace leaves an existing entry alone: with 5 saved, remembering 2 keeps 5, skips the write
    // and still succeeds.
    if (!entries->emplace(std::make_pair(channel.chip.device, channel.channel), enable).second) return {};
    return storeSavedModes(*file, *entries);
}

Status HwmonSavedModes::forget(const HwmonFanChannel& channel) {
    auto file = file_();
    if (!file) return std::move(file).error();
    std::lock_guard<std::mutex> guard(fileMutex());
    auto entries = loadSavedModes(*file);
    if (!entries) return std::move(entries).error();
    if (entries->erase({channel.chip.device, channel.channel}) == 0) return {};
    return storeSavedModes(*file, *entries);
}

HwmonHandBack handBackHwmonChannel(const HwmonFanChannel& channel, HwmonSavedModes& modes,
                                   const SysfsAttributes& attributes) {
    auto saved = modes.saved(channel);
    auto enable = attributes.readInteger(channel.enable());
    HwmonHandBack result;
    auto fullSpeed = [&](std::string why) {
        auto written = attributes.write(channel.pwm(), kFullDutyText);
        result.message =
            std::move(why) + (written ? "; set to full speed"
                                      : "; and setting full speed failed too: " + written.error().message);
        return result;
    };
    // A saved mode wins whatever the channel reads now, even if that read failed.
    if (saved && *saved) {
        auto restored = attributes.write(channel.enable(), std::to_string(**saved));
        // The entry is kept when the restore fails, so a later hand-back can try the same mode
        // again.
        if (!restored)
            return fullSpeed("cannot restore " + channel.describe() + " to mode " + std::to_string(**saved) +
                             ": " + restored.error().message);
        result.automatic = true;
        // The chip has its mode back; an entry left behind is harmless (it is the same mode).
        (void)modes.forget(channel);
        return result;
    }
    // Tested before the read errors below: a channel reading 2 needs no hand-back even when the
    // saved-modes file is unreadable.
    if (enable && *enable != kSavedModeManual) {
        result.automatic = true;  // never taken, or handed back already
        return result;
    }
    if (!saved)
        return fullSpeed("cannot read the saved mode of " + channel.describe() + ": " +
                         saved.error().message);
    if (!enable)
        return fullSpeed("cannot read the mode of " + channel.describe() + ": " + enable.error().message);
    return fullSpeed(channel.describe() + " is under manual control with no saved automatic mode");
}

Status takeHwmonChannel(const HwmonFanChannel& channel, HwmonSavedModes& modes,
                        const SysfsAttributes& attributes) {
    auto enable = attributes.readInteger(channel.enable());
    if (!enable) return std::move(enable).error();
    if (*enable != kSavedModeManual) {
        // On disk before the chip leaves its own mode: a kill after the write below must not
        // lose what to restore.
        if (auto saved = modes.remember(channel, static_cast<int>(*enable)); !saved) return saved;
    } else {
        // Already manual: only a saved mode says what to hand it back to; without one, taking
        // it would promise a hand-back that cannot be made.
        auto saved = modes.saved(channel);
        if (!saved) return std::move(saved).error();
        if (!*saved)
            return Error{ErrorKind::Failure,
                         channel.describe() + " is already under manual control with no saved automatic mode",
                         0};
        // Already at 1 with an entry, for example after a killed run: the earlier saved mode stays
        // and nothing needs writing.
        return {};
    }
    // If this write fails the new entry remains, and a later hand-back writes that mode and drops
    // it.
    return attributes.write(channel.enable(), std::to_string(kSavedModeManual));
}

}  // namespace tessary::smc
