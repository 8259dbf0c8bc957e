#pragma once

#include <filesystem>

#include "platform/base/Result.hpp"

namespace tessary::smc {

/// Where the fan-control helper keeps what must outlive it (the fans it took, a transport's
/// saved automatic modes): TESSARY_HELPER_STATE_DIR when set, else the first folder of systemd's
/// $RUNTIME_DIRECTORY, else /run/tessary/helper. Not /run/tessary itself: that folder holds the
/// helper's socket, which the application's users must be able to reach.
inline constexpr const char* kHelperStateFolderVariable = "TESSARY_HELPER_STATE_DIR";
inline constexpr const char* kRuntimeDirectoryVariable = "RUNTIME_DIRECTORY";
inline constexpr const char* kDefaultHelperStateFolder = "/run/tessary/helper";

/// The state folder this process's environment names (not created, not checked).
std::filesystem::path helperStateFolderPath();

/// The state folder, made ready: created when absent (the parent too), owned by this user with
/// mode 0700, never followed through a symbolic link; anything else is refused.
Result<std::filesystem::path> openHelperStateFolder();

}  // namespace tessary::smc
