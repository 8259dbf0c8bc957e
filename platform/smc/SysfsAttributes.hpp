#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/Result.hpp"

namespace tessary::smc {

/// Whether a driver takes writes on an attribute. The driver says so through the file's mode
/// bits; a process running as root passes every permission check, so access(2) cannot tell.
enum class AttributeAccess { ReadOnly, Writable };

/// Reads and writes kernel driver attributes: small files under a sysfs tree, one value each.
/// The methods are virtual so tests can stand in for a kernel that refuses a value.
/// Safe to use from any thread; it holds no state.
class SysfsAttributes {
public:
    /// Largest attribute the kernel hands out (one page).
    static constexpr std::size_t kMaxAttributeSize = 4096;

    virtual ~SysfsAttributes() = default;

    /// The attribute's bytes (at most `limit`), as they are.
    virtual Result<std::vector<std::uint8_t>> readBytes(const std::filesystem::path& path,
                                                        std::size_t limit = kMaxAttributeSize) const;

    /// Writes `text` with a single write(2), the way a driver takes one value. Never creates a
    /// file; a short write counts as a failure.
    virtual Status write(const std::filesystem::path& path, std::string_view text) const;

    /// Nothing when the attribute is absent (or is a folder).
    virtual std::optional<AttributeAccess> access(const std::filesystem::path& path) const;

    /// The attribute's text without its trailing newline (inner and trailing blanks are kept,
    /// since SMC type names such as "ui8 " end in one).
    Result<std::string> readText(const std::filesystem::path& path) const;

    /// The text with surrounding whitespace removed.
    Result<std::string> readTrimmed(const std::filesystem::path& path) const;

    /// A decimal integer attribute; an error names the file when it holds anything else.
    Result<std::int64_t> readInteger(const std::filesystem::path& path) const;
};

}  // namespace tessary::smc
