/*
 * Chooses the helper's state folder from the environment or a default, and on request creates it
 * as a private folder. An environment variable that is set but empty counts as unset.
 */
#include "platform/smc/HelperStateFolder.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "platform/foundation/AtomicFile.hpp"

namespace tessary::smc {

std::filesystem::path helperStateFolderPath() {
    if (const char* set = std::getenv(kHelperStateFolderVariable); set != nullptr && *set != '\0')
        return std::filesystem::path(set);
    if (const char* runtime = std::getenv(kRuntimeDirectoryVariable);
        runtime != nullptr && *runtime != '\0') {
        // systemd lists one folder per RuntimeDirectory= entry, separated by colons.
        std::string first(runtime);
        // "/run/a:/run/b" gives "/run/a", and text without a colon is kept whole. A leading colon
        // gives an empty first entry, which falls through to the default.
        first = first.substr(0, first.find(':'));
        if (!first.empty()) return std::filesystem::path(first);
    }
    return std::filesystem::path(kDefaultHelperStateFolder);
}

Result<std::filesystem::path> openHelperStateFolder() {
    auto folder = helperStateFolderPath();
    // The parents get ordinary permissions; the private mode is applied to the last folder alone.
    // Parents that already exist are no error.
    if (auto parent = folder.parent_path(); !parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec)
            return Error{ErrorKind::Failure, "cannot create " + parent.string() + ": " + ec.message(),
                         ec.value()};
    }
    if (auto ready = foundation::ensurePrivateFolder(folder); !ready) return std::move(ready).error();
    return folder;
}

}  // namespace tessary::smc
