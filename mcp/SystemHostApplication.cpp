#include "mcp/SystemHostApplication.hpp"

#include "platform/foundation/Bundle.hpp"
#include "platform/foundation/ProcessLaunch.hpp"
#include "platform/foundation/RunningApplications.hpp"

namespace tessary::mcp {

SystemHostApplication::SystemHostApplication(std::filesystem::path launcher,
                                             std::optional<std::filesystem::path> appBundleURL,
                                             std::string bundleIdentifier)
    : launcher_(std::move(launcher)),
      appBundleURL_(std::move(appBundleURL)),
      bundleIdentifier_(std::move(bundleIdentifier)) {}

std::filesystem::path SystemHostApplication::defaultLauncher() {
    auto self = foundation::currentExecutablePath();
    // Without our own location there is no launcher to trust; a bare name is never searched
    // for on PATH (startProcess does not search), so this simply fails to start.
    if (!self) return kLauncherName;
    return self->parent_path() / kLauncherName;
}

bool SystemHostApplication::isRunning() {
    return !foundation::runningApplications(bundleIdentifier_).empty();
}

void SystemHostApplication::launch() {
    // The exit status is not examined: whether the launch worked shows in the socket polling.
    foundation::runProcess(launcher_, launcherArguments());
}

std::vector<std::string> SystemHostApplication::launcherArguments() const {
    if (appBundleURL_) return {"-g", appBundleURL_->string()};
    return {"-g", "-b", bundleIdentifier_};
}

}  // namespace tessary::mcp
