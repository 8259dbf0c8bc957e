/*
 * Sets up one run of the widget extension and asks it for entries and view trees. Opening a
 * session picks the clock, stages a snapshot file if one was given, and only then loads the
 * library, because the data folder variable must be in place before extension code runs. A request
 * then yields an entry, which goes back in to get its view tree; both steps read the same clock.
 * Refreshing stages the file again between requests. Closing drops the extension first and the
 * private folder after it.
 */
#include "tools/tessary-widget-host/WidgetHostSession.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/base/Result.hpp"
#include "platform/base/UniqueFd.hpp"
#include "platform/foundation/ApplicationSupport.hpp"
#include "platform/foundation/FileContents.hpp"
#include "platform/foundation/ISO8601DateFormatter.hpp"
#include "tools/tessary-widget-host/TerminationCleanup.hpp"

namespace tessary::widgethost {

namespace {

// The snapshot file's name in the extension's Application Support folder: the boundary
// between the desktop application and the extension.
constexpr const char kDataHomeVariable[] = "XDG_DATA_HOME";
constexpr const char kExtensionVariable[] = "TESSARY_WIDGET_EXTENSION";
constexpr const char kExtensionFileName[] = "libTessaryWidgets.so";

// Loops because write() may take only part of the bytes: if 4096 of 10000 go out, the view shrinks
// to the remaining 5904 and the next turn continues there. A call interrupted by a signal is
// repeated, and empty input succeeds without a write.
bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The size limit applies here too, so an oversized file is refused before anything is staged. The
// error keeps its kind and only gains a prefix.
Result<std::string> readSnapshot(const std::filesystem::path& path) {
    auto bytes = foundation::readRegularFile(path, kMaxSnapshotBytes);
    if (!bytes) return Error{bytes.error().kind, "cannot read snapshot " + bytes.error().message};
    return bytes;
}

// Writes the snapshot copy beside its place and renames it there, so the extension never
// reads half a file.
Status stageCopy(const std::filesystem::path& folder, std::string_view bytes) {
    const std::filesystem::path copy = folder / kSnapshotFileName;
    // The partial file sits in the same folder because rename() is atomic only within one file
    // system. Its fixed name is reused by each staging, and O_TRUNC clears what an interrupted one
    // left behind.
    const std::filesystem::path partial = folder / (std::string(".") + kSnapshotFileName);
    UniqueFd fd(::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    // The steps run in order and stop at the first failure, so the old copy is replaced only after
    // a full write and a successful close. Releasing the descriptor into close() lets its result
    // be checked and keeps UniqueFd from closing it a second time.
    if (!fd || !writeAll(fd.get(), bytes) || ::close(fd.release()) != 0 ||
        ::rename(partial.c_str(), copy.c_str()) != 0)
        return Error::fromErrno("cannot write the snapshot copy in " + folder.string());
    return {};
}

}  // namespace

std::optional<foundation::Date> parseNow(const std::string& text) { return foundation::parseISO8601(text); }

std::string familyNames() {
    std::string out;
    for (widgetkit::WidgetFamily f : widgetkit::allWidgetFamilies()) {
        if (!out.empty()) out += ", ";
        out += widgetkit::name(f);
    }
    return out;
}

std::string kindNames(const widgetkit::WidgetBundle& bundle) {
    std::string out;
    for (const widgetkit::Widget* w : bundle.widgets()) {
        if (!out.empty()) out += ", ";
        out += w->kind();
    }
    return out;
}

std::filesystem::path WidgetHostSession::defaultExtensionPath() {
    // A variable that is set but empty counts as unset.
    if (const char* fromEnvironment = std::getenv(kExtensionVariable); fromEnvironment && *fromEnvironment) {
        return fromEnvironment;
    }
    // The link gives the program's real path, so the result does not depend on the working
    // directory. A program at /opt/x/bin/host looks for /opt/x/PlugIns/libTessaryWidgets.so first
    // and falls back on /opt/x/lib. If the link cannot be read, a lib folder relative to the
    // working directory is all that is left.
    std::error_code ec;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::filesystem::path("lib") / kExtensionFileName;
    // Installed, the host runs from the application bundle, whose extensions are in Contents/PlugIns.
    if (auto plugIn = self.parent_path().parent_path() / "PlugIns" / kExtensionFileName;
        std::filesystem::exists(plugIn, ec))
        return plugIn;
    return self.parent_path().parent_path() / "lib" / kExtensionFileName;
}

std::unique_ptr<WidgetHostSession> WidgetHostSession::open(const SessionOptions& options,
                                                           std::string& error) {
    // The constructor is private, so make_unique cannot be used. From here on, each early return
    // runs the destructor, which must therefore cope with a half-built session.
    std::unique_ptr<WidgetHostSession> session(new WidgetHostSession());
    session->preview_ = options.preview;
    // clock_ is a plain pointer that is set on both branches: to a fixed clock the session owns,
    // or to the shared system clock, which it does not.
    if (options.now) {
        session->ownedClock_ = std::make_unique<foundation::FixedWallClock>(*options.now);
        session->clock_ = session->ownedClock_.get();
    } else {
        session->clock_ = &foundation::SystemWallClock::instance();
    }

    if (options.snapshot) {
        auto bytes = readSnapshot(*options.snapshot);
        if (!bytes) {
            error = bytes.error().message;
            return nullptr;
        }
        // The extension reads its snapshot from its Application Support folder; give it a
        // private one holding this file, so its own loading is what runs.
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tessary-widget-host-XXXXXX").string();
        // mkdtemp() replaces the X characters inside the string itself, so pattern holds the real
        // folder name afterwards.
        if (::mkdtemp(pattern.data()) == nullptr) {
            error = std::string("cannot create a temporary folder: ") + std::strerror(errno);
            return nullptr;
        }
        // Stored as soon as the folder exists, so a failure in staging or loading still gets it
        // removed by the destructor.
        session->stagingFolder_ = pattern;
        session->snapshotFile_ = *options.snapshot;
        TerminationCleanup::add(session->stagingFolder_);
        if (Status staged = stageCopy(session->stagingFolder_, *bytes); !staged) {
            error = staged.error().message;
            return nullptr;
        }
        ::setenv(kDataHomeVariable, session->stagingFolder_.c_str(), 1);
    }

    std::filesystem::path library = options.extension.value_or(defaultExtensionPath());
    widgetkit::ExtensionLoadResult loaded = widgetkit::loadWidgetExtension(library);
    if (!loaded.extension) {
        error = loaded.error;
        return nullptr;
    }
    session->extension_ = std::move(loaded.extension);
    return session;
}

WidgetHostSession::~WidgetHostSession() {
    // The extension goes first: nothing of it may outlive its library.
    extension_.reset();
    if (!stagingFolder_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(stagingFolder_, ec);
        // Taken off the cleanup list only after the removal, so a termination in between still
        // finds the folder listed.
        TerminationCleanup::remove(stagingFolder_);
    }
}

std::optional<std::filesystem::path> WidgetHostSession::stagedSnapshot() const {
    if (stagingFolder_.empty()) return std::nullopt;
    return stagingFolder_ / kSnapshotFileName;
}

// Gives the original file and not the staged copy, since the original is the one that changes from
// outside. The Application Support folder is looked up anew at each call.
std::optional<std::filesystem::path> WidgetHostSession::snapshotSource() const {
    if (preview_) return std::nullopt;
    if (snapshotFile_) return snapshotFile_;
    auto folder = foundation::applicationSupportDirectory();
    if (!folder) return std::nullopt;
    return *folder / kSnapshotFileName;
}

Status WidgetHostSession::refreshSnapshot() {
    if (!snapshotFile_) return {};
    // The source is read in full before the copy is touched, so a missing or oversized file
    // returns an error and leaves the previous copy for the extension to read.
    auto bytes = readSnapshot(*snapshotFile_);
    if (!bytes) return bytes.error();
    return stageCopy(stagingFolder_, *bytes);
}

// Both completions write into the local reply by reference, so a provider has to call its
// completion before getSnapshot or getTimeline returns.
ProviderReply WidgetHostSession::request(const widgetkit::Widget& widget,
                                         widgetkit::WidgetFamily family) const {
    widgetkit::TimelineContext context;
    context.family = family;
    context.isPreview = preview_;
    context.clock = clock_;
    ProviderReply reply;
    if (preview_) {
        reply.fromTimeline = false;
        widget.provider().getSnapshot(
            context, [&reply](widgetkit::EntryPtr entry) { reply.entry = std::move(entry); });
    } else {
        widget.provider().getTimeline(context, [&reply](widgetkit::Timeline timeline) {
            // Only the first entry is kept; later ones are dropped. A timeline without entries
            // still passes on its policy, so the placeholder can be drawn with a proper reload
            // time.
            if (!timeline.entries.empty()) reply.entry = timeline.entries.front();
            reply.policy = timeline.policy;
        });
    }
    // A provider that completed with nothing still gets drawn: as its placeholder.
    if (!reply.entry) reply.entry = widget.provider().placeholder(context);
    return reply;
}

widgetkit::ViewNode WidgetHostSession::content(const widgetkit::Widget& widget,
                                               const widgetkit::TimelineEntry& entry,
                                               widgetkit::WidgetFamily family) const {
    widgetkit::EnvironmentValues environment;
    environment.family = family;
    // The time is read at each call, so with the system clock it can be slightly later than the
    // request; with --now both see the same instant.
    environment.now = clock_->now();
    return widget.content(entry, environment);
}

}  // namespace tessary::widgethost
