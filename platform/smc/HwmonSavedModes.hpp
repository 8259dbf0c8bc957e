#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/base/Result.hpp"
#include "platform/smc/HwmonChips.hpp"
#include "platform/smc/SysfsAttributes.hpp"

namespace tessary::smc {

/// The pwmN_enable each PWM channel had before this program took it (wrote 1), kept in a file
/// so that it survives the program being killed: the next transport or calibration run reads it
/// and hands the channel back to the chip's own mode instead of guessing one. Keyed by the
/// chip's device path and channel, never the hwmonX number. Every change is written atomically
/// and synced before the caller goes on, so an entry is on disk before its channel is taken.
/// Safe to use from any thread; several instances over one file may be used in one process.
class HwmonSavedModes {
public:
    /// Gives the file, making its folder ready; called on every access, so a folder removed
    /// meanwhile is made again.
    using PathProvider = std::function<Result<std::filesystem::path>()>;
    /// The file's name in the helper's state folder.
    static constexpr const char* kFileName = "hwmon-saved-modes.json";

    /// `file` empty: kFileName in the helper's state folder (openHelperStateFolder()).
    explicit HwmonSavedModes(PathProvider file = {});

    /// The saved mode of a channel, nothing when none is saved; an error when the file cannot
    /// be read or holds something else.
    Result<std::optional<int>> saved(const HwmonFanChannel& channel) const;
    /// Saves `enable` for the channel unless a mode is saved already: that one is the chip's
    /// own, whatever the channel reads now.
    Status remember(const HwmonFanChannel& channel, int enable);
    /// Drops the channel's entry (the file goes when the last one does).
    Status forget(const HwmonFanChannel& channel);

private:
    PathProvider file_;
};

/// What handing one channel back did.
struct HwmonHandBack {
    bool automatic = false;  ///< the chip's own mode is back (or the channel was never taken)
    std::string message;     ///< why not, for the log; empty on success
};

/// Hands a channel back to the mode saved for it: writes the saved pwmN_enable and drops the
/// entry. A channel not at 1 (manual) with nothing saved was never taken and is left alone.
/// When the restore write fails, or the channel is at 1 with no saved mode, pwmN is set to 255
/// (full speed) and the failure reported: a fan is never left at a duty nobody controls.
HwmonHandBack handBackHwmonChannel(const HwmonFanChannel& channel, HwmonSavedModes& modes,
                                   const SysfsAttributes& attributes);

/// Takes a channel under manual control: saves its current pwmN_enable (durably) first, then
/// writes 1. Nothing is written when the mode cannot be saved.
Status takeHwmonChannel(const HwmonFanChannel& channel, HwmonSavedModes& modes,
                        const SysfsAttributes& attributes);

}  // namespace tessary::smc
