#include "mcp/StartupValues.hpp"

#include <cstdlib>

#include "Services/Agents/AgentSocketPath.hpp"
#include "mcp/HostSocketClient.hpp"

namespace tessary::mcp {

namespace {
std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}
}  // namespace

StartupValues StartupValues::compute(const foundation::Bundle& own) {
    StartupValues values;
    // Only an application bundle counts; a program beside others in a plain folder has none.
    if (own.bundleURL() && own.bundleURL()->extension() == ".app") values.appBundleURL = own.bundleURL();
    // Set means set, even when empty: that is how a test points the bridge at nothing.
    if (auto fromEnv = environment(kBundleIdEnv))
        values.bundleIdentifier = *fromEnv;
    else
        values.bundleIdentifier = own.bundleIdentifier().value_or(kDefaultBundleIdentifier);
    if (auto fromEnv = environment(kSocketPathEnv))
        values.socketPath = *fromEnv;
    else
        values.socketPath = AgentSocketPath::socketURL(values.bundleIdentifier).string();
    values.version = own.stringValue(foundation::kBundleShortVersionKey).value_or(kDevVersion);
    values.notReachableMessage = std::string(hostmessages::kNotReachable);
    return values;
}

std::string StartupValues::startedMessage() const {
    return "started (" + bundleIdentifier + ", socket " + socketPath + ")";
}

}  // namespace tessary::mcp
