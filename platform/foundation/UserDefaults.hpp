#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/base/Result.hpp"

namespace tessary::foundation {

/// The user defaults of one domain, kept as a property list (XML or binary) at
/// $XDG_CONFIG_HOME/<domain>.plist (~/.config/<domain>.plist when XDG_CONFIG_HOME is not
/// an absolute path), the way ~/Library/Preferences holds one file per domain. The root of
/// the file is a dictionary; its top-level keys are the defaults' keys.
///
/// Reads follow the file: every read checks the file's identity and modification time and
/// parses it again when it changed, so a value written by another process is seen at the
/// next read. Through valueForKey and integerForKey a missing, unreadable or malformed file
/// reads as empty, and so does one larger than 4 MiB or nested deeper than 256 levels (it is
/// refused before it is parsed); load() tells a missing file from one that cannot be read.
class UserDefaults {
public:
    /// A top-level value of the defaults file: integer, real, boolean or text.
    using Value = std::variant<std::int64_t, double, bool, std::string>;
    using Values = std::map<std::string, Value, std::less<>>;

    explicit UserDefaults(std::string domain);

    const std::string& domain() const { return domain_; }

    /// The file of this domain; nothing when there is no configuration folder or the
    /// domain is not a plain file name (empty, ".", "..", or containing "/").
    std::optional<std::filesystem::path> path() const;

    /// The stored value of `key`, or nothing.
    std::optional<Value> valueForKey(const std::string& key) const;

    /// The integer of `key`, as the platform reads one: an integer as stored; a real
    /// truncated toward zero (0 when not finite or out of range); a boolean as 0 or 1; a
    /// text by its leading decimal integer ("12px" is 12, "x" is 0); 0 when absent.
    std::int64_t integerForKey(const std::string& key) const;

    /// Every top-level value of the file, read now: empty when there is no file. An error naming
    /// the file and the reason when a file is there but cannot be taken as a defaults file (not a
    /// regular file, unreadable, empty, over 4 MiB, nested too deeply, not a property list, or a
    /// root that is not a dictionary), so a caller can keep what it had rather than fall back to
    /// every default. Values of other kinds (arrays, dictionaries, data, dates) are left out.
    Result<Values> load() const;

    /// Stores `value` under `key`, or removes the key when `value` is nothing, keeping every other
    /// key (arrays and dictionaries included), and replaces the file atomically
    /// (foundation/AtomicFile, mode 0600). A file that is there but cannot be read is refused with
    /// load()'s reason and left as it is: rewriting it would lose every other setting. Writes
    /// through one object are serialised, so none of them loses another's key. Programs that only
    /// read their defaults never call this.
    Status setValue(const std::string& key, const std::optional<Value>& value) const;

    /// setValue with one kind of value, stored as the platform stores it (<integer>, <real>,
    /// <true/>/<false/>, <string>); remove() takes the key out. The same checks, lock and atomic
    /// replacement as setValue; the status says why a write did not happen.
    Status setInteger(const std::string& key, std::int64_t value) const;
    Status setDouble(const std::string& key, double value) const;
    Status setBool(const std::string& key, bool value) const;
    Status setString(const std::string& key, std::string_view value) const;
    Status remove(const std::string& key) const;

private:
    struct FileSignature {
        std::uintmax_t device = 0, inode = 0, size = 0;
        std::int64_t modifiedNanoseconds = 0;
        bool operator==(const FileSignature&) const = default;
    };
    Values currentValues() const;

    std::string domain_;
    mutable std::mutex writeMutex_;  // guards the read-modify-write of the file in setValue
    mutable std::mutex cacheMutex_;  // guards cachedPath_, cachedSignature_ and cachedValues_
    mutable std::optional<std::filesystem::path> cachedPath_;
    mutable std::optional<FileSignature> cachedSignature_;
    mutable Values cachedValues_;
};

}  // namespace tessary::foundation
