#pragma once

// Small readers for the kernel's text files, shared by the collectors. Every reader returns an
// empty optional when the file is missing, unreadable or does not hold what was asked for.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/Text.hpp"
#include "platform/log/Logger.hpp"

namespace tessary::app {

/// The whole file (at most 1 MiB), or empty when it cannot be read or is not a regular file
/// (a FIFO or device planted under a source root is never waited on).
std::optional<std::string> readText(const std::string& path);
/// The first line without its newline and surrounding blanks.
std::optional<std::string> readLine(const std::string& path);
std::optional<std::int64_t> readInteger(const std::string& path);
std::optional<double> readNumber(const std::string& path);

bool pathExists(const std::string& path);
/// Names in a folder (not "." or ".."), sorted naturally (card2 before card10); empty when
/// the folder cannot be listed.
std::vector<std::string> listFolder(const std::string& path);

std::optional<std::int64_t> parseInteger(std::string_view text);
/// A finite decimal number; "nan", "inf" and overflowing numbers are none.
std::optional<double> parseNumber(std::string_view text);
/// `text` without white space at either end, as a string of its own.
inline std::string trimmedText(std::string_view text) { return std::string(trimmed(text)); }
std::vector<std::string> splitWhitespace(std::string_view text);
/// A kernel CPU list such as "0-3,8,10-11"; empty for a malformed list.
std::vector<int> parseCpuList(std::string_view text);
/// "a" < "a2" < "a10": numbers inside names compare by value.
bool naturalLess(const std::string& a, const std::string& b);

/// Logs a debug line for a source the first time it is missing, and never again for it.
class MissingSourceLog {
public:
    explicit MissingSourceLog(const char* category);
    void missing(const std::string& source, const char* why = "missing or unreadable");

private:
    log::Logger logger_;
    std::set<std::string> reported_;
};

}  // namespace tessary::app
