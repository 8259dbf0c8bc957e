#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/Result.hpp"
#include "platform/foundation/Date.hpp"
#include "platform/widgetkit/ExtensionLoader.hpp"
#include "platform/widgetkit/Timeline.hpp"
#include "platform/widgetkit/ViewNode.hpp"
#include "platform/widgetkit/Widget.hpp"

namespace tessary::widgethost {

/// The snapshot's file name in a widget data folder, as the application writes it.
inline constexpr char kSnapshotFileName[] = "widget_data.json";

/// The extension reads no snapshot larger than this (its own bound); neither does the host.
inline constexpr std::size_t kMaxSnapshotBytes = 1024 * 1024;

/// Options every command that asks the extension for entries shares.
struct SessionOptions {
    std::optional<std::filesystem::path> extension;  ///< --extension; else the default location
    std::optional<std::filesystem::path> snapshot;   ///< --snapshot FILE
    bool preview = false;                            ///< --preview
    std::optional<foundation::Date> now;             ///< --now
};

/// What one provider request gave: the entry to draw, when it was asked for, and for a
/// timeline the reload policy.
struct ProviderReply {
    widgetkit::EntryPtr entry;
    bool fromTimeline = true;
    std::optional<widgetkit::TimelineReloadPolicy> policy;
};

/// The host's side of one run: the loaded extension, the clock the provider and views
/// read, and, with --snapshot, a private folder that stands in for the extension's
/// Application Support folder. Not copyable; the folder is removed when it dies.
class WidgetHostSession {
public:
    /// Sets up the session, or explains in `error` why it cannot be.
    static std::unique_ptr<WidgetHostSession> open(const SessionOptions& options, std::string& error);
    ~WidgetHostSession();
    WidgetHostSession(const WidgetHostSession&) = delete;
    WidgetHostSession& operator=(const WidgetHostSession&) = delete;

    const widgetkit::WidgetBundle& bundle() const { return extension_->bundle(); }
    const foundation::WallClock& clock() const { return *clock_; }
    bool preview() const { return preview_; }
    /// With --snapshot, the private copy the extension reads; nothing otherwise.
    std::optional<std::filesystem::path> stagedSnapshot() const;
    /// The file the snapshot comes from: --snapshot's file, else the one the application
    /// writes in the Application Support folder; nothing in preview or without that folder.
    std::optional<std::filesystem::path> snapshotSource() const;
    /// With --snapshot, copies the file again into the private folder (whole, by rename), so
    /// the extension reads what is there now; does nothing otherwise.
    Status refreshSnapshot();

    /// Asks the widget's provider as the real host would: a snapshot in preview, a
    /// timeline otherwise; the reply holds its first entry.
    ProviderReply request(const widgetkit::Widget& widget, widgetkit::WidgetFamily family) const;

    /// The widget's view tree for an entry, with the family and the clock's current time.
    widgetkit::ViewNode content(const widgetkit::Widget& widget, const widgetkit::TimelineEntry& entry,
                                widgetkit::WidgetFamily family) const;

    /// The default extension library: $TESSARY_WIDGET_EXTENSION, else
    /// <folder of this program>/../PlugIns/libTessaryWidgets.so when there (the application
    /// bundle), else <folder of this program>/../lib/libTessaryWidgets.so (a build folder).
    static std::filesystem::path defaultExtensionPath();

private:
    WidgetHostSession() = default;

    std::unique_ptr<widgetkit::LoadedExtension> extension_;
    std::unique_ptr<foundation::WallClock> ownedClock_;
    const foundation::WallClock* clock_ = nullptr;
    bool preview_ = false;
    std::filesystem::path stagingFolder_;
    std::optional<std::filesystem::path> snapshotFile_;  ///< --snapshot
};

/// Parses an --now value: the ISO 8601 internet date-time form.
std::optional<foundation::Date> parseNow(const std::string& text);

/// Every family name the framework knows, comma-separated, for error messages.
std::string familyNames();
/// Every widget kind of the bundle, comma-separated.
std::string kindNames(const widgetkit::WidgetBundle& bundle);

}  // namespace tessary::widgethost
