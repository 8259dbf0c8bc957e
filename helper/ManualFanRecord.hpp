#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/base/Result.hpp"

namespace tessary {

/// One fan the helper put under manual control, and the SMC transport it reached it through.
struct RecordedFan {
    std::int64_t fan = 0;
    std::string transport;
    auto operator<=>(const RecordedFan&) const = default;
};

/// The fans the helper has taken out of automatic control, kept in a small file of its state
/// folder so that whatever ends the helper (a crash, SIGKILL, the service manager's watchdog)
/// the next helper, or `--hand-back` run after it, knows which fans to hand back and leaves
/// alone the fans another program drives.
///
/// A fan is added before the first write that puts it under manual control and removed once it
/// is handed back; the file is removed when no fan is left, so an absent file in an existing
/// folder means "nothing held". Every change replaces the file atomically and syncs it.
/// Entries of another transport (the helper was configured differently before) are kept as
/// they are: this helper cannot reach those fans.
///
/// Format: {"fans":[{"fan":0,"transport":"applesmc"}]}. Thread-safe.
class ManualFanRecord {
public:
    static constexpr const char* kFileName = "manual-fans.json";
    /// A larger file is not ours: it counts as unreadable.
    static constexpr std::size_t kMaxFileBytes = 64 * 1024;
    /// Fan indices a record may name: 0 up to, not including, this (the helper's fan loops).
    static constexpr std::int64_t kFanLimit = 10;

    /// `transport` is the name of the SMC transport this process drives (smcTransportName).
    ManualFanRecord(std::filesystem::path folder, std::string transport);

    const std::filesystem::path& file() const { return file_; }
    const std::string& transport() const { return transport_; }

    /// What the file says now: empty when the folder holds no record; an error when the folder
    /// is missing or the file cannot be read or is not a record.
    Result<std::vector<RecordedFan>> read() const;

    /// Reads the file into memory and gives this transport's fans. On an error memory is left
    /// empty, and the next change replaces the file with what this process knows.
    Result<std::set<std::int64_t>> load();

    /// Records `fan` under this transport; the file is written before this returns. Nothing is
    /// written when the fan is recorded already.
    Status add(std::int64_t fan);

    /// Forgets these fans of this transport; the file goes when no entry is left.
    Status remove(const std::vector<std::int64_t>& fans);

    /// This transport's fans as this process knows them.
    std::set<std::int64_t> fans() const;

    /// The record's text for `entries` and back; for tests and the fuzz target.
    static std::string encode(const std::set<RecordedFan>& entries);
    static Result<std::vector<RecordedFan>> decode(const std::string& text);

private:
    Status saveLocked();

    std::filesystem::path folder_;
    std::filesystem::path file_;
    std::string transport_;
    mutable std::mutex mutex_;  // guards entries_ and the file's contents
    std::set<RecordedFan> entries_;
};

}  // namespace tessary
