/*
 * Resolves per-user folders from the environment, with fixed locations under the home folder as
 * the fallback. Both folder lookups try their XDG variable first and go through homeDirectory only
 * after that, so a usable variable is enough even when no home is known. Results are neither
 * cached nor checked for existence.
 */
#include "platform/foundation/ApplicationSupport.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace tessary::foundation {

namespace {
std::optional<std::filesystem::path> absoluteEnv(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    std::filesystem::path p(value);
    // The XDG rules ignore relative paths.
    if (!p.is_absolute()) return std::nullopt;
    return p;
}
}  // namespace

std::optional<std::filesystem::path> homeDirectory() {
    if (auto home = absoluteEnv("HOME")) return home;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system states no limit; 16384 bytes are used then.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
        result->pw_dir != nullptr && result->pw_dir[0] == '/') {
        // pw_dir points into buffer, so the path must copy the text before buffer is destroyed on
        // return.
        return std::filesystem::path(result->pw_dir);
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> applicationSupportDirectory() {
    if (auto data = absoluteEnv("XDG_DATA_HOME")) return data;
    if (auto home = homeDirectory()) return *home / ".local" / "share";
    return std::nullopt;
}

std::optional<std::filesystem::path> configDirectory() {
    if (auto config = absoluteEnv("XDG_CONFIG_HOME")) return config;
    if (auto home = homeDirectory()) return *home / ".config";
    return std::nullopt;
}

}  // namespace tessary::foundation
