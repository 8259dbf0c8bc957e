#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::foundation {

/// Keys of the information dictionary that the programs read.
inline constexpr const char* kBundleIdentifierKey = "CFBundleIdentifier";
inline constexpr const char* kBundleExecutableKey = "CFBundleExecutable";
inline constexpr const char* kBundleShortVersionKey = "CFBundleShortVersionString";
/// ELF section that carries the information property list of a program outside any bundle.
inline constexpr const char* kInfoPlistSection = "__info_plist";

/// A property list (XML or binary) turned into a JSON value: dictionaries become objects,
/// arrays arrays, strings, integers, reals and booleans themselves; dates and data become
/// text. Nothing when the bytes are not a property list.
std::optional<nlohmann::json> parsePropertyList(std::string_view bytes);

/// The same for a file; nothing when it cannot be read.
std::optional<nlohmann::json> readPropertyList(const std::filesystem::path& path);

/// The path of the running program (/proc/self/exe), or nothing.
std::optional<std::filesystem::path> currentExecutablePath();

/// The application bundle an executable lies in: X.app when the executable is directly in
/// X.app/Contents/MacOS/; otherwise nothing.
std::optional<std::filesystem::path> enclosingAppBundle(const std::filesystem::path& executable);

/// A program's bundle and its information dictionary, the stand-in for NSBundle.
class Bundle {
public:
    /// The bundle of the running program.
    static Bundle mainBundle();

    /// The bundle of the program at `executable`: inside X.app/Contents/MacOS/ its information
    /// comes from X.app/Contents/Info.plist; otherwise from the program's own "__info_plist"
    /// section, and there is no bundle location.
    static Bundle forExecutable(const std::filesystem::path& executable);

    /// An application bundle given by its folder (X.app), read from Contents/Info.plist.
    static Bundle atURL(const std::filesystem::path& bundleURL);

    /// The .app folder, when the program lies in one.
    const std::optional<std::filesystem::path>& bundleURL() const { return bundleURL_; }
    /// The information dictionary (always an object when present).
    const std::optional<nlohmann::json>& infoDictionary() const { return info_; }
    /// A text value of the information dictionary; nothing when absent or not text.
    std::optional<std::string> stringValue(std::string_view key) const;
    std::optional<std::string> bundleIdentifier() const { return stringValue(kBundleIdentifierKey); }
    /// Contents/MacOS/<CFBundleExecutable> of an application bundle, when the name is a plain
    /// file name (no folder parts, not "." or "..").
    std::optional<std::filesystem::path> executableURL() const;

private:
    std::optional<std::filesystem::path> bundleURL_;
    std::optional<nlohmann::json> info_;
};

}  // namespace tessary::foundation
