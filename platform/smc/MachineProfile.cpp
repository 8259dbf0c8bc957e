/*
 * Turns a JSON description of a simulated machine into a MachineProfile, and finds the file that
 * holds it. A name or path goes from loadProfile to loadProfileFile, which bounds the size and
 * reads the text, then to parseProfile, which builds the keys one by one before it looks at the
 * thermal part, since sensors must name keys already read. The helpers return a failure flag and
 * put the reason in an error string; parseProfile adds the origin. The first problem ends the
 * load, so a caller gets either a complete profile or one message. Nothing is kept between calls.
 */
#include "platform/smc/MachineProfile.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <system_error>

#include "platform/base/Text.hpp"
#include "platform/smc/SimValueCodec.hpp"

#ifndef TESSARY_SMC_PROFILE_SOURCE_DIR
#define TESSARY_SMC_PROFILE_SOURCE_DIR ""
#endif

namespace tessary::smc {
namespace {

using nlohmann::json;

// 1,048,576 bytes; the test is "larger than", so a file of exactly this size is still read. The
// message in loadProfileFile spells the limit out and must change with it.
constexpr std::uintmax_t kMaxProfileBytes = 1 << 20;
// Caps both "size" and the length of "bytes"; the messages in parseKey repeat the 255.
constexpr std::size_t kMaxProfileKeyBytes = 255;
constexpr const char* kInstalledProfileFolder = "share/tessary/smc-profiles";
constexpr const char* kProfileExtension = ".json";

ProfileLoadResult failure(std::string_view origin, const std::string& message) {
    ProfileLoadResult result;
    result.error = std::string(origin) + ": " + message;
    return result;
}

// Separators are dropped before the digits are paired, so "0a:1b" and "0a1b" both give 0x0A, 0x1B.
// An odd digit count ("0a 1") or a pair hexByte refuses gives nothing. Empty text gives an empty
// vector, which parseKey refuses itself.
std::optional<std::vector<std::uint8_t>> parseProfileHex(std::string_view text) {
    // Spaces and colons may group the digits ("0a 1b", "0a:1b").
    std::string digits;
    for (char c : text)
        if (c != ' ' && c != ':') digits += c;
    if (digits.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        auto byte = hexByte(std::string_view(digits).substr(i, 2));
        if (!byte) return std::nullopt;
        bytes.push_back(*byte);
    }
    return bytes;
}

/// Reads an optional number field; false with `error` set when present but not a finite number.
bool readNumber(const json& object, const char* field, double& out, std::string& error) {
    auto it = object.find(field);
    // An absent field leaves `out` as it was, so the caller's default stands.
    if (it == object.end()) return true;
    if (!it->is_number() || !std::isfinite(it->get<double>())) {
        error = std::string("\"") + field + "\" must be a number";
        return false;
    }
    out = it->get<double>();
    return true;
}

// Builds one key from its entry, or returns nothing with `error` set. Messages name the entry by
// position until its key name is known, then by both, as in "keys[3] (Tp01)".
std::optional<SimulatedKey> parseKey(const json& entry, std::size_t index, std::string& error) {
    const std::string where = "keys[" + std::to_string(index) + "]";
    if (!entry.is_object()) {
        error = where + " must be an object";
        return std::nullopt;
    }
    SimulatedKey key;
    auto name = entry.find("key");
    auto type = entry.find("type");
    // The type test must come before get<std::string>(), which throws on a JSON value of another
    // type.
    if (name == entry.end() || !name->is_string() || !isValidFourCharName(name->get<std::string>())) {
        error = where + ": \"key\" must be four printable ASCII characters";
        return std::nullopt;
    }
    key.name = name->get<std::string>();
    const std::string label = where + " (" + key.name + ")";
    if (type == entry.end() || !type->is_string() || !isValidFourCharName(type->get<std::string>())) {
        error = label + ": \"type\" must be four printable ASCII characters (mind the blank in \"flt \")";
        return std::nullopt;
    }
    key.type = type->get<std::string>();

    std::optional<std::uint32_t> size;
    if (auto it = entry.find("size"); it != entry.end()) {
        // The JSON parser marks only non-negative whole numbers as unsigned, so -1 and 4.0 are
        // both refused here. The range is tested on 64 bits, before the cast to 32 could cut a
        // large number down to a valid one.
        if (!it->is_number_unsigned() || it->get<std::uint64_t>() < 1 ||
            it->get<std::uint64_t>() > kMaxProfileKeyBytes) {
            error = label + ": \"size\" must be an integer from 1 to 255";
            return std::nullopt;
        }
        size = static_cast<std::uint32_t>(it->get<std::uint64_t>());
    }

    auto value = entry.find("value");
    auto bytes = entry.find("bytes");
    // The two sides are equal when both fields are absent or both are present; either way it is
    // unclear what the key holds.
    if ((value == entry.end()) == (bytes == entry.end())) {
        error = label + ": give exactly one of \"value\" (a number) and \"bytes\" (hexadecimal)";
        return std::nullopt;
    }
    if (bytes != entry.end()) {
        std::optional<std::vector<std::uint8_t>> parsed;
        if (bytes->is_string()) parsed = parseProfileHex(bytes->get<std::string>());
        if (!parsed || parsed->empty() || parsed->size() > kMaxProfileKeyBytes) {
            error = label + ": \"bytes\" must be 1 to 255 bytes in hexadecimal";
            return std::nullopt;
        }
        if (size && *size < parsed->size()) {
            error = label + ": \"bytes\" is longer than \"size\"";
            return std::nullopt;
        }
        key.bytes = std::move(*parsed);
        // A longer "size" pads with zeros at the end: "0a1b" with size 4 becomes 0A 1B 00 00. The
        // check above has ruled out a shorter size, so this never cuts bytes off.
        if (size) key.bytes.resize(*size, 0);
    } else {
        if (!value->is_number() || !std::isfinite(value->get<double>())) {
            error = label + ": \"value\" must be a number";
            return std::nullopt;
        }
        // A type without a natural size has no numeric form here, so its content must come as
        // "bytes". For the others an explicit "size" takes precedence over the natural one.
        const auto natural = simvalue::naturalSize(key.type);
        if (!natural) {
            error = label + ": type \"" + key.type + "\" takes \"bytes\", not \"value\"";
            return std::nullopt;
        }
        auto encoded = simvalue::encode(key.type, size.value_or(*natural), value->get<double>());
        if (!encoded) {
            error = label + ": \"size\" is too small for type \"" + key.type + "\"";
            return std::nullopt;
        }
        key.bytes = std::move(*encoded);
    }

    auto writable = entry.find("writable");
    auto attributes = entry.find("attributes");
    if (writable != entry.end() && attributes != entry.end()) {
        error = label + ": give \"writable\" or \"attributes\", not both";
        return std::nullopt;
    }
    // Stands when the entry gives neither "writable" nor "attributes".
    key.attributes = kAttributesReadOnly;
    if (writable != entry.end()) {
        if (!writable->is_boolean()) {
            error = label + ": \"writable\" must be true or false";
            return std::nullopt;
        }
        key.attributes = writable->get<bool>() ? kAttributesReadWrite : kAttributesReadOnly;
    } else if (attributes != entry.end()) {
        // Tested before the cast to eight bits, where 256 would turn into 0.
        if (!attributes->is_number_unsigned() || attributes->get<std::uint64_t>() > 0xFF) {
            error = label + ": \"attributes\" must be an integer from 0 to 255";
            return std::nullopt;
        }
        key.attributes = static_cast<std::uint8_t>(attributes->get<std::uint64_t>());
    }
    return key;
}

// Needs profile.keys and `names` complete and in step. It writes straight into `profile`, so after
// a false return the profile may be half updated and must be dropped, as parseProfile does.
bool parseThermal(const json& thermal, MachineProfile& profile, const std::set<std::string>& names,
                  std::string& error) {
    if (!thermal.is_object()) {
        error = "\"thermal\" must be an object";
        return false;
    }
    if (auto sensors = thermal.find("sensors"); sensors != thermal.end()) {
        if (!sensors->is_array()) {
            error = "\"thermal.sensors\" must be an array of key names";
            return false;
        }
        for (const auto& sensor : *sensors) {
            if (!sensor.is_string() || names.count(sensor.get<std::string>()) == 0) {
                error = "\"thermal.sensors\" names a key the profile does not have: " + sensor.dump();
                return false;
            }
            // The search cannot come back empty: `names` holds exactly the names in profile.keys,
            // and the test above found this one there.
            const auto& key =
                *std::find_if(profile.keys.begin(), profile.keys.end(),
                              [&](const SimulatedKey& k) { return k.name == sensor.get<std::string>(); });
            // The same test that lets a key take "value": a sensor needs a type that a number can
            // be encoded in.
            if (!simvalue::naturalSize(key.type)) {
                error =
                    "sensor " + key.name + " has type \"" + key.type + "\", which cannot hold a temperature";
                return false;
            }
            profile.cpuSensorKeys.push_back(key.name);
        }
    }
    auto& p = profile.thermal;
    // Pairs each JSON field with the number it sets. "load" goes to the profile itself, the others
    // to its thermal parameters.
    const std::pair<const char*, double*> fields[] = {
        {"load", &profile.initialLoadPercent},    {"ambient", &p.ambientCelsius},
        {"heatRise", &p.heatRiseCelsius},         {"fanCooling", &p.fanCooling},
        {"timeConstant", &p.timeConstantSeconds}, {"autoFanStart", &p.autoFanStartCelsius},
        {"autoFanFull", &p.autoFanFullCelsius},   {"autoFanShare", &p.autoFanMaxShare},
    };
    for (const auto& [field, target] : fields) {
        if (!readNumber(thermal, field, *target, error)) {
            error = "thermal: " + error;
            return false;
        }
    }
    // The range checks run after all fields are read, and both ends are allowed. A NaN would pass
    // comparisons like these, so they rely on readNumber having refused numbers that are not
    // finite.
    if (profile.initialLoadPercent < 0 || profile.initialLoadPercent > 100) {
        error = "\"thermal.load\" must lie between 0 and 100";
        return false;
    }
    if (p.fanCooling < 0 || p.fanCooling > 1 || p.autoFanMaxShare < 0 || p.autoFanMaxShare > 1) {
        error = "\"thermal.fanCooling\" and \"thermal.autoFanShare\" must lie between 0 and 1";
        return false;
    }
    if (p.timeConstantSeconds < 0) {
        error = "\"thermal.timeConstant\" must not be negative";
        return false;
    }
    return true;
}

// One to 64 characters, not starting with a dash. Since neither '/' nor '.' is allowed, a name
// joined to a search folder cannot lead out of it.
bool isShippedName(std::string_view name) {
    return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    }) && name.front() != '-';
}

}  // namespace

// Blanks count as printable, so "flt " passes while "flt" fails on length. Bytes above 0x7E fail
// whether char is signed or not: they are either negative or too large.
bool isValidFourCharName(std::string_view name) {
    return name.size() == 4 &&
           std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

ProfileLoadResult parseProfile(std::string_view text, std::string_view origin) {
    // With exceptions off, a syntax error gives a discarded value, which the next line turns into
    // an ordinary failure.
    const json document = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (document.is_discarded()) return failure(origin, "not valid JSON");
    if (!document.is_object()) return failure(origin, "the document must be a JSON object");

    MachineProfile profile;
    auto name = document.find("name");
    if (name == document.end() || !name->is_string() || name->get<std::string>().empty()) {
        return failure(origin, "\"name\" must be a non-empty text");
    }
    profile.name = name->get<std::string>();
    if (auto description = document.find("description"); description != document.end()) {
        if (!description->is_string()) return failure(origin, "\"description\" must be a text");
        profile.description = description->get<std::string>();
    }

    auto keys = document.find("keys");
    if (keys == document.end() || !keys->is_array()) return failure(origin, "\"keys\" must be an array");
    // Serves twice: insert() reports a duplicate key, and parseThermal looks sensors up in it.
    std::set<std::string> names;
    std::string error;
    for (std::size_t i = 0; i < keys->size(); ++i) {
        auto key = parseKey((*keys)[i], i, error);
        if (!key) return failure(origin, error);
        if (!names.insert(key->name).second) return failure(origin, "key " + key->name + " appears twice");
        profile.keys.push_back(std::move(*key));
    }
    // Handled after every key, wherever "thermal" stands in the document.
    if (auto thermal = document.find("thermal"); thermal != document.end()) {
        if (!parseThermal(*thermal, profile, names, error)) return failure(origin, error);
    }
    ProfileLoadResult result;
    result.profile = std::move(profile);
    return result;
}

ProfileLoadResult loadProfileFile(const std::filesystem::path& path) {
    const std::string origin = path.string();
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return failure(origin, "no such profile file");
    // The size is checked before the file is opened, so an oversized one is never read into
    // memory.
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) return failure(origin, "cannot read: " + ec.message());
    if (size > kMaxProfileBytes) return failure(origin, "larger than 1 MiB; not a profile");
    std::ifstream in(path, std::ios::binary);
    if (!in) return failure(origin, "cannot open for reading");
    std::ostringstream text;
    // An empty file leaves the text empty, and parseProfile then reports it as invalid JSON.
    text << in.rdbuf();
    return parseProfile(text.str(), origin);
}

std::vector<std::filesystem::path> profileSearchDirectories(
    const std::optional<std::filesystem::path>& executable) {
    std::vector<std::filesystem::path> folders;
    if (executable && executable->has_parent_path()) {
        // Two levels up from the program: /usr/bin/tool gives /usr/share/tessary/smc-profiles. A
        // bare file name has no parent and adds no folder. Existence is not checked here;
        // loadProfile passes over folders without the file.
        folders.push_back(executable->parent_path().parent_path() / kInstalledProfileFolder);
    }
    const std::string_view sourceFolder = TESSARY_SMC_PROFILE_SOURCE_DIR;
    if (!sourceFolder.empty()) folders.emplace_back(sourceFolder);
    return folders;
}

ProfileLoadResult loadProfile(std::string_view nameOrPath,
                              const std::vector<std::filesystem::path>& searchDirectories) {
    // Any '/' makes it a path, with or without the extension; otherwise it must end in ".json"
    // with something before it. So "mine.json" is opened relative to the working directory, and
    // "mine" is looked up in the search folders.
    const bool looksLikePath = nameOrPath.find('/') != std::string_view::npos ||
                               (nameOrPath.size() > 5 && nameOrPath.ends_with(kProfileExtension));
    if (looksLikePath) return loadProfileFile(std::filesystem::path(nameOrPath));
    if (!isShippedName(nameOrPath)) {
        return failure(nameOrPath,
                       "not a profile name (lowercase letters, digits and dashes) nor a .json path");
    }
    std::string searched;
    for (const auto& folder : searchDirectories) {
        const auto candidate = folder / (std::string(nameOrPath) + kProfileExtension);
        std::error_code ec;
        // The first folder that has the file decides. If that file turns out invalid, its error is
        // returned and later folders are not tried.
        if (std::filesystem::is_regular_file(candidate, ec)) return loadProfileFile(candidate);
        searched += searched.empty() ? "" : ", ";
        searched += folder.string();
    }
    return failure(nameOrPath, "no shipped profile of that name (searched: " +
                                   (searched.empty() ? "nothing" : searched) + ")");
}

ProfileLoadResult loadShippedProfile(std::string_view name) {
    // Without an executable path, the only folder that can be searched is the one compiled in as
    // TESSARY_SMC_PROFILE_SOURCE_DIR; installed profiles are not looked at.
    return loadProfile(name, profileSearchDirectories(std::nullopt));
}

}  // namespace tessary::smc
