#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::foundation {

/// The parts of an XDG desktop entry (".desktop" file) needed to start its program.
struct DesktopEntry {
    /// The command line of the "Exec" key, split into words, escapes resolved, field codes
    /// (%f, %U, ...) removed since nothing is opened with the application.
    std::vector<std::string> command;

    /// Reads the [Desktop Entry] group of a desktop file's text. Nothing when the group has
    /// no usable Exec key, or the entry is Hidden.
    static std::optional<DesktopEntry> parse(std::string_view text);

    /// ID.desktop in the "applications" folder of $XDG_DATA_HOME, then of each folder of
    /// $XDG_DATA_DIRS (default /usr/local/share:/usr/share); nothing when the identifier is not a
    /// plain desktop-file identifier or no entry is found.
    static std::optional<std::filesystem::path> find(std::string_view identifier);
};

/// Splits an Exec value as the desktop-entry rules say; nothing when the quoting is broken.
std::optional<std::vector<std::string>> splitExecValue(std::string_view value);

}  // namespace tessary::foundation
