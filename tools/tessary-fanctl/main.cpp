// tessary-fanctl: the desktop application's fan control, as a command, for tests, the demo
// and whoever drives the helper by hand.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Services/SMCHelperWire.hpp"
#include "platform/xpc/FramedSocket.hpp"

namespace {

using tessary::helperwire::Reply;
using tessary::helperwire::Request;

using tessary::helperwire::kDefaultSocketPath;
using tessary::helperwire::kSocketPathVariable;
constexpr const char* kPrefix = "tessary-fanctl: ";
constexpr const char* kUsage =
    "usage: tessary-fanctl [--socket PATH] COMMAND\n"
    "commands:\n"
    "  set FAN RPM --min N --max N   drive fan FAN at RPM, held within [N, N]\n"
    "  reset FAN                     hand fan FAN back to automatic control\n"
    "  reset-all                     stop any curve and hand every fan back\n"
    "  curve FILE                    apply the fan curve JSON in FILE ('-' reads standard input)\n"
    "  stop-curve                    stop the curve and hand its fans back\n"
    "  version                       the helper's version\n"
    "The socket is PATH, else $TESSARY_HELPER_SOCKET, else the helper's default socket.\n"
    "Exit status: 0 ok, 1 the helper said no, 2 bad usage, 3 the helper could not be reached or refused "
    "us.\n";

enum Exit { kOk = 0, kRefusedByHelper = 1, kUsageError = 2, kUnreachable = 3 };

int usage(const std::string& problem) {
    std::cerr << kPrefix << problem << "\n" << kUsage;
    return kUsageError;
}

std::optional<std::int64_t> parseInteger(std::string_view text) {
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// The whole of FILE, or of standard input for "-"; nothing when it cannot be read.
std::optional<std::vector<std::uint8_t>> readCurve(const std::string& file, std::string& error) {
    std::vector<std::uint8_t> bytes;
    if (file == "-") {
        bytes.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } else {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            error = "cannot read " + file;
            return std::nullopt;
        }
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // One byte of the request names the operation; the rest of the frame is the curve.
    if (bytes.size() + 1 > tessary::xpc::kMaxFrameSize) {
        error = "the curve is larger than " + std::to_string(tessary::xpc::kMaxFrameSize - 1) + " bytes";
        return std::nullopt;
    }
    return bytes;
}

struct Parsed {
    std::string socketPath;
    std::optional<Request> request;
    int exitCode = kOk;  // set with no request when parsing failed
};

Parsed parse(int argc, char** argv) {
    Parsed parsed;
    const char* fromEnvironment = std::getenv(kSocketPathVariable);
    parsed.socketPath =
        (fromEnvironment != nullptr && *fromEnvironment != '\0') ? fromEnvironment : kDefaultSocketPath;

    std::vector<std::string> args(argv + 1, argv + argc);
    std::size_t i = 0;
    if (i < args.size() && (args[i] == "--help" || args[i] == "-h")) {
        std::cout << kUsage;
        return parsed;
    }
    if (i < args.size() && args[i] == "--socket") {
        if (i + 1 >= args.size()) {
            parsed.exitCode = usage("--socket needs a path");
            return parsed;
        }
        parsed.socketPath = args[i + 1];
        i += 2;
    }
    if (i >= args.size()) {
        parsed.exitCode = usage("no command given");
        return parsed;
    }
    const std::string command = args[i++];
    std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    auto integer = [&](const std::string& text, const char* what) -> std::optional<std::int64_t> {
        auto value = parseInteger(text);
        if (!value) parsed.exitCode = usage(std::string(what) + " must be a whole number: " + text);
        return value;
    };

    if (command == "set") {
        if (rest.size() != 6 || rest[2] != "--min" || rest[4] != "--max") {
            parsed.exitCode = usage("set needs FAN RPM --min N --max N");
            return parsed;
        }
        auto fan = integer(rest[0], "FAN");
        auto rpm = fan ? integer(rest[1], "RPM") : std::nullopt;
        auto minimum = rpm ? integer(rest[3], "--min") : std::nullopt;
        auto maximum = minimum ? integer(rest[5], "--max") : std::nullopt;
        if (maximum) parsed.request = Request::setFanSpeed(*fan, *rpm, *minimum, *maximum);
    } else if (command == "reset") {
        if (rest.size() != 1) {
            parsed.exitCode = usage("reset needs FAN");
            return parsed;
        }
        if (auto fan = integer(rest[0], "FAN")) parsed.request = Request::resetFan(*fan);
    } else if (command == "curve") {
        if (rest.size() != 1) {
            parsed.exitCode = usage("curve needs FILE (or - for standard input)");
            return parsed;
        }
        std::string error;
        auto curve = readCurve(rest[0], error);
        if (!curve) {
            std::cerr << kPrefix << error << "\n";
            parsed.exitCode = kUsageError;
            return parsed;
        }
        parsed.request = Request::applyCurve(std::move(*curve));
    } else if (command == "reset-all" || command == "stop-curve" || command == "version") {
        if (!rest.empty()) {
            parsed.exitCode = usage(command + " takes no arguments");
            return parsed;
        }
        if (command == "reset-all") parsed.request = Request::resetAllFans();
        if (command == "stop-curve") parsed.request = Request::stopCurve();
        if (command == "version") parsed.request = Request::getVersion();
    } else {
        parsed.exitCode = usage("unknown command: " + command);
    }
    return parsed;
}

int report(const Reply& reply) {
    if (const auto* status = std::get_if<tessary::helperwire::StatusReply>(&reply)) {
        if (status->success) {
            std::cout << "ok\n";
            return kOk;
        }
        std::cerr << kPrefix << status->message.value_or("the helper reported a failure without a message")
                  << "\n";
        return kRefusedByHelper;
    }
    if (const auto* version = std::get_if<tessary::helperwire::VersionReply>(&reply)) {
        std::cout << version->version << "\n";
        return kOk;
    }
    std::cerr << kPrefix << "the helper rejected the request: "
              << std::get<tessary::helperwire::ErrorReply>(reply).message << "\n";
    return kRefusedByHelper;
}

}  // namespace

int main(int argc, char** argv) {
    Parsed parsed = parse(argc, argv);
    if (!parsed.request) return parsed.exitCode;

    auto connected = tessary::helperwire::SMCHelperClient::connect(parsed.socketPath);
    if (auto* error = std::get_if<tessary::xpc::CallError>(&connected)) {
        std::cerr << kPrefix << error->message << "\n";
        return kUnreachable;
    }
    auto reply = std::get<tessary::helperwire::SMCHelperClient>(connected).call(*parsed.request);
    if (auto* error = std::get_if<tessary::xpc::CallError>(&reply)) {
        std::cerr << kPrefix << error->message << "\n";
        return kUnreachable;
    }
    return report(std::get<Reply>(reply));
}
