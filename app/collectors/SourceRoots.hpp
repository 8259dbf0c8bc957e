#pragma once

// Where the collectors find the kernel's files. Tests point both roots at fixture trees.

#include <string>

namespace tessary::app {

struct SourceRoots {
    std::string procfs = "/proc";  ///< TESSARY_PROCFS_ROOT
    std::string sysfs = "/sys";    ///< TESSARY_SYSFS_ROOT

    /// The roots the environment names, each defaulting to the real one when unset or empty.
    static SourceRoots fromEnvironment();

    std::string proc(const std::string& relative) const { return procfs + "/" + relative; }
    std::string sys(const std::string& relative) const { return sysfs + "/" + relative; }
};

}  // namespace tessary::app
