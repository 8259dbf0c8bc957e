#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/base/Version.hpp"
#include "platform/foundation/Bundle.hpp"

namespace tessary::mcp {

/// Environment variables the bridge reads, once, at start-up.
inline constexpr const char* kBundleIdEnv = "TESSARY_BUNDLE_ID";
inline constexpr const char* kSocketPathEnv = "TESSARY_SOCKET_PATH";
inline constexpr const char* kDefaultBundleIdentifier = kAppBundleIdentifier;
inline constexpr const char* kDevVersion = "dev";

/// The values fixed for the life of the process, computed in this order.
struct StartupValues {
    std::optional<std::filesystem::path> appBundleURL;
    std::string bundleIdentifier;
    std::string socketPath;
    std::string version;
    std::string notReachableMessage;

    /// From the tool's own bundle and the environment.
    static StartupValues compute(const foundation::Bundle& own);

    /// "started (<identifier>, socket <path>)"
    std::string startedMessage() const;
};

}  // namespace tessary::mcp
