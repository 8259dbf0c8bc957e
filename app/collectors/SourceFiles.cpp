/*
 * Reads small text files and folder listings, and turns text into numbers, words and CPU lists.
 * readText does the file work; readLine cuts out the first line, and readInteger and readNumber
 * pass that line to the parsers. An unreadable file and a line that is no number both come back
 * from those two as an empty optional. The number parsers take the whole trimmed text or nothing,
 * so "42 kB" is no number.
 */
#include "app/collectors/SourceFiles.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "platform/base/UniqueFd.hpp"
#include "platform/base/Version.hpp"

namespace tessary::app {

namespace {
// The size is tested before each read, so a text can end up to 8191 bytes above 1 MiB; whatever
// follows is left unread.
constexpr std::size_t kMaxFileBytes = 1 << 20;
constexpr const char* kSubsystem = kAppBundleIdentifier;
}  // namespace

std::optional<std::string> readText(const std::string& path) {
    // Non-blocking and regular files only: a FIFO or a device standing where a kernel file should
    // be would otherwise hold the sampler for as long as no writer comes.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) return std::nullopt;
    struct stat st {};
    // The check is made on the open descriptor, so it holds for the very file that is read.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string text;
    char buffer[8192];
    while (text.size() < kMaxFileBytes) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            // An error midway discards what was read, so part of a file is not mistaken for the
            // whole.
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

std::optional<std::string> readLine(const std::string& path) {
    auto text = readText(path);
    if (!text) return std::nullopt;
    // Without a newline find gives npos, and substr then takes the whole text.
    auto end = text->find('\n');
    return trimmedText(std::string_view(*text).substr(0, end));
}

std::optional<std::int64_t> readInteger(const std::string& path) {
    auto line = readLine(path);
    if (!line) return std::nullopt;
    return parseInteger(*line);
}

std::optional<double> readNumber(const std::string& path) {
    auto line = readLine(path);
    if (!line) return std::nullopt;
    return parseNumber(*line);
}

bool pathExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::vector<std::string> listFolder(const std::string& path) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(path.c_str());
    // A folder that cannot be opened looks the same as an empty one.
    if (dir == nullptr) return names;
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        names.push_back(std::move(name));
    }
    ::closedir(dir);
    // readdir promises no order; naturalLess puts hwmon2 before hwmon10.
    std::sort(names.begin(), names.end(), naturalLess);
    return names;
}

namespace {
// The result points into the caller's text and must not outlive it.
std::string_view trimmed(std::string_view text) {
    auto isBlank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}
}  // namespace

std::optional<std::int64_t> parseInteger(std::string_view text) {
    std::string_view t = trimmed(text);
    if (t.empty()) return std::nullopt;
    std::int64_t value = 0;
    const char* begin = t.data();
    // from_chars accepts a minus sign but no plus, so "+5" is read from the 5 on.
    if (*begin == '+') ++begin;
    auto [end, ec] = std::from_chars(begin, t.data() + t.size(), value);
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return value;
}

std::optional<double> parseNumber(std::string_view text) {
    std::string_view t = trimmed(text);
    if (t.empty()) return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    // from_chars takes "nan" and "inf"; a driver that writes them has no reading to give.
    if (!std::isfinite(value)) return std::nullopt;
    return value;
}

std::vector<std::string> splitWhitespace(std::string_view text) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        std::size_t start = i;
        while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        if (i > start) words.emplace_back(text.substr(start, i - start));
    }
    return words;
}

// A part is one number or a range with both ends included: "0-3,8" gives 0, 1, 2, 3, 8. Order and
// repeats stay as written.
std::vector<int> parseCpuList(std::string_view text) {
    std::vector<int> cpus;
    std::string list = trimmedText(text);
    std::size_t pos = 0;
    while (pos < list.size()) {
        auto comma = list.find(',', pos);
        std::string part = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        pos = comma == std::string::npos ? list.size() : comma + 1;
        auto dash = part.find('-');
        auto first = parseInteger(part.substr(0, dash));
        auto last = dash == std::string::npos ? first : parseInteger(part.substr(dash + 1));
        // One bad part, such as "3-1" or an empty one between commas, empties the whole list. The
        // upper bound keeps the loop short and the cast to int exact.
        if (!first || !last || *first < 0 || *last < *first || *last > 65535) return {};
        for (auto cpu = *first; cpu <= *last; ++cpu) cpus.push_back(static_cast<int>(cpu));
    }
    return cpus;
}

bool naturalLess(const std::string& a, const std::string& b) {
    std::size_t i = 0, j = 0;
    auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
    while (i < a.size() && j < b.size()) {
        if (digit(a[i]) && digit(b[j])) {
            std::size_t ei = i, ej = j;
            while (ei < a.size() && digit(a[ei])) ++ei;
            while (ej < b.size() && digit(b[ej])) ++ej;
            std::string_view na(a.data() + i, ei - i), nb(b.data() + j, ej - j);
            while (na.size() > 1 && na.front() == '0') na.remove_prefix(1);
            while (nb.size() > 1 && nb.front() == '0') nb.remove_prefix(1);
            // With leading zeros gone the longer run is the larger number, and equal lengths
            // compare digit by digit, so no conversion can overflow. For temp2 and temp10 the
            // lengths 1 and 2 decide.
            if (na.size() != nb.size()) return na.size() < nb.size();
            if (na != nb) return na < nb;
            i = ei;
            j = ej;
        } else {
            if (a[i] != b[j]) return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    // At least one name has run out here, and the one with less left comes first: fan before fan1.
    // With fan01 and fan1 nothing is left of either, so neither is less.
    return a.size() - i < b.size() - j;
}

MissingSourceLog::MissingSourceLog(const char* category) : logger_(kSubsystem, category) {}

void MissingSourceLog::missing(const std::string& source, const char* why) {
    // insert tells whether the source is new; a repeat is dropped even when its reason differs.
    if (!reported_.insert(source).second) return;
    logger_.debug("%{public}s %{public}s; its readings stay empty", source.c_str(), why);
}

}  // namespace tessary::app
