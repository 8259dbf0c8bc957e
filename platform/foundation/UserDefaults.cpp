/*
 * Keeps a domain's settings in a property-list file. The getters go through currentValues, which
 * returns cached values while the file's signature is unchanged and otherwise calls load; the
 * setters go through setValue, which reads the file afresh, edits one key and replaces the file.
 * Both paths use readRoot, which bounds size and nesting before the property-list library parses
 * the bytes. A file that cannot be read counts as having no settings in the getters, while load
 * and setValue report the error. The cache and the write sequence have a mutex each.
 */
#include "platform/foundation/UserDefaults.hpp"

#include <fcntl.h>
#include <plist/plist.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/base/UniqueFd.hpp"
#include "platform/foundation/ApplicationSupport.hpp"
#include "platform/foundation/AtomicFile.hpp"
#include "platform/foundation/FileContents.hpp"

namespace tessary::foundation {

namespace {

// A defaults file is a handful of keys; anything far larger is not one of ours.
constexpr std::uintmax_t kMaximumFileSize = 4 * 1024 * 1024;
// Levels of nesting a defaults file may have. The values read are at the top level; the
// bound only keeps the parser's recursion shallow. The XML form counts the <plist> element.
constexpr std::size_t kMaximumNesting = 256;
constexpr const char* kFileExtension = ".plist";
constexpr std::string_view kBinaryMagic = "bplist00";

// plist_free releases a node with everything below it, so one PlistPtr to the root owns the whole
// tree.
struct PlistDeleter {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// XML: the deepest element nesting, counted without building anything. Quoted attribute
// values, comments, processing instructions, declarations and CDATA sections are skipped so
// that nothing inside them can hide a start or end tag. Past `limit` the count stops.
std::size_t xmlNesting(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    std::size_t i = 0;
    // Without a further occurrence of end, the rest of the text is consumed and the scan finishes.
    const auto skipPast = [&](std::string_view end) {
        const std::size_t at = text.find(end, i);
        i = at == std::string_view::npos ? text.size() : at + end.size();
    };
    // Once over the limit the result is limit + 1, not the real depth, which is enough for the
    // caller's comparison.
    while (i < text.size() && deepest <= limit) {
        if (text[i] != '<') {
            ++i;
            continue;
        }
        const std::string_view rest = text.substr(i);
        // Comments and CDATA are tested before the general declaration case, which would end them
        // at their first closing bracket.
        if (rest.starts_with("<!--")) {
            skipPast("-->");
        } else if (rest.starts_with("<![CDATA[")) {
            skipPast("]]>");
        } else if (rest.starts_with("<?")) {
            skipPast("?>");
        } else if (rest.starts_with("<!")) {
            skipPast(">");
        } else {
            const bool closing = rest.starts_with("</");
            // The tag runs to the first '>' outside quotes.
            char quote = 0;
            // Holds the final character of the tag that is neither blank nor quoted. A slash there
            // marks a self-closing element, while a slash inside an attribute value does not.
            char last = 0;
            ++i;
            for (; i < text.size(); ++i) {
                const char c = text[i];
                if (quote != 0) {
                    if (c == quote) quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '>') {
                    break;
                } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
                    last = c;
                }
            }
            ++i;
            if (closing) {
                if (depth > 0) --depth;
            } else if (last != '/') {
                // A self-closing element adds no level. For a key inside a dict inside plist,
                // depth goes 1, 2, 3, and deepest stays 3 as the tags close.
                deepest = std::max(deepest, ++depth);
            }
        }
    }
    return deepest;
}

// Binary: the longest chain of container references from the top object, walked without
// recursion. Nothing when the file is not a well-formed binary property list or a container
// refers back to itself.
std::optional<std::size_t> binaryNesting(std::string_view bytes, std::size_t limit) {
    constexpr std::size_t kTrailerBytes = 32;
    if (bytes.size() < kBinaryMagic.size() + kTrailerBytes) return std::nullopt;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    // Checks its own range, so callers can pass positions computed from the file. Testing at first
    // keeps the subtraction from wrapping.
    const auto bigEndian = [&](std::size_t at, std::size_t width) -> std::optional<std::uint64_t> {
        if (width == 0 || width > 8 || at > bytes.size() || bytes.size() - at < width) return std::nullopt;
        std::uint64_t value = 0;
        for (std::size_t k = 0; k < width; ++k) value = (value << 8) | data[at + k];
        return value;
    };
    const std::size_t trailer = bytes.size() - kTrailerBytes;
    const std::size_t offsetWidth = data[trailer + 6];
    const std::size_t refWidth = data[trailer + 7];
    const auto count = bigEndian(trailer + 8, 8);
    const auto top = bigEndian(trailer + 16, 8);
    const auto table = bigEndian(trailer + 24, 8);
    // Capping the count by the file size bounds the vectors allocated below. The last test puts
    // the whole offset table ahead of the trailer, dividing because count * offsetWidth could
    // overflow.
    if (!count || !top || !table || *count == 0 || *count > bytes.size() || *top >= *count ||
        offsetWidth == 0 || offsetWidth > 8 || refWidth == 0 || refWidth > 8 || *table > trailer ||
        (trailer - *table) / offsetWidth < *count) {
        return std::nullopt;
    }
    // The references an object holds when it is a container (array, set or dictionary).
    const auto children = [&](std::uint64_t object) -> std::optional<std::vector<std::uint64_t>> {
        const auto offset = bigEndian(static_cast<std::size_t>(*table + object * offsetWidth), offsetWidth);
        if (!offset || *offset >= trailer) return std::nullopt;
        std::size_t at = static_cast<std::size_t>(*offset);
        // The high four bits give the type and the low four the entry count: 0xD2 is a dictionary
        // of 2 entries, which holds 4 references.
        const unsigned marker = data[at++];
        const unsigned kind = marker >> 4;
        if (kind != 0xA && kind != 0xC && kind != 0xD) return std::vector<std::uint64_t>{};
        std::uint64_t entries = marker & 0x0F;
        // Fifteen means that the count follows as an integer object. In AF 10 14, the 10 announces
        // a 1-byte integer, 0x14 makes 20 entries, and at moves on by 2 to the first reference.
        if (entries == 0x0F) {
            if (at >= trailer || (data[at] >> 4) != 0x1) return std::nullopt;
            const auto length = bigEndian(at + 1, std::size_t{1} << (data[at] & 0x0F));
            if (!length) return std::nullopt;
            at += 1 + (std::size_t{1} << (data[at] & 0x0F));
            entries = *length;
        }
        if (kind == 0xD) {
            if (entries > bytes.size()) return std::nullopt;
            entries *= 2;  // the keys' references, then the values'
        }
        // Tested before reserve, so a false count cannot request a huge allocation. at may have
        // passed the trailer, and min keeps the subtraction from wrapping.
        if (entries > (trailer - std::min(at, trailer)) / refWidth) return std::nullopt;
        std::vector<std::uint64_t> refs;
        refs.reserve(static_cast<std::size_t>(entries));
        for (std::uint64_t k = 0; k < entries; ++k) {
            const auto ref = bigEndian(at + static_cast<std::size_t>(k) * refWidth, refWidth);
            if (!ref || *ref >= *count) return std::nullopt;
            refs.push_back(*ref);
        }
        return refs;
    };
    // kOpen marks objects on the current chain and kDone those whose height is known. Without
    // kDone, shared objects would be walked again for each reference, and the work could grow
    // exponentially.
    enum : std::uint8_t { kUnseen, kOpen, kDone };
    std::vector<std::uint8_t> state(static_cast<std::size_t>(*count), kUnseen);
    std::vector<std::uint32_t> height(static_cast<std::size_t>(*count), 0);
    // height starts at 1 for the object itself and rises as its children finish.
    struct Frame {
        std::uint64_t object;
        std::vector<std::uint64_t> refs;
        std::size_t next = 0;
        std::uint32_t height = 1;
    };
    std::vector<Frame> stack;
    // Pushing can move the stack's elements, so a Frame reference taken before a call to enter
    // must not be used after it.
    const auto enter = [&](std::uint64_t object) {
        auto refs = children(object);
        if (!refs) return false;
        state[object] = kOpen;
        stack.push_back(Frame{object, std::move(*refs)});
        return true;
    };
    if (!enter(*top)) return std::nullopt;
    while (!stack.empty()) {
        // The stack is the current chain, so having more frames than the limit already proves the
        // file too deep.
        if (stack.size() > limit) return stack.size();
        Frame& frame = stack.back();
        if (frame.next == frame.refs.size()) {
            state[frame.object] = kDone;
            height[frame.object] = frame.height;
            const std::uint32_t done = frame.height;
            stack.pop_back();
            // A string has height 1, a dictionary holding it 2, and an array holding that
            // dictionary 3.
            if (!stack.empty()) stack.back().height = std::max(stack.back().height, done + 1);
            continue;
        }
        const std::uint64_t child = frame.refs[frame.next++];
        if (state[child] == kOpen) return std::nullopt;
        if (state[child] == kDone) {
            // A known height can lift the result over the limit without the stack growing, so the
            // caller has to compare the returned value as well.
            frame.height = std::max(frame.height, height[child] + 1);
        } else if (!enter(child)) {
            return std::nullopt;
        }
    }
    return height[*top];
}

// True when the file nests no deeper than kMaximumNesting. The property-list library builds,
// and frees, its tree by recursion: a file nested many thousand levels deep would overflow the
// stack before any of it could be refused.
bool nestingWithinBound(const std::string& bytes) {
    // A binary file whose structure cannot be walked is refused in the same way as one that is too
    // deep.
    if (std::string_view(bytes).starts_with(kBinaryMagic)) {
        const auto depth = binaryNesting(bytes, kMaximumNesting);
        return depth && *depth <= kMaximumNesting;
    }
    return xmlNesting(bytes, kMaximumNesting) <= kMaximumNesting;
}

// The file's root dictionary; a null pointer when there is no file; an error naming the file and
// the reason when one is there but is not a defaults file.
Result<PlistPtr> readRoot(const std::filesystem::path& file) {
    // A missing file is the normal state of a domain without settings; setValue starts from an
    // empty dictionary then.
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) {
        if (errno == ENOENT) return PlistPtr();
        return Error::fromErrno(file.string() + ": cannot be read");
    }
    auto bytes = readRegularFile(file, kMaximumFileSize);
    if (!bytes) return std::move(bytes).error();
    auto bad = [&file](const char* why) { return Error{ErrorKind::Failure, file.string() + ": " + why, 0}; };
    if (bytes->empty()) return bad("the file is empty");
    if (!nestingWithinBound(*bytes)) return bad("the property list is nested too deeply");
    plist_t parsed = nullptr;
    // The cast loses nothing, since readRegularFile capped the size at 4 MiB.
    plist_from_memory(bytes->data(), static_cast<std::uint32_t>(bytes->size()), &parsed);
    PlistPtr root(parsed);
    if (!root) return bad("the file is not a property list");
    if (plist_get_node_type(root.get()) != PLIST_DICT) return bad("the property list is not a dictionary");
    return root;
}

// Arrays, dictionaries, dates and data give nothing, so load leaves them out. setValue still
// preserves them, because it edits the parsed tree and not these values.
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

// Takes the number at the start and ignores what follows: "42px" gives 42 and "abc" gives 0.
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
    // The domain becomes a single file name, so it may hold no separator, and no NUL, which would
    // cut the C path short.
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
    // Taken before loading. If the file is replaced in between, the newer values are stored under
    // the older signature, and the next call sees the difference and loads again.
    FileSignature signature{
        static_cast<std::uintmax_t>(info.st_dev), static_cast<std::uintmax_t>(info.st_ino),
        static_cast<std::uintmax_t>(info.st_size),
        static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
    {
        std::lock_guard<std::mutex> guard(cacheMutex_);
        if (cachedPath_ == file && cachedSignature_ == signature) return cachedValues_;
    }
    // Runs without the cache lock, so a slow read does not hold up other threads. Two may load at
    // once, and the last to finish fills the cache.
    auto loaded = load();
    // A failed load is cached as empty too, so a bad file is not parsed again until its signature
    // changes.
    Values values = loaded ? std::move(loaded).value() : Values{};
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

// Converts whatever type is stored: true gives 1, text goes through leadingInteger, and a missing
// key gives 0.
std::int64_t UserDefaults::integerForKey(const std::string& key) const {
    auto value = valueForKey(key);
    if (!value) return 0;
    if (auto* i = std::get_if<std::int64_t>(&*value)) return *i;
    if (auto* b = std::get_if<bool>(&*value)) return *b ? 1 : 0;
    if (auto* s = std::get_if<std::string>(&*value)) return leadingInteger(*s);
    // The range test excludes 2^63, which does not fit, but admits -2^63, which does. The cast
    // then cuts toward zero, so -2.9 gives -2.
    double d = std::get<double>(*value);
    // Converting a real outside the int64 range is undefined; such a setting reads as 0.
    if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) return 0;
    return static_cast<std::int64_t>(d);
}

Result<UserDefaults::Values> UserDefaults::load() const {
    auto file = path();
    if (!file) return Values{};
    auto root = readRoot(*file);
    if (!root) return std::move(root).error();
    Values values;
    if (!*root) return values;
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(root->get(), &it);
    while (it != nullptr) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(root->get(), it, &key, &item);
        if (key == nullptr) break;
        if (item != nullptr) {
            if (auto v = scalar(item)) values.emplace(key, std::move(*v));
        }
        // The library allocates a key for each item; emplace has made its own copy by now.
        std::free(key);
    }
    std::free(it);
    return values;
}

Status UserDefaults::setValue(const std::string& key, const std::optional<Value>& value) const {
    auto file = path();
    if (!file) return Error{ErrorKind::Unavailable, "there is no configuration folder for " + domain_, 0};
    // Held across reading, editing and writing, so two setters on this object cannot start from
    // the same contents and lose one change.
    std::lock_guard<std::mutex> guard(writeMutex_);
    auto read = readRoot(*file);
    // A file that exists but cannot be parsed stops the write and is left as it is.
    if (!read) return std::move(read).error();
    PlistPtr root = std::move(read).value();
    if (!root) root = PlistPtr(plist_new_dict());
    if (!value) {
        plist_dict_remove_item(root.get(), key.c_str());
    } else {
        plist_t node = std::visit(
            [](const auto& v) -> plist_t {
                using T = std::decay_t<decltype(v)>;
                // The cast is undone in scalar: -1 is handed over as 18446744073709551615 and read
                // back as -1.
                if constexpr (std::is_same_v<T, std::int64_t>)
                    return plist_new_uint(static_cast<std::uint64_t>(v));
                else if constexpr (std::is_same_v<T, double>)
                    return plist_new_real(v);
                else if constexpr (std::is_same_v<T, bool>)
                    return plist_new_bool(v ? 1 : 0);
                else
                    return plist_new_string(v.c_str());
            },
            *value);
        // The dictionary takes ownership of node and replaces an earlier value under the key, so
        // node is not freed here.
        plist_dict_set_item(root.get(), key.c_str(), node);
    }
    char* xml = nullptr;
    std::uint32_t length = 0;
    // The result is XML even if the file was read in binary form.
    plist_to_xml(root.get(), &xml, &length);
    if (xml == nullptr) return Error{ErrorKind::Failure, file->string() + ": cannot encode the settings", 0};
    std::string text(xml, length);
    plist_to_xml_free(xml);
    std::error_code ec;
    // A failure here is not reported on its own; the status returned is that of the write.
    std::filesystem::create_directories(file->parent_path(), ec);
    // The cache is left alone: the next getter compares signatures and loads the file again when
    // they differ.
    return writeFileAtomically(*file, text, 0600);
}

Status UserDefaults::setInteger(const std::string& key, std::int64_t value) const {
    return setValue(key, Value(value));
}

Status UserDefaults::setDouble(const std::string& key, double value) const {
    return setValue(key, Value(value));
}

Status UserDefaults::setBool(const std::string& key, bool value) const { return setValue(key, Value(value)); }

Status UserDefaults::setString(const std::string& key, std::string_view value) const {
    return setValue(key, Value(std::string(value)));
}

// An empty optional is how setValue is told to delete the key.
Status UserDefaults::remove(const std::string& key) const { return setValue(key, std::nullopt); }

}  // namespace tessary::foundation
