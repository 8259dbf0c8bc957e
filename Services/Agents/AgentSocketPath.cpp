#include "Services/Agents/AgentSocketPath.hpp"

#include "platform/foundation/ApplicationSupport.hpp"

namespace tessary {

std::filesystem::path AgentSocketPath::socketURL(const std::optional<std::string>& bundleIdentifier) {
    const bool velmo = bundleIdentifier.has_value() && bundleIdentifier->ends_with(kVelmoSuffix);
    std::filesystem::path base;
    if (auto support = foundation::applicationSupportDirectory()) {
        base = *support;
    } else {
        // With no home folder at all there is still no reason to depend on the working
        // directory: the root stands in for the home folder, as it does for system users.
        base = foundation::homeDirectory().value_or(std::filesystem::path("/")) / "Library" /
               "Application Support";
    }
    return base / kFolderName / (velmo ? kVelmoFileName : kFileName);
}

}  // namespace tessary
