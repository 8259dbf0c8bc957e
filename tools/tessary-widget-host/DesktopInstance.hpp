#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/base/Result.hpp"
#include "platform/base/UniqueFd.hpp"

namespace tessary::widgethost {

/// The file name of the session start entry, in ~/.config/autostart.
inline constexpr char kAutostartFileName[] = "com.orvane.Tessary.Widgets.desktop";

/// Writes (on) or removes (off) the session start entry that runs this program's desktop
/// command; the entry's path.
Result<std::filesystem::path> setAutostart(bool on);
/// The session start entry's text for a program at `program`.
std::string autostartEntry(const std::filesystem::path& program);

/// One desktop host a display and user: the first claims a socket named after both; a later
/// one finds it taken, asks the first to show its widgets and goes. The name is abstract, so
/// either end counts only when the kernel says it is this user's: a name another user holds is
/// an error, and another user's connection asks nothing.
class DesktopInstance {
public:
    /// Claims the display, or, when another host holds it, asks that one to show itself.
    static Result<std::unique_ptr<DesktopInstance>> claim(const std::string& display);
    ~DesktopInstance();
    DesktopInstance(const DesktopInstance&) = delete;
    DesktopInstance& operator=(const DesktopInstance&) = delete;

    /// Whether this process is the display's host (false: the other one was asked).
    bool first() const { return static_cast<bool>(listener_); }
    /// Calls `show` on the main loop whenever a later instance asks.
    void onShowRequest(std::function<void()> show);

private:
    DesktopInstance() = default;
    static int onConnection(int fd, unsigned condition, void* data);

    UniqueFd listener_;
    std::function<void()> show_;
    unsigned source_ = 0;
};

}  // namespace tessary::widgethost
