#include "tools/tessary-widget-host/SnapshotWatch.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tessary::widgethost {

namespace {
// A new file renamed into place, one written in place, or the file going away.
constexpr std::uint32_t kSnapshotEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE;
}  // namespace

Result<SnapshotWatch> SnapshotWatch::open(const std::filesystem::path& file) {
    UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd) return Error::fromErrno("cannot start watching " + file.string());
    std::filesystem::path folder = file.parent_path().empty() ? "." : file.parent_path();
    if (::inotify_add_watch(fd.get(), folder.c_str(), kSnapshotEvents | IN_ONLYDIR) < 0)
        return Error::fromErrno("cannot watch folder " + folder.string());
    return SnapshotWatch(std::move(fd), file.filename());
}

bool SnapshotWatch::drain() {
    bool touched = false;
    alignas(struct inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
            // The name may be padded with NULs; strncmp stops at the first.
            if (event->len > 0 && std::strncmp(event->name, name_.c_str(), event->len) == 0) touched = true;
            // The folder itself gone or its watch dropped: the file cannot be followed; say
            // it changed so the host draws what is there now.
            if ((event->mask & (IN_IGNORED | IN_Q_OVERFLOW)) != 0) touched = true;
            at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
        }
    }
    return touched;
}

RedrawCoalescer::TimePoint RedrawCoalescer::changed(TimePoint now) {
    if (due_) return *due_;
    TimePoint at = now;
    if (lastDrawing_) at = std::max(now, *lastDrawing_ + kGap);
    due_ = at;
    return at;
}

void RedrawCoalescer::drew(TimePoint now) {
    lastDrawing_ = now;
    due_.reset();
}

}  // namespace tessary::widgethost
