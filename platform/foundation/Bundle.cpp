/*
 * Finds a program's information dictionary and offers it as JSON. The executable's path decides
 * the source: inside an application bundle the Info.plist file is read, otherwise an ELF section
 * of the program itself. Both sources end in parsePropertyList, where libplist builds a node tree,
 * toJson copies it and the tree is freed. A missing or malformed source is no error here: the
 * Bundle simply has no dictionary, and its lookups then return nothing.
 */
#include "platform/foundation/Bundle.hpp"

#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <system_error>

#include "platform/foundation/ElfSection.hpp"

namespace tessary::foundation {

namespace {

// Information property lists are a few KiB; this bound only keeps a stray huge file out.
constexpr std::size_t kMaxPlistBytes = 16 * 1024 * 1024;
// libplist's readers recurse; real information dictionaries are two or three levels deep.
constexpr int kMaxPlistDepth = 64;

// plist_t is an untyped pointer, hence the unique_ptr to void. Freeing the root frees its children
// too, so only the root may be given to an owner.
struct PlistDeleter {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// Takes ownership of the C string: it is copied and then freed, and null gives an empty string.
std::string takeString(char* value) {
    std::string out = value != nullptr ? value : "";
    // libplist 2.2 hands out malloc'ed strings and has no matching free function of its own.
    std::free(value);  // NOLINT(cppcoreguidelines-no-malloc)
    return out;
}

// Copies a node and its children depth first. The root has depth 0, so a node at depth 64 is still
// converted and one at 65 is refused. A refusal anywhere makes the whole conversion fail, so a
// caller does not get a partly filled dictionary.
std::optional<nlohmann::json> toJson(plist_t node, int depth) {
    if (node == nullptr || depth > kMaxPlistDepth) return std::nullopt;
    using nlohmann::json;
    switch (plist_get_node_type(node)) {
        case PLIST_DICT: {
            json object = json::object();
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(node, &it);
            if (it == nullptr) return object;
            for (;;) {
                char* key = nullptr;
                plist_t value = nullptr;
                plist_dict_next_item(node, it, &key, &value);
                // A null key is how libplist signals the end of the dictionary.
                if (key == nullptr) break;
                // The key is a separate allocation; taking it before the value check frees it also
                // when the entry is skipped.
                std::string name = takeString(key);
                if (value == nullptr) continue;
                auto converted = toJson(value, depth + 1);
                if (!converted) {
                    // The iterator belongs to this call, so the early exit has to free it as the
                    // normal one does.
                    std::free(it);  // NOLINT(cppcoreguidelines-no-malloc)
                    return std::nullopt;
                }
                object[name] = std::move(*converted);
            }
            std::free(it);  // NOLINT(cppcoreguidelines-no-malloc)
            return object;
        }
        case PLIST_ARRAY: {
            json array = json::array();
            const std::uint32_t count = plist_array_get_size(node);
            for (std::uint32_t i = 0; i < count; ++i) {
                // The item is borrowed from the array and must not be freed. A null item makes the
                // conversion fail.
                auto converted = toJson(plist_array_get_item(node, i), depth + 1);
                if (!converted) return std::nullopt;
                array.push_back(std::move(*converted));
            }
            return array;
        }
        case PLIST_STRING:
        case PLIST_KEY: {
            char* value = nullptr;
            if (plist_get_node_type(node) == PLIST_STRING)
                plist_get_string_val(node, &value);
            else
                plist_get_key_val(node, &value);
            return json(takeString(value));
        }
        case PLIST_BOOLEAN: {
            std::uint8_t value = 0;
            plist_get_bool_val(node, &value);
            return json(value != 0);
        }
        case PLIST_UINT: {
            std::uint64_t value = 0;
            plist_get_uint_val(node, &value);
            return json(value);
        }
        case PLIST_REAL: {
            double value = 0;
            plist_get_real_val(node, &value);
            return json(value);
        }
        case PLIST_DATA: {
            char* bytes = nullptr;
            std::uint64_t length = 0;
            plist_get_data_val(node, &bytes, &length);
            // Built from the explicit length, so zero bytes inside the data are kept instead of
            // ending the text.
            std::string out(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0);
            std::free(bytes);  // NOLINT(cppcoreguidelines-no-malloc)
            return json(std::move(out));
        }
        default:
            // Dates and UIDs: no program reads them; keep the key so its presence still shows.
            return json(nullptr);
    }
}

}  // namespace

std::optional<nlohmann::json> parsePropertyList(std::string_view bytes) {
    // Embedded sections may be padded with zero bytes after the document.
    while (!bytes.empty() && bytes.back() == '\0') bytes.remove_suffix(1);
    if (bytes.empty() || bytes.size() > kMaxPlistBytes) return std::nullopt;
    plist_t root = nullptr;
    // The size fits 32 bits because of the bound checked above. Unreadable input leaves root null.
    plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
    PlistPtr owner(root);
    if (root == nullptr) return std::nullopt;
    try {
        return toJson(root, 0);
    } catch (const std::exception&) {
        // Invalid UTF-8 inside a string is the one thing that can make the JSON side refuse.
        return std::nullopt;
    }
}

std::optional<nlohmann::json> readPropertyList(const std::filesystem::path& path) {
    std::error_code ec;
    // Checking the size first avoids loading a huge file into memory; a path whose size cannot be
    // determined ends here too.
    const auto size = std::filesystem::file_size(path, ec);
    if (ec || size > kMaxPlistBytes) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return parsePropertyList(bytes);
}

std::optional<std::filesystem::path> currentExecutablePath() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || path.empty()) return std::nullopt;
    return path;
}

// Looks at the path's text alone and does not touch the disk. For /opt/X.app/Contents/MacOS/x the
// three parents are /opt/X.app/Contents/MacOS, /opt/X.app/Contents and /opt/X.app, and the last is
// returned. A folder named just ".app" fails, since a leading dot does not start an extension.
std::optional<std::filesystem::path> enclosingAppBundle(const std::filesystem::path& executable) {
    const auto macos = executable.parent_path();
    const auto contents = macos.parent_path();
    const auto bundle = contents.parent_path();
    if (macos.filename() != "MacOS" || contents.filename() != "Contents") return std::nullopt;
    if (bundle.extension() != ".app" || bundle.stem().empty()) return std::nullopt;
    return bundle;
}

Bundle Bundle::mainBundle() {
    if (auto exe = currentExecutablePath()) return forExecutable(*exe);
    return Bundle{};
}

Bundle Bundle::forExecutable(const std::filesystem::path& executable) {
    // The bundle wins outright: if its Info.plist is unreadable, the program's own section is not
    // tried.
    if (auto app = enclosingAppBundle(executable)) return atURL(*app);
    Bundle bundle;
    if (auto section = readElfSection(executable, kInfoPlistSection)) {
        auto info = parsePropertyList(*section);
        // Only an object is stored; stringValue relies on this when it searches by key.
        if (info && info->is_object()) bundle.info_ = std::move(info);
    }
    return bundle;
}

Bundle Bundle::atURL(const std::filesystem::path& bundleURL) {
    Bundle bundle;
    // Set before the list is read, so the location is known even when the dictionary is missing.
    bundle.bundleURL_ = bundleURL;
    auto info = readPropertyList(bundleURL / "Contents" / "Info.plist");
    if (info && info->is_object()) bundle.info_ = std::move(info);
    return bundle;
}

std::optional<std::string> Bundle::stringValue(std::string_view key) const {
    if (!info_) return std::nullopt;
    auto it = info_->find(key);
    if (it == info_->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::filesystem::path> Bundle::executableURL() const {
    if (!bundleURL_) return std::nullopt;
    auto name = stringValue(kBundleExecutableKey);
    // The name comes from a file anyone who can write the bundle controls: it must not lead
    // out of Contents/MacOS.
    if (!name || name->empty() || *name == "." || *name == ".." ||
        name->find_first_of(std::string_view("/\0", 2)) != std::string::npos)
        return std::nullopt;
    // The path is only composed; whether such a file exists is left to the caller.
    return *bundleURL_ / "Contents" / "MacOS" / *name;
}

}  // namespace tessary::foundation
