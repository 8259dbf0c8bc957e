#pragma once

#include <filesystem>
#include <optional>

namespace tessary::foundation {

/// The user's home folder: $HOME, else the password database entry; nothing if neither.
std::optional<std::filesystem::path> homeDirectory();

/// The user's Application Support folder: $XDG_DATA_HOME when it is an absolute path,
/// else ~/.local/share; nothing when no home folder can be found. Not created.
std::optional<std::filesystem::path> applicationSupportDirectory();

/// The user's configuration folder: $XDG_CONFIG_HOME when absolute, else ~/.config.
std::optional<std::filesystem::path> configDirectory();

}  // namespace tessary::foundation
