#include "platform/foundation/UserDefaults.hpp"

#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

#include "platform/foundation/ApplicationSupport.hpp"

namespace tessary::foundation {

namespace {

// A defaults file is a handful of keys; anything far larger is not one of ours.
constexpr std::uintmax_t kMaximumFileSize = 4 * 1024 * 1024;
constexpr const char* kFileExtension = ".plist";

struct PlistDeleter {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

PlistPtr parsePlist(const std::string& bytes) {
    if (bytes.empty() || bytes.size() > kMaximumFileSize) return nullptr;
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
    return PlistPtr(root);
}

std::optional<UserDefaults::Value> scalar(plist_t node) {
    switch (plist_get_node_type(node)) {
        case PLIST_UINT: {
            std::uint64_t v = 0;
            plist_get_uint_val(node, &v);
            // Stored as 64 bits; negative integers come back in two's complement.
            return UserDefaults::Value(static_cast<std::int64_t>(v));
        }
        case PLIST_REAL: {
            double v = 0;
            plist_get_real_val(node, &v);
            return UserDefaults::Value(v);
        }
        case PLIST_BOOLEAN: {
            std::uint8_t v = 0;
            plist_get_bool_val(node, &v);
            return UserDefaults::Value(v != 0);
        }
        case PLIST_STRING: {
            char* v = nullptr;
            plist_get_string_val(node, &v);
            if (v == nullptr) return std::nullopt;
            std::string text(v);
            std::free(v);
            return UserDefaults::Value(std::move(text));
        }
        default:
            return std::nullopt;
    }
}

std::optional<std::string> readSmallFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes;
    char buffer[8192];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (bytes.size() > kMaximumFileSize) return std::nullopt;
    }
    return bytes;
}

std::int64_t leadingInteger(const std::string& text) {
    const char* p = text.c_str();
    while (*p == ' ' || *p == '\t' || *p == '\n') ++p;
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(p, &end, 10);
    if (end == p) return 0;
    return static_cast<std::int64_t>(v);  // strtoll saturates on overflow
}

}  // namespace

UserDefaults::UserDefaults(std::string domain) : domain_(std::move(domain)) {}

std::optional<std::filesystem::path> UserDefaults::path() const {
    if (domain_.empty() || domain_ == "." || domain_ == ".." || domain_.find('/') != std::string::npos ||
        domain_.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    auto folder = configDirectory();
    if (!folder) return std::nullopt;
    return *folder / (domain_ + kFileExtension);
}

UserDefaults::Values UserDefaults::currentValues() const {
    auto file = path();
    if (!file) return {};
    struct stat info {};
    if (::stat(file->c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
    FileSignature signature{
        static_cast<std::uintmax_t>(info.st_dev), static_cast<std::uintmax_t>(info.st_ino),
        static_cast<std::uintmax_t>(info.st_size),
        static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
    {
        std::lock_guard<std::mutex> guard(cacheMutex_);
        if (cachedPath_ == file && cachedSignature_ == signature) return cachedValues_;
    }
    Values values;
    if (auto bytes = readSmallFile(*file)) {
        PlistPtr root = parsePlist(*bytes);
        if (root && plist_get_node_type(root.get()) == PLIST_DICT) {
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(root.get(), &it);
            while (it != nullptr) {
                char* key = nullptr;
                plist_t item = nullptr;
                plist_dict_next_item(root.get(), it, &key, &item);
                if (key == nullptr) break;
                if (item != nullptr) {
                    if (auto v = scalar(item)) values.emplace(key, std::move(*v));
                }
                std::free(key);
            }
            std::free(it);
        }
    }
    std::lock_guard<std::mutex> guard(cacheMutex_);
    cachedPath_ = file;
    cachedSignature_ = signature;
    cachedValues_ = values;
    return values;
}

std::optional<UserDefaults::Value> UserDefaults::valueForKey(const std::string& key) const {
    Values values = currentValues();
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return it->second;
}

std::int64_t UserDefaults::integerForKey(const std::string& key) const {
    auto value = valueForKey(key);
    if (!value) return 0;
    if (auto* i = std::get_if<std::int64_t>(&*value)) return *i;
    if (auto* b = std::get_if<bool>(&*value)) return *b ? 1 : 0;
    if (auto* s = std::get_if<std::string>(&*value)) return leadingInteger(*s);
    double d = std::get<double>(*value);
    // Converting a real outside the int64 range is undefined; such a setting reads as 0.
    if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) return 0;
    return static_cast<std::int64_t>(d);
}

bool UserDefaults::setInteger(const std::string& key, std::int64_t value) const {
    auto file = path();
    if (!file) return false;
    PlistPtr root;
    if (auto bytes = readSmallFile(*file)) root = parsePlist(*bytes);
    if (!root || plist_get_node_type(root.get()) != PLIST_DICT) root = PlistPtr(plist_new_dict());
    plist_dict_set_item(root.get(), key.c_str(), plist_new_uint(static_cast<std::uint64_t>(value)));
    char* xml = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(root.get(), &xml, &length);
    if (xml == nullptr) return false;
    std::string text(xml, length);
    plist_to_xml_free(xml);

    std::error_code ec;
    std::filesystem::create_directories(file->parent_path(), ec);
    std::filesystem::path temporary = *file;
    temporary += ".tmp" + std::to_string(::getpid());
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        if (!out.flush()) {
            std::filesystem::remove(temporary, ec);
            return false;
        }
    }
    std::filesystem::rename(temporary, *file, ec);
    if (ec) {
        std::filesystem::remove(temporary, ec);
        return false;
    }
    return true;
}

}  // namespace tessary::foundation
