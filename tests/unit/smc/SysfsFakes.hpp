#pragma once

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/smc/SysfsAttributes.hpp"

namespace tessary::smc::testing {

// A kernel that refuses every write with one errno.
class RefusingAttributes final : public SysfsAttributes {
public:
    explicit RefusingAttributes(int err) : err_(err) {}
    Status write(const std::filesystem::path& path, std::string_view) const override {
        return Error::fromErrno("cannot write " + path.string(), err_);
    }

private:
    int err_;
};

// The applesmc key cursor: a write of key_at_index selects a key, the key_at_index_* files then
// describe it. Counts the name reads, so a test can see the key list is walked once.
class KeyCursorAttributes final : public SysfsAttributes {
public:
    struct Key {
        std::string name, type;
        std::string data;
    };
    explicit KeyCursorAttributes(std::vector<Key> keys) : keys_(std::move(keys)) {}

    Result<std::vector<std::uint8_t>> readBytes(const std::filesystem::path& path,
                                                std::size_t limit) const override {
        const auto file = path.filename().string();
        if (!file.starts_with("key_")) return SysfsAttributes::readBytes(path, limit);
        std::string text;
        const Key& key = keys_.at(cursor_);
        if (file == "key_count") text = std::to_string(keys_.size()) + "\n";
        if (file == "key_at_index_name") {
            ++nameReads_;
            text = key.name + "\n";
        }
        if (file == "key_at_index_type") text = key.type;
        if (file == "key_at_index_data_length") text = std::to_string(key.data.size()) + "\n";
        if (file == "key_at_index_data") text = key.data;
        return std::vector<std::uint8_t>(
            text.begin(), text.begin() + static_cast<std::ptrdiff_t>(std::min(limit, text.size())));
    }
    Status write(const std::filesystem::path& path, std::string_view text) const override {
        if (path.filename() != "key_at_index") return SysfsAttributes::write(path, text);
        const auto index = std::stoul(std::string(text));
        if (index >= keys_.size()) return Error::fromErrno("key_at_index", EINVAL);
        cursor_ = index;
        // Let another thread run between selecting and reading, where a missing lock shows.
        std::this_thread::yield();
        return {};
    }
    std::optional<AttributeAccess> access(const std::filesystem::path& path) const override {
        if (path.filename().string().starts_with("key_")) return AttributeAccess::ReadOnly;
        return SysfsAttributes::access(path);
    }
    int nameReads() const { return nameReads_; }

private:
    std::vector<Key> keys_;
    // Deliberately unguarded, as the driver's one cursor is: the transport must serialise it.
    mutable std::size_t cursor_ = 0;
    mutable int nameReads_ = 0;
};

// The macsmc-hwmon driver's fan control (its fan_control module parameter on): a write of
// fanN_target inside [fanN_min, fanN_max] puts the fan under manual control and sets the
// target, 0 hands a manual fan back to the SMC (and does nothing to an automatic one), anything
// else is EINVAL. The target file keeps the last speed set, as the SMC's setpoint key does.
class MacSMCFanDriver final : public SysfsAttributes {
public:
    Status write(const std::filesystem::path& path, std::string_view text) const override {
        const std::string file = path.filename().string();
        if (!file.starts_with("fan") || !file.ends_with("_target")) return SysfsAttributes::write(path, text);
        const std::string fan = file.substr(0, file.find('_'));
        const auto minimum = readInteger(path.parent_path() / (fan + "_min"));
        const auto maximum = readInteger(path.parent_path() / (fan + "_max"));
        if (!minimum || !maximum) return Error::fromErrno("cannot read the fan's range", EIO);
        std::int64_t value = 0;
        try {
            value = std::stoll(std::string(text));
        } catch (...) {
            return Error::fromErrno("cannot write " + path.string(), EINVAL);
        }
        std::lock_guard<std::mutex> guard(mutex_);
        ++targetWrites_;
        if (value >= *minimum && value <= *maximum) {
            manual_[fan] = true;
            return SysfsAttributes::write(path, text);
        }
        if (value == 0) {
            manual_[fan] = false;
            return {};
        }
        return Error::fromErrno("cannot write " + path.string(), EINVAL);
    }
    /// Whether the driver holds fan N (1-based, as the driver counts) under manual control.
    bool manual(int fan) const {
        std::lock_guard<std::mutex> guard(mutex_);
        auto found = manual_.find("fan" + std::to_string(fan));
        return found != manual_.end() && found->second;
    }
    int targetWrites() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return targetWrites_;
    }

private:
    mutable std::mutex mutex_;  // guards manual_ and targetWrites_
    mutable std::map<std::string, bool> manual_;
    mutable int targetWrites_ = 0;
};

}  // namespace tessary::smc::testing
