/*
 * Locates a desktop entry by identifier and extracts the command that starts its program. The two
 * halves are independent: find returns only a path, and parse works on text the caller has loaded.
 * An Exec value is decoded twice, in a fixed order: unescapeValue resolves the escapes common to
 * string values, then splitExecValue handles quotes, backslashes and field codes. In the file,
 * "\\$x" in quotes thus becomes "\$x" and finally the word $x.
 */
#include "platform/foundation/DesktopEntry.hpp"

#include <cstdlib>
#include <system_error>

#include "platform/foundation/ApplicationSupport.hpp"

namespace tessary::foundation {

namespace {

constexpr std::string_view kGroup = "[Desktop Entry]";
constexpr std::string_view kExecKey = "Exec";
constexpr std::string_view kHiddenKey = "Hidden";
constexpr const char* kDefaultDataDirs = "/usr/local/share:/usr/share";

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// The escapes every desktop-entry string value may hold.
std::string unescapeValue(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // A backslash at the very end has nothing to escape and is kept as it is.
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        switch (value[++i]) {
            case 's':
                out += ' ';
                break;
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            case '\\':
                out += '\\';
                break;
            default:
                // An unknown escape keeps its backslash, so that sequences such as \" reach
                // splitExecValue intact.
                out += '\\';
                out += value[i];
                break;
        }
    }
    return out;
}

// Without a slash and without a leading dot, the identifier cannot lead out of the "applications"
// folder once it is part of a file name.
bool isPlainIdentifier(std::string_view id) {
    if (id.empty() || id.front() == '.' || id.front() == '-') return false;
    for (char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '.' || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

// Walks the value once, collecting characters in word until an unquoted blank ends it. Quotes do
// not end a word: "a b"c gives the single word a bc. A backslash escapes only inside quotes and
// only before ", `, $ or another backslash.
std::optional<std::vector<std::string>> splitExecValue(std::string_view value) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    bool quoted = false;
    bool dropWord = false;  // the word was only a field code
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (quoted) {
            if (c == '"') {
                quoted = false;
            } else if (c == '\\' && i + 1 < value.size() &&
                       std::string_view("\"`$\\").find(value[i + 1]) != std::string_view::npos) {
                word += value[++i];
            } else {
                word += c;
            }
            continue;
        }
        if (c == ' ' || c == '\t') {
            // A word that held nothing but a field code disappears, while "" stays as an empty
            // argument. In --open=%f only the code goes, leaving --open=.
            if (inWord && !(dropWord && word.empty())) words.push_back(word);
            word.clear();
            inWord = dropWord = false;
            continue;
        }
        inWord = true;
        if (c == '"') {
            // A percent sign that ends the value falls through to the last branch and is kept
            // literally.
            quoted = true;
        } else if (c == '%' && i + 1 < value.size()) {
            const char code = value[++i];
            if (code == '%')
                word += '%';
            else
                dropWord = true;  // %f %F %u %U %i %c %k and the deprecated ones: nothing to pass
        } else {
            word += c;
        }
    }
    // The value ended inside quotes, so where the last word ends is unknown and no words are
    // returned.
    if (quoted) return std::nullopt;
    // The last word has no blank after it, so it is stored here under the same rule.
    if (inWord && !(dropWord && word.empty())) words.push_back(word);
    return words;
}

std::optional<DesktopEntry> DesktopEntry::parse(std::string_view text) {
    bool inGroup = false;
    std::optional<std::string> exec;
    bool hidden = false;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = trim(text.substr(0, end));
        // A last line without a newline uses up the rest of the text, which ends the loop.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            // Any other group header switches reading off, so an Exec key in a later action group
            // cannot replace the main one.
            inGroup = line == kGroup;
            continue;
        }
        if (!inGroup) continue;
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view key = trim(line.substr(0, equals));
        const std::string_view value = trim(line.substr(equals + 1));
        // Keys are compared whole, and when one is repeated in the group the last value counts.
        if (key == kExecKey)
            exec = unescapeValue(value);
        else if (key == kHiddenKey)
            hidden = value == "true";
    }
    if (!exec || hidden) return std::nullopt;
    auto command = splitExecValue(*exec);
    // Exec="" splits into one empty word, which names no program and is refused as well.
    if (!command || command->empty() || command->front().empty()) return std::nullopt;
    return DesktopEntry{std::move(*command)};
}

std::optional<std::filesystem::path> DesktopEntry::find(std::string_view identifier) {
    if (!isPlainIdentifier(identifier)) return std::nullopt;
    const std::string fileName = std::string(identifier) + ".desktop";
    // Folders are kept in order of preference, and the first that has the file wins, so a user's
    // entry hides a system-wide one of the same name.
    std::vector<std::filesystem::path> bases;
    if (auto data = applicationSupportDirectory()) bases.push_back(*data);
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    std::string_view list = (dirs != nullptr && *dirs != '\0') ? dirs : kDefaultDataDirs;
    while (!list.empty()) {
        const std::size_t colon = list.find(':');
        std::filesystem::path dir(list.substr(0, colon));
        // Relative and empty elements, as in "/a::/b", are skipped.
        if (dir.is_absolute()) bases.push_back(dir);
        if (colon == std::string_view::npos) break;
        list.remove_prefix(colon + 1);
    }
    for (const auto& base : bases) {
        auto candidate = base / "applications" / fileName;
        std::error_code ec;
        // With the error code a missing or unreadable folder counts as no match instead of
        // throwing, and the search moves on.
        if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

}  // namespace tessary::foundation
