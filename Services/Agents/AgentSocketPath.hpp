#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tessary {

/// Where the desktop application listens for AI agents.
struct AgentSocketPath {
    /// Socket file name of the standard edition.
    static constexpr const char* kFileName = "mcp.sock";
    /// Socket file name of the edition built for the velmo store.
    static constexpr const char* kVelmoFileName = "mcp-velmo.sock";
    /// Identifier suffix of the velmo edition (exact, case-sensitive).
    static constexpr const char* kVelmoSuffix = "-velmo";
    static constexpr const char* kFolderName = "Tessary";

    /// <Application Support>/Tessary/mcp.sock, or mcp-velmo.sock for an identifier ending in
    /// "-velmo". Without an Application Support folder the base is <home>/Library/Application
    /// Support. Nothing is created or tested on disk.
    static std::filesystem::path socketURL(const std::optional<std::string>& bundleIdentifier);
};

}  // namespace tessary
