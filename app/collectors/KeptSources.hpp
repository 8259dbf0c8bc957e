#pragma once

// What a collector reads every sample, kept between samples. The layout (which folders hold
// which files) is discovered once and checked again every kRescanEvery, or at the next sample
// after a kept file stops answering (a chip or device went away): a changing file is read with
// pread through a descriptor kept open into one reused buffer; a fixed attribute (a label, a
// limit, a model name) and a folder's listing are read once per layout. When a folder's names
// change, what lies beneath it is found anew.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/base/Time.hpp"
#include "platform/base/UniqueFd.hpp"

namespace tessary::app {

class KeptSources {
public:
    static constexpr std::chrono::seconds kRescanEvery{10};

    /// `clock` must outlive this.
    explicit KeptSources(const Clock& clock);

    /// Called at the start of each sample: lists every folder again when due (or after a kept
    /// file failed), forgetting the descriptors and fixed attributes beneath a folder whose
    /// names changed.
    void beginSample();

    /// A changing file's whole text (at most 1 MiB), valid until the next read; empty when it
    /// cannot be read or is not a regular file. A file missing now is looked for again at the
    /// next rescan (hardware that lacks it, such as cpufreq in a VM, costs no lookup a sample).
    std::optional<std::string_view> read(const std::string& path);
    /// The first line of a changing file, without surrounding blanks, as a number.
    std::optional<std::int64_t> readInteger(const std::string& path);
    std::optional<double> readNumber(const std::string& path);

    /// The first line of a file that does not change while the layout stands, read once per
    /// layout (its absence too).
    const std::optional<std::string>& fixedLine(const std::string& path);
    /// A folder's names as listFolder gives them, listed once per layout.
    const std::vector<std::string>& list(const std::string& path);

    /// Layouts discovered so far: 1 after the first sample, one more for each rescan that
    /// found a folder changed.
    std::uint64_t layouts() const { return layouts_; }

private:
    const Clock& clock_;
    std::optional<Clock::TimePoint> discoveredAt_;
    bool stale_ = false;
    std::uint64_t layouts_ = 0;
    std::unordered_map<std::string, UniqueFd> kept_;
    std::unordered_set<std::string> absent_;  // not there at the last try since the last rescan
    std::unordered_map<std::string, std::optional<std::string>> fixed_;
    std::unordered_map<std::string, std::vector<std::string>> listings_;
    std::string buffer_;
};

/// The first line of `text` without its newline and surrounding blanks.
std::string_view firstLine(std::string_view text);

}  // namespace tessary::app
