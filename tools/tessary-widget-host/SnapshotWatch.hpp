#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <utility>

#include "platform/base/Result.hpp"
#include "platform/base/UniqueFd.hpp"

namespace tessary::widgethost {

/// Follows one file through inotify on its folder: the application writes a new snapshot
/// beside the old one and renames it into place, which a watch on the file itself would miss.
class SnapshotWatch {
public:
    /// Watches the folder of `file` (which need not exist yet, its folder must).
    static Result<SnapshotWatch> open(const std::filesystem::path& file);

    /// The descriptor to wait on; readable when something happened in the folder.
    int fd() const { return fd_.get(); }
    /// Reads the pending events without blocking; whether one of them touched the file.
    bool drain();

private:
    SnapshotWatch(UniqueFd fd, std::filesystem::path name) : fd_(std::move(fd)), name_(std::move(name)) {}

    UniqueFd fd_;
    std::filesystem::path name_;  ///< the file's name within its folder
};

/// When a changed snapshot is drawn: at once after a quiet spell, otherwise no sooner than
/// one gap after the previous drawing, so a burst of writes costs one drawing a gap.
class RedrawCoalescer {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    static constexpr std::chrono::seconds kGap{1};

    /// A change seen at `now`; the time its drawing is due.
    TimePoint changed(TimePoint now);
    /// A drawing done at `now`: nothing is pending any more.
    void drew(TimePoint now);
    /// The time a pending change is due, if one is.
    std::optional<TimePoint> due() const { return due_; }

private:
    std::optional<TimePoint> lastDrawing_;
    std::optional<TimePoint> due_;
};

}  // namespace tessary::widgethost
