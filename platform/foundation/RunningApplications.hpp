#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tessary::foundation {

/// The stand-in for NSRunningApplication's query by bundle identifier: the processes of the
/// current user whose main program is the executable of an application bundle
/// (X.app/Contents/MacOS/<CFBundleExecutable>) whose Info.plist carries `bundleIdentifier`.
///
/// The program is taken from the process's executable and, for scripts started through an
/// interpreter, from the first two command-line words that are absolute paths. Other programs
/// inside the bundle (this bridge among them) do not count as the application, and neither
/// does the calling process. `procRoot` is /proc except in tests.
std::vector<pid_t> runningApplications(const std::string& bundleIdentifier,
                                       const std::filesystem::path& procRoot = "/proc");

}  // namespace tessary::foundation
