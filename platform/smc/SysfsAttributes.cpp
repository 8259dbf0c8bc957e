#include "platform/smc/SysfsAttributes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "platform/base/UniqueFd.hpp"

namespace tessary::smc {
namespace {

constexpr std::string_view kWhitespace = " \t\r\n";

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(kWhitespace);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(kWhitespace);
    return text.substr(first, last - first + 1);
}

}  // namespace

Result<std::vector<std::uint8_t>> SysfsAttributes::readBytes(const std::filesystem::path& path,
                                                             std::size_t limit) const {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return Error::fromErrno("cannot open " + path.string());
    std::vector<std::uint8_t> bytes(limit);
    std::size_t filled = 0;
    while (filled < limit) {
        const ssize_t got = ::read(fd.get(), bytes.data() + filled, limit - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            return Error::fromErrno("cannot read " + path.string());
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    bytes.resize(filled);
    return bytes;
}

Status SysfsAttributes::write(const std::filesystem::path& path, std::string_view text) const {
    // O_TRUNC as a shell's ">" does: sysfs ignores it, a plain file (a test tree) needs it.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (!fd) return Error::fromErrno("cannot open " + path.string() + " for writing");
    ssize_t written = -1;
    do {
        written = ::write(fd.get(), text.data(), text.size());
    } while (written < 0 && errno == EINTR);
    if (written < 0) return Error::fromErrno("cannot write " + path.string());
    if (static_cast<std::size_t>(written) != text.size())
        return Error{ErrorKind::Failure, "short write to " + path.string(), 0};
    return {};
}

std::optional<AttributeAccess> SysfsAttributes::access(const std::filesystem::path& path) const {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) return std::nullopt;
    return (info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0 ? AttributeAccess::Writable
                                                               : AttributeAccess::ReadOnly;
}

Result<std::string> SysfsAttributes::readText(const std::filesystem::path& path) const {
    auto bytes = readBytes(path);
    if (!bytes) return std::move(bytes).error();
    std::string text(bytes->begin(), bytes->end());
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

Result<std::string> SysfsAttributes::readTrimmed(const std::filesystem::path& path) const {
    auto text = readText(path);
    if (!text) return text;
    return std::string(trimmed(*text));
}

Result<std::int64_t> SysfsAttributes::readInteger(const std::filesystem::path& path) const {
    auto text = readTrimmed(path);
    if (!text) return std::move(text).error();
    std::int64_t value = 0;
    const char* begin = text->data();
    const char* end = begin + text->size();
    auto [stop, error] = std::from_chars(begin, end, value);
    if (text->empty() || error != std::errc() || stop != end)
        return Error{ErrorKind::InvalidArgument, path.string() + " does not hold a whole number", 0};
    return value;
}

}  // namespace tessary::smc
