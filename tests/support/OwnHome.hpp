#pragma once

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessary::testing {

/// Variables for a child process: a value sets one, nullopt removes it.
using EnvironmentChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

/// The environment of a Tessary program run with a home of its own in `home`: HOME and the XDG
/// folders inside it, and none of the settings that would lead it to another instance's
/// socket, bundle or simulated SMC, nor a service manager's NOTIFY_SOCKET. `extra` is applied after, so it
/// may set any of them.
inline EnvironmentChanges ownHomeEnvironment(const std::filesystem::path& home,
                                             EnvironmentChanges extra = {}) {
    EnvironmentChanges env{{"HOME", home.string()},
                           {"XDG_STATE_HOME", (home / "state").string()},
                           {"XDG_DATA_HOME", (home / "share").string()},
                           {"XDG_CONFIG_HOME", (home / "config").string()},
                           {"TESSARY_SOCKET_PATH", std::nullopt},
                           {"TESSARY_BUNDLE_ID", std::nullopt},
                           {"TESSARY_SMC_SIM_SOCKET", std::nullopt},
                           {"NOTIFY_SOCKET", std::nullopt}};
    for (auto& change : extra) {
        auto same =
            std::find_if(env.begin(), env.end(), [&](const auto& e) { return e.first == change.first; });
        if (same != env.end())
            same->second = std::move(change.second);
        else
            env.push_back(std::move(change));
    }
    return env;
}

}  // namespace tessary::testing
