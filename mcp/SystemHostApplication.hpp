#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "mcp/HostSocketClient.hpp"

namespace tessary::mcp {

/// The real desktop application: found among the running processes by bundle identifier and
/// started through tessary-open, the stand-in for "/usr/bin/open" (on Debian that name
/// belongs to an unrelated program, so it is never run).
class SystemHostApplication final : public HostApplication {
public:
    static constexpr const char* kLauncherName = "tessary-open";

    SystemHostApplication(std::filesystem::path launcher, std::optional<std::filesystem::path> appBundleURL,
                          std::string bundleIdentifier);

    /// tessary-open in the folder of the running program.
    static std::filesystem::path defaultLauncher();

    bool isRunning() override;
    void launch() override;

    /// "-g" and the bundle path when the bridge lies in an application bundle, otherwise "-g",
    /// "-b" and the bundle identifier.
    std::vector<std::string> launcherArguments() const;

private:
    std::filesystem::path launcher_;
    std::optional<std::filesystem::path> appBundleURL_;
    std::string bundleIdentifier_;
};

}  // namespace tessary::mcp
