/*
 * Runs one ctl command: checks the operands, builds a JSON request, sends it through the
 * simulator's socket and prints the reply. A bad operand ends with the usage status before the
 * simulator is contacted; a failed exchange, a refusal or a reply of the wrong shape ends with the
 * failure status. The print functions convert the reply's fields before their first output, so a
 * field of the wrong type throws while stdout is still empty, and the caller reports it.
 */
#include "tools/tessary-smc-sim/ControlCommand.hpp"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/smc/SimulatorClient.hpp"
#include "tools/tessary-smc-sim/Arguments.hpp"

namespace tessary::smcsim {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// What parsing yields: the request goes to the simulator, while asJson stays here and only selects
// how the reply is printed.
struct Parsed {
    json request;
    bool asJson = false;
};

/// Key names may hold any byte when they come back from the journal; show them safely.
std::string printable(const std::string& text) {
    std::string out;
    // Works whether char is signed or not: a byte from 0x80 up is either negative and fails the
    // first test, or fails the second. Each replaced byte becomes one dot, so the length is kept.
    for (char c : text) out += (c >= 0x20 && c <= 0x7E) ? c : '.';
    return out;
}

std::string spacedHex(const std::string& hex) {
    std::string out;
    // Two digits make one byte: "0a1b2c" becomes "0a 1b 2c". With an odd length substr returns the
    // single digit left over.
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        if (i > 0) out += ' ';
        out += hex.substr(i, 2);
    }
    return out.empty() ? "-" : out;
}

std::string numberText(const json& value) {
    // Callers pass null when the reply has no value, which shows as a dash. Other numbers keep six
    // significant digits, so 1234567 prints as 1.23457e+06.
    if (!value.is_number()) return "-";
    char text[64];
    std::snprintf(text, sizeof text, "%.6g", value.get<double>());
    return text;
}

/// Builds the request of a parsed ctl command; a usage error as text. The command line parser
/// has checked the number of operands; their values are checked here.
std::optional<Parsed> parseCommand(const ControlArguments& arguments, std::string& error) {
    Parsed parsed;
    const std::string& command = arguments.command;
    const std::vector<std::string>& rest = arguments.operands;
    parsed.asJson = arguments.json;
    // Assigning to a key turns the initially null value into an object. For fans and temp this is
    // the whole request, so they have no branch below.
    parsed.request["command"] = command;
    if (command == "journal") {
        parsed.request["clear"] = arguments.clear;
    } else if (command == "read" || command == "remove") {
        parsed.request["key"] = rest.at(0);
    } else if (command == "write") {
        parsed.request["key"] = rest.at(0);
        // Sent as the text the user typed; whether it is a number or hexadecimal bytes is not
        // decided here.
        parsed.request["value"] = rest.at(1);
    } else if (command == "set-temp" || command == "load") {
        const auto number = parseNumber(rest.at(0));
        if (!number) {
            error = rest[0] + " is not a number";
            return std::nullopt;
        }
        parsed.request[command == "load" ? "percent" : "celsius"] = *number;
    } else if (command == "fail") {
        // Both are converted before either is reported, and COUNT is reported first when both are
        // wrong. The code travels as a signed number: 0xe00002c1 is sent as -536870207.
        const auto count = parseInteger(rest.at(1));
        const auto code = parseReturnCode(rest.at(2));
        if (!count) {
            error = "COUNT " + rest[1] + " is not a whole number";
            return std::nullopt;
        }
        if (!code) {
            error = "CODE " + rest[2] + " is not a 32-bit code (e.g. 0xe00002c1 or -536870207)";
            return std::nullopt;
        }
        parsed.request["key"] = rest[0];
        parsed.request["count"] = *count;
        parsed.request["code"] = *code;
        if (rest.size() == 4) parsed.request["operation"] = rest[3];
    }
    return parsed;
}

void printFans(const json& reply, bool asJson) {
    // ordered_json keeps the fields in the order written here, where plain json would sort them by
    // name. Fields absent from the reply get the defaults, and the int defaults make value()
    // return whole numbers, so 1200.7 RPM becomes 1200.
    ordered_json rows = ordered_json::array();
    for (const auto& fan : reply.value("fans", json::array())) {
        rows.push_back({{"index", fan.value("index", 0)},
                        {"mode", fan.value("mode", "")},
                        {"min", fan.value("min", 0)},
                        {"max", fan.value("max", 0)},
                        {"target", fan.value("target", 0)},
                        {"actual", fan.value("actual", 0)}});
    }
    // Tested before the empty case so that a machine without fans still gives valid JSON, an empty
    // array, instead of the sentence.
    if (asJson) {
        std::printf("%s\n", rows.dump().c_str());
        return;
    }
    if (rows.empty()) {
        std::printf("no fans\n");
        return;
    }
    std::printf("%-5s %-7s %7s %7s %7s %7s\n", "fan", "mode", "min", "max", "target", "actual");
    for (const auto& row : rows) {
        std::printf("%-5d %-7s %7lld %7lld %7lld %7lld\n", row["index"].get<int>(),
                    row["mode"].get<std::string>().c_str(), row["min"].get<long long>(),
                    row["max"].get<long long>(), row["target"].get<long long>(),
                    row["actual"].get<long long>());
    }
}

void printKey(const json& reply) {
    // The quotes around the type make a trailing space visible, as in "ui8 ".
    std::printf("%s  type \"%s\"  size %u  attributes 0x%02x  bytes %s  value %s\n",
                printable(reply.value("key", "")).c_str(), printable(reply.value("type", "")).c_str(),
                reply.value("size", 0u), reply.value("attributes", 0u),
                spacedHex(reply.value("bytes", "")).c_str(),
                numberText(reply.value("value", json())).c_str());
}

void printTemperature(const json& reply) {
    std::printf("CPU temperature %.2f °C (%s, load %.0f%%)\n", reply.value("celsius", 0.0),
                reply.value("pinned", false) ? "pinned" : "following the model", reply.value("load", 0.0));
}

void printJournal(const json& reply, bool asJson) {
    ordered_json rows = ordered_json::array();
    for (const auto& entry : reply.value("journal", json::array())) {
        rows.push_back({{"command", entry.value("command", "")},
                        {"key", entry.value("key", "")},
                        {"size", entry.value("size", 0u)},
                        {"type", entry.value("type", "")},
                        {"bytes", entry.value("bytes", "")},
                        {"returnCode", entry.value("returnCode", 0)}});
    }
    if (asJson) {
        // Compact output on one line. The replace handler makes dump write a substitute character
        // for bytes that are not valid UTF-8, where the default handler would throw.
        std::printf("%s\n", rows.dump(-1, ' ', false, ordered_json::error_handler_t::replace).c_str());
        return;
    }
    std::printf("%-7s %-4s %4s  %-6s %-24s %s\n", "command", "key", "size", "type", "bytes", "return code");
    for (const auto& row : rows) {
        const auto code = row["returnCode"].get<std::int32_t>();
        // The quotes bring a four-character type to the six columns of its heading. The code is
        // shown signed and as its 32-bit pattern, for example -536870207 (0xe00002c1), to match
        // both forms the fail command accepts.
        std::printf("%-7s %-4s %4u  \"%s\" %-24s %d (0x%x)\n", row["command"].get<std::string>().c_str(),
                    printable(row["key"].get<std::string>()).c_str(), row["size"].get<unsigned>(),
                    printable(row["type"].get<std::string>()).c_str(),
                    spacedHex(row["bytes"].get<std::string>()).c_str(), code,
                    static_cast<std::uint32_t>(code));
    }
}

}  // namespace

int runControl(const ControlArguments& arguments) {
    std::string error;
    auto parsed = parseCommand(arguments, error);
    if (!parsed) return usageError(error);

    smc::SimulatorClient client(arguments.socketPath);
    const auto answer = client.control(parsed->request.dump());
    if (!answer.json) {
        std::fprintf(stderr, "%s: %s\n", kProgramName, answer.error.c_str());
        return kExitFailure;
    }
    // With exceptions off, malformed text gives a discarded value, which is not an object either.
    // One test thus covers bad JSON and JSON of another kind, and it must come before value(),
    // which throws on anything but an object.
    const json reply = json::parse(*answer.json, nullptr, /*allow_exceptions=*/false);
    if (!reply.is_object()) {
        std::fprintf(stderr, "%s: the simulator answered something that is not a JSON object\n",
                     kProgramName);
        return kExitFailure;
    }
    if (!reply.value("ok", false)) {
        std::fprintf(stderr, "%s: %s\n", kProgramName,
                     reply.value("error", std::string("request failed")).c_str());
        return kExitFailure;
    }

    // value() falls back to its default only when a field is absent; a field that is present with
    // an unsuitable type throws, and so does a list entry that is not an object.
    try {
        const std::string& command = arguments.command;
        const std::vector<std::string>& words = arguments.operands;
        if (command == "fans")
            printFans(reply, parsed->asJson);
        else if (command == "read" || command == "write")
            printKey(reply);
        else if (command == "set-temp" || command == "load" || command == "temp")
            printTemperature(reply);
        else if (command == "journal")
            printJournal(reply, parsed->asJson);
        else if (command == "fail") {
            // Repeats the user's own words, so the count and code appear as typed. The operands
            // are known to be present because parseCommand has read all three.
            std::printf("the next %s calls for %s answer %s\n", words[1].c_str(), words[0].c_str(),
                        words[2].c_str());
        } else if (command == "remove") {
            std::printf("%s removed\n", words[0].c_str());
        }
    } catch (const nlohmann::json::exception& failure) {
        std::fprintf(stderr, "%s: unexpected reply from the simulator: %s\n", kProgramName, failure.what());
        return kExitFailure;
    }
    return kExitOk;
}

}  // namespace tessary::smcsim
