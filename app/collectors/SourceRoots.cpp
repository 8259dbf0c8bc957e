/*
 * Overlays each environment value on its member default independently, so pointing procfs at a
 * fixture tree still leaves sysfs on the real machine.
 */
#include "app/collectors/SourceRoots.hpp"

#include <cstdlib>

namespace tessary::app {

SourceRoots SourceRoots::fromEnvironment() {
    SourceRoots roots;
    if (const char* procfs = std::getenv("TESSARY_PROCFS_ROOT"); procfs != nullptr && *procfs != '\0')
        roots.procfs = procfs;
    if (const char* sysfs = std::getenv("TESSARY_SYSFS_ROOT"); sysfs != nullptr && *sysfs != '\0')
        roots.sysfs = sysfs;
    return roots;
}

}  // namespace tessary::app
