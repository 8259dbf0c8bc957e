#pragma once

// Exit statuses of process_launch_probe, the child ProcessLaunchTest starts.
namespace tessary::testing::launchprobe {

inline constexpr int kAsExpected = 0;
inline constexpr int kStreamNotNull = 10;        ///< fd 0, 1 or 2 is not /dev/null
inline constexpr int kDescriptorInherited = 11;  ///< a descriptor above 2 is open
inline constexpr int kSigpipeIgnored = 12;       ///< SIGPIPE is ignored, as the starter had it
inline constexpr int kSignalsBlocked = 13;       ///< the starter's blocked signals came along

inline constexpr const char kProgramName[] = "process_launch_probe";

}  // namespace tessary::testing::launchprobe
