/*
 * Turns one request payload into one reply payload for the simulator daemon. handle() decodes the
 * payload and either passes open, call and close straight to the SimulatedSMC or hands control
 * JSON to control(), where dispatch() picks a handler by the "command" text. Handlers read or
 * change the same simulated machine that binary calls use, so a control write or an injected
 * failure acts on that shared state. They refuse a request by throwing ControlError, which
 * control() turns into a JSON reply. No lock is taken here.
 */
#include "platform/smc/SimulatorService.hpp"

#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/base/Text.hpp"
#include "platform/smc/SimValueCodec.hpp"
#include "platform/smc/SimulatorProtocol.hpp"

namespace tessary::smc {
namespace {

using nlohmann::json;

constexpr const char* kMalformedRequest = "malformed request";
// Both limits are inclusive and are also written out in the refusal text in dispatch(), so change
// them together.
constexpr double kLowestTemperature = -50.0;
constexpr double kHighestTemperature = 200.0;
// Small enough that failReply() can narrow the count to int without loss; its refusal text repeats
// the number.
constexpr std::int64_t kMaxFailCount = 1000000;

// Not derived from std::exception, so control() catches it separately and sends the message as it
// stands, without the "internal error" prefix.
struct ControlError {
    std::string message;
};

std::string hexBytes(std::span<const std::uint8_t> bytes) {
    std::string out;
    // Two digits and the terminating NUL; a byte never needs more, and %02x keeps the leading
    // zero, so 0a ff becomes "0aff".
    char digits[3];
    for (auto byte : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", byte);
        out += digits;
    }
    return out;
}

std::string commandName(std::uint8_t command) {
    switch (command) {
        case kCommandReadKeyInfo:
            return "info";
        case kCommandReadBytes:
            return "read";
        case kCommandWriteBytes:
            return "write";
        default:
            // Commands without a name still show up in the journal, as their decimal number.
            return std::to_string(command);
    }
}

std::optional<std::uint8_t> commandFromName(std::string_view name) {
    if (name == "info") return kCommandReadKeyInfo;
    if (name == "read") return kCommandReadBytes;
    if (name == "write") return kCommandWriteBytes;
    return std::nullopt;
}

// The result refers into the request, so it must not outlive it. A present field may still be null
// or of the wrong type; callers check that themselves.
const json& field(const json& request, const char* name) {
    auto it = request.find(name);
    if (it == request.end()) throw ControlError{std::string("missing \"") + name + "\""};
    return *it;
}

std::string keyField(const json& request) {
    const json& key = field(request, "key");
    // The string test must come first: get<std::string>() on another JSON type throws a library
    // exception, which would reach the client as an internal error instead of this message.
    if (!key.is_string() || !isValidFourCharName(key.get<std::string>())) {
        throw ControlError{"KEY must be four printable ASCII characters, e.g. F0Tg"};
    }
    return key.get<std::string>();
}

double numberField(const json& request, const char* name) {
    const json& value = field(request, name);
    if (!value.is_number() || !std::isfinite(value.get<double>()))
        throw ControlError{std::string(name) + " must be a number"};
    return value.get<double>();
}

// Takes the digits after the 0x prefix. "0aff" gives the bytes 0a ff; "0af" (odd length), an empty
// text or a pair that is not hexadecimal gives nothing.
std::optional<std::vector<std::uint8_t>> parseRequestHex(std::string_view text) {
    if (text.size() % 2 != 0 || text.empty()) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        auto byte = hexByte(text.substr(i, 2));
        if (!byte) return std::nullopt;
        bytes.push_back(*byte);
    }
    return bytes;
}

std::string returnCodeText(ReturnCode code) {
    char text[48];
    // Shows both spellings of a code, e.g. "-536870207 (0xe00002c1)".
    std::snprintf(text, sizeof text, "%d (0x%x)", code, static_cast<std::uint32_t>(code));
    return text;
}

json keyDescription(const SimulatedKey& key) {
    json out = {{"key", key.name},
                {"type", key.type},
                {"size", key.size()},
                {"attributes", key.attributes},
                {"bytes", hexBytes(key.bytes)}};
    // The raw bytes are given regardless; "value" is null when the codec has no number for this
    // type and these bytes.
    if (auto value = simvalue::decode(key.type, key.bytes))
        out["value"] = *value;
    else
        out["value"] = nullptr;
    return out;
}

/// Whole RPM for display; a key holding something that is not a number shows as 0.
long long rpm(double value) {
    // Far inside the range of long long, since the result of llround is unspecified for a value
    // that does not fit.
    constexpr double kLimit = 1e15;
    return std::isfinite(value) && std::fabs(value) < kLimit ? std::llround(value) : 0;
}

json fansReply(const SimulatedSMC& smc) {
    json fans = json::array();
    for (const auto& fan : smc.fans()) {
        fans.push_back({{"index", fan.index},
                        {"mode", fan.manual ? "manual" : "auto"},
                        {"min", rpm(fan.minimum)},
                        {"max", rpm(fan.maximum)},
                        {"target", rpm(fan.target)},
                        {"actual", rpm(fan.actual)}});
    }
    return {{"fans", fans}};
}

json readReply(const SimulatedSMC& smc, const std::string& name) {
    auto key = smc.key(name);
    if (!key) throw ControlError{"no key " + name + " on this machine"};
    return keyDescription(*key);
}

json writeReply(SimulatedSMC& smc, const json& request) {
    const std::string name = keyField(request);
    const json& value = field(request, "value");
    if (!value.is_string() || value.get<std::string>().empty())
        throw ControlError{"VALUE must be a number or 0x followed by hexadecimal bytes"};
    const std::string text = value.get<std::string>();
    // Looked up before the text is parsed, because the key's size limits hexadecimal input and its
    // type decides how a number is encoded.
    auto key = smc.key(name);
    if (!key) throw ControlError{"no key " + name + " on this machine"};

    std::vector<std::uint8_t> bytes;
    // Tested before the number path, as std::stod would itself read "0x10" as 16. Here the digits
    // are the key's raw bytes and bypass the codec.
    if (text.starts_with("0x") || text.starts_with("0X")) {
        auto parsed = parseRequestHex(std::string_view(text).substr(2));
        if (!parsed) throw ControlError{"VALUE " + text + " is not whole hexadecimal bytes"};
        // Fewer bytes than the key holds pass this check and go on to writeKey() at their own
        // length.
        if (parsed->size() > key->size()) {
            throw ControlError{"VALUE has " + std::to_string(parsed->size()) + " bytes; " + name + " holds " +
                               std::to_string(key->size())};
        }
        bytes = std::move(*parsed);
    } else {
        std::size_t used = 0;
        double number = 0;
        try {
            number = std::stod(text, &used);
        } catch (const std::exception&) {
            // Reached for text with no number in front and for one out of double's range. Zero
            // can't equal the size of the text, which is known not to be empty, so the check below
            // refuses it.
            used = 0;
        }
        // The whole text must be used: for "12abc" stod stops after 2 of 5 characters. The finite
        // test is needed because stod accepts "inf" and "nan".
        if (used != text.size() || !std::isfinite(number))
            throw ControlError{"VALUE " + text + " is not a number"};
        auto encoded = simvalue::encode(key->type, key->size(), number);
        if (!encoded)
            throw ControlError{"type \"" + key->type + "\" of " + name + " takes hexadecimal bytes (0x...)"};
        bytes = std::move(*encoded);
    }
    const ReturnCode code = smc.writeKey(name, bytes);
    if (code == kReturnNotPrivileged) throw ControlError{name + " is read-only"};
    if (code != kReturnSuccess)
        throw ControlError{"write of " + name + " failed with " + returnCodeText(code)};
    // Read back from the machine rather than echoed, so the reply shows what the key holds after
    // the write.
    return readReply(smc, name);
}

json failReply(SimulatedSMC& smc, const json& request) {
    const std::string name = keyField(request);
    const json& count = field(request, "count");
    if (!count.is_number_integer() || count.get<std::int64_t>() < 1 ||
        count.get<std::int64_t>() > kMaxFailCount) {
        throw ControlError{"COUNT must be a whole number from 1 to 1000000"};
    }
    const json& code = field(request, "code");
    // Accepts the signed and the unsigned spelling of a 32-bit code, hence a range from the int32
    // minimum to the uint32 maximum.
    const bool codeFits =
        code.is_number_integer() && code.get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
        code.get<std::int64_t>() <= static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max());
    if (!codeFits) throw ControlError{"CODE must be a 32-bit integer, e.g. 0xe00002c1 or -536870207"};
    // Stays empty when "operation" is absent or null. A value that is not a string, or is an
    // unknown name, also leaves it empty but is refused inside the block.
    std::optional<std::uint8_t> command;
    if (auto it = request.find("operation"); it != request.end() && !it->is_null()) {
        if (it->is_string()) command = commandFromName(it->get<std::string>());
        if (!command) throw ControlError{"the operation must be info, read or write"};
    }
    // Going through uint32 folds both spellings into one code: 3758097089 (0xe00002c1) and
    // -536870207 have the same 32 bits.
    const auto returnCode = static_cast<ReturnCode>(static_cast<std::uint32_t>(code.get<std::int64_t>()));
    smc.failNextCalls(name, static_cast<int>(count.get<std::int64_t>()), returnCode, command);
    return json::object();
}

json journalReply(SimulatedSMC& smc, const json& request) {
    json entries = json::array();
    for (const auto& entry : smc.journal()) {
        entries.push_back({{"command", commandName(entry.command)},
                           {"key", entry.key},
                           {"size", entry.dataSize},
                           {"type", entry.dataType},
                           {"bytes", hexBytes(entry.bytes)},
                           {"returnCode", entry.returnCode}});
    }
    // Cleared after the entries have been copied into the reply, so the client still receives what
    // is being dropped. Anything but a literal true leaves the journal alone.
    if (auto clear = request.find("clear");
        clear != request.end() && clear->is_boolean() && clear->get<bool>()) {
        smc.clearJournal();
    }
    return {{"journal", entries}};
}

json temperatureReply(const SimulatedSMC& smc) {
    return {
        {"celsius", smc.cpuTemperature()}, {"pinned", smc.temperaturePinned()}, {"load", smc.loadPercent()}};
}

// Each handler returns a JSON object, if only an empty one, because control() adds "ok" to it.
json dispatch(SimulatedSMC& smc, const json& request) {
    if (!request.is_object()) throw ControlError{"a control request is a JSON object"};
    const json& command = field(request, "command");
    if (!command.is_string()) throw ControlError{"\"command\" must be a text"};
    const std::string name = command.get<std::string>();
    if (name == "fans") return fansReply(smc);
    if (name == "read") return readReply(smc, keyField(request));
    if (name == "write") return writeReply(smc, request);
    if (name == "set-temp") {
        const double celsius = numberField(request, "celsius");
        if (celsius < kLowestTemperature || celsius > kHighestTemperature)
            throw ControlError{"CELSIUS must lie between -50 and 200"};
        smc.pinTemperature(celsius);
        return temperatureReply(smc);
    }
    if (name == "load") {
        const double percent = numberField(request, "percent");
        if (percent < 0 || percent > 100) throw ControlError{"PERCENT must lie between 0 and 100"};
        // Replies with the temperature state as it stands right after the change, as set-temp
        // does.
        smc.setLoad(percent);
        return temperatureReply(smc);
    }
    if (name == "temp") return temperatureReply(smc);
    if (name == "fail") return failReply(smc, request);
    if (name == "remove") {
        const std::string key = keyField(request);
        if (!smc.removeKey(key)) throw ControlError{"no key " + key + " on this machine"};
        return json::object();
    }
    if (name == "journal") return journalReply(smc, request);
    throw ControlError{"unknown command \"" + name + "\""};
}

}  // namespace

std::string SimulatorService::control(std::string_view requestJson) {
    json reply;
    try {
        // With exceptions off, bad JSON comes back as a discarded value, which gets its own
        // message below instead of the parser's.
        const json request =
            json::parse(requestJson.begin(), requestJson.end(), nullptr, /*allow_exceptions=*/false);
        if (request.is_discarded()) throw ControlError{"the control request is not valid JSON"};
        reply = dispatch(smc_, request);
        reply["ok"] = true;
    } catch (const ControlError& error) {
        reply = {{"ok", false}, {"error", error.message}};
    } catch (const std::exception& error) {
        // One place turns anything unforeseen into a reply instead of a dead daemon.
        reply = {{"ok", false}, {"error", std::string("internal error: ") + error.what()}};
    }
    // Key names arrive from clients and may hold any byte; never fail on them here.
    return reply.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The flag in the reply tells whether the connection is to be closed. It is true just for a
// payload that can't be decoded; a refused control command is an ordinary ControlReply with "ok"
// false, and the client can go on using its connection.
SimulatorService::Reply SimulatorService::handle(std::span<const std::uint8_t> payload) {
    const auto request = wire::decodeRequest(payload);
    if (!request) return {wire::textReplyPayload(wire::MessageType::Error, kMalformedRequest), true};
    if (const auto* call = std::get_if<wire::CallRequest>(&*request)) {
        // Zeroed first, because the record is sent back whatever the code, including when the call
        // fails.
        Record output{};
        const ReturnCode code = smc_.call(call->handle, call->selector, call->record, output);
        return {wire::callReplyPayload(code, output), false};
    }
    if (std::holds_alternative<wire::OpenRequest>(*request)) {
        const auto handle = smc_.open();
        // A failed open carries handle 0, which the client also treats as no handle.
        return {wire::openReplyPayload(handle ? kReturnSuccess : kReturnNotFound, handle.value_or(0)), false};
    }
    if (const auto* close = std::get_if<wire::CloseRequest>(&*request)) {
        smc_.close(close->handle);
        // Success is reported whatever handle was named; the reply just confirms that the request
        // was processed.
        return {wire::closeReplyPayload(kReturnSuccess), false};
    }
    // The one alternative left after the three tests above. A new type added to wire::Request
    // needs its own branch before this line, or std::get throws.
    const auto& control = std::get<wire::ControlRequest>(*request);
    return {wire::textReplyPayload(wire::MessageType::ControlReply, this->control(control.json)), false};
}

}  // namespace tessary::smc
