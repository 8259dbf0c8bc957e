// tessary-fanctl: the desktop application's fan control, as a command, for tests, the demo
// and whoever drives the helper by hand.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Services/SMCHelperWire.hpp"
#include "platform/base/CommandLine.hpp"
#include "platform/base/Result.hpp"
#include "platform/base/UniqueFd.hpp"
#include "platform/base/Version.hpp"
#include "platform/xpc/FramedSocket.hpp"

namespace {

using tessary::helperwire::Reply;
using tessary::helperwire::Request;

using tessary::helperwire::kDefaultSocketPath;
using tessary::helperwire::kSocketPathVariable;
constexpr const char* kPrefix = "tessary-fanctl: ";
constexpr const char* kUsageHint =
    "usage: tessary-fanctl [--socket PATH] COMMAND; run 'tessary-fanctl --help' for the commands.\n";
constexpr const char* kFooter =
    "The socket is --socket, else $TESSARY_HELPER_SOCKET, else the helper's default socket. Options may "
    "come in any order. Exit status: 0 done, 1 the helper said no, 2 the command line was wrong, 3 the "
    "helper could not be reached or refused this program.";

// These values are what scripts see, and kFooter repeats them in words, so the two must change
// together. kUsageError also covers a curve that cannot be read.
enum Exit { kOk = 0, kRefusedByHelper = 1, kUsageError = 2, kUnreachable = 3 };

// One byte of the request names the operation; the rest of the frame is the curve.
constexpr std::size_t kMaxCurveBytes = tessary::xpc::kMaxFrameSize - 1;

// Returns the exit status instead of exiting, so the caller can print and record the failure in
// one expression.
int usage(const std::string& problem) {
    std::cerr << kPrefix << problem << "\n" << kUsageHint;
    return kUsageError;
}

// Accepts the whole text or nothing: "12x" yields 12 but stops at the x, so it is refused, and so
// are " 12" and "+12", which from_chars does not take. A number beyond int64_t is reported through
// the error code and refused too.
std::optional<std::int64_t> parseInteger(std::string_view text) {
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

std::string tooLarge() { return "the curve is larger than " + std::to_string(kMaxCurveBytes) + " bytes"; }

// At most one byte past the limit from `fd`, so an endless source cannot fill the memory.
tessary::Result<std::vector<std::uint8_t>> readBounded(int fd, const std::string& name) {
    std::vector<std::uint8_t> bytes;
    std::uint8_t buffer[65536];
    while (bytes.size() <= kMaxCurveBytes) {
        // The size can reach kMaxCurveBytes + 1 and no more, and only that extra byte ends the
        // loop. A source of exactly kMaxCurveBytes gets one more read, which returns 0, and is
        // accepted.
        const std::size_t want = std::min(sizeof buffer, kMaxCurveBytes + 1 - bytes.size());
        ssize_t got = ::read(fd, buffer, want);
        // A signal arrived before any data did; nothing was lost, so the read is repeated.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return tessary::Error::fromErrno("cannot read " + name);
        if (got == 0) return bytes;
        bytes.insert(bytes.end(), buffer, buffer + got);
    }
    return tessary::Error{tessary::ErrorKind::TooLarge, tooLarge()};
}

// The whole of FILE, which must be a regular file, or of standard input for "-".
tessary::Result<std::vector<std::uint8_t>> readCurve(const std::string& file) {
    if (file == "-") return readBounded(STDIN_FILENO, "standard input");
    // Non-blocking, so a FIFO without a writer cannot hold us before we see what it is.
    tessary::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid()) return tessary::Error::fromErrno("cannot read " + file);
    struct stat info {};
    // Asks about the open descriptor, not the path, so the answer holds for the file that will be
    // read even if the name is replaced meanwhile.
    if (::fstat(fd.get(), &info) != 0) return tessary::Error::fromErrno("cannot read " + file);
    if (!S_ISREG(info.st_mode)) {
        return tessary::Error{tessary::ErrorKind::InvalidArgument,
                              "cannot read " + file + ": not a regular file"};
    }
    // Refuses a large file before reading any of it. The file may still grow afterwards, so
    // readBounded keeps its own limit.
    if (static_cast<std::uintmax_t>(info.st_size) > kMaxCurveBytes) {
        return tessary::Error{tessary::ErrorKind::TooLarge, tooLarge()};
    }
    return readBounded(fd.get(), file);
}

// Why no command was recognised: none given, or a word that names none.
std::string missingCommand(CLI::App& app, int argc, char** argv) {
    // Goes through the raw words again and stops at the first that explains the failure. For
    // "--socket /tmp/s foo" it steps over the option and its value and returns "unknown command:
    // foo".
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--socket") {
            ++i;  // its value
            continue;
        }
        if (word == "--help" || word == "-h" || word == "--version" || word.rfind("--socket=", 0) == 0)
            continue;
        if (word.rfind("-", 0) == 0) return "unknown option: " + word;
        const auto commands = app.get_subcommands({});
        const bool known = std::any_of(commands.begin(), commands.end(),
                                       [&](const CLI::App* command) { return command->get_name() == word; });
        if (!known) return "unknown command: " + word;
    }
    return "no command given";
}

// Either `request` is set and main sends it, or it is empty and main returns exitCode at once. Any
// message has been printed by then.
struct Parsed {
    std::string socketPath;
    std::optional<Request> request;
    int exitCode = kOk;  // set with no request when parsing failed or help was shown
};

Parsed parse(int argc, char** argv) {
    Parsed parsed;
    // An empty variable counts as unset. The path chosen here is only the starting value, which
    // --socket overwrites when it is given.
    const char* fromEnvironment = std::getenv(kSocketPathVariable);
    parsed.socketPath =
        (fromEnvironment != nullptr && *fromEnvironment != '\0') ? fromEnvironment : kDefaultSocketPath;

    CLI::App app{"The desktop application's fan control, through the fan-control helper.", "tessary-fanctl"};
    app.get_formatter()->label("Usage", "usage");
    // Exactly one command per run, which is why `set` and `reset` can both store their FAN in the
    // same variable.
    app.require_subcommand(1);
    app.footer(kFooter);
    app.set_version_flag("--version", std::string("tessary-fanctl ") + tessary::kProjectVersion,
                         "Print this program's version and exit (the version command asks the helper)");
    app.add_option("--socket", parsed.socketPath, "The helper's socket")->type_name("PATH");

    // Numbers are taken as text and checked here, for messages that name the argument.
    std::string fan, rpm, minimum, maximum, file;
    auto* set = app.add_subcommand("set", "Drive fan FAN at RPM, held within [--min, --max]");
    set->add_option("FAN", fan, "Fan index")->required();
    set->add_option("RPM", rpm, "Wanted speed")->required();
    set->add_option("--min", minimum, "Lowest speed allowed")->required();
    set->add_option("--max", maximum, "Highest speed allowed")->required();
    auto* reset = app.add_subcommand("reset", "Hand fan FAN back to automatic control");
    reset->add_option("FAN", fan, "Fan index")->required();
    auto* resetAll = app.add_subcommand("reset-all", "Stop any curve and hand every fan back");
    auto* curve = app.add_subcommand("curve", "Apply the fan curve JSON in FILE ('-' reads standard input)");
    curve->add_option("FILE", file, "Curve JSON file, or - for standard input")->required();
    auto* stopCurve = app.add_subcommand("stop-curve", "Stop the curve and hand its fans back");
    auto* version = app.add_subcommand("version", "The helper's version");
    // Has to follow the last add_subcommand, since it visits the commands defined so far.
    // Fallthrough hands an option that a command does not know to the parent, so --socket also
    // works after the command's name.
    for (CLI::App* command : app.get_subcommands({})) command->fallthrough();  // --socket anywhere

    // Called without an argument, get_subcommands lists only the commands found on the command
    // line. When there are none, missingCommand's wording replaces the parser's own.
    if (auto done = tessary::parseCommandLine(app, argc, argv, [&](const std::string& refused) {
            return usage(app.get_subcommands().empty() ? missingCommand(app, argc, argv) : refused);
        })) {
        parsed.exitCode = *done;
        return parsed;
    }

    // On bad text it prints the message and sets exitCode, leaving the request empty, so the
    // caller needs no error branch.
    auto integer = [&](const std::string& text, const char* what) -> std::optional<std::int64_t> {
        auto value = parseInteger(text);
        if (!value) parsed.exitCode = usage(std::string(what) + " must be a whole number: " + text);
        return value;
    };
    if (set->parsed()) {
        // Each value is parsed only if the one before it was good, so a wrong line gives one
        // message, about its first bad argument. With RPM "fast", `speed` is empty and the limits
        // are not looked at. A filled `high` therefore means the other three are filled too.
        auto fanId = integer(fan, "FAN");
        auto speed = fanId ? integer(rpm, "RPM") : std::nullopt;
        auto low = speed ? integer(minimum, "--min") : std::nullopt;
        auto high = low ? integer(maximum, "--max") : std::nullopt;
        if (high) parsed.request = Request::setFanSpeed(*fanId, *speed, *low, *high);
    } else if (reset->parsed()) {
        if (auto fanId = integer(fan, "FAN")) parsed.request = Request::resetFan(*fanId);
    } else if (curve->parsed()) {
        // Read before any connection is made, so a bad file is reported even when no helper runs.
        auto bytes = readCurve(file);
        if (!bytes) {
            std::cerr << kPrefix << bytes.error().message << "\n";
            parsed.exitCode = kUsageError;
            return parsed;
        }
        parsed.request = Request::applyCurve(std::move(bytes).value());
    } else if (resetAll->parsed()) {
        parsed.request = Request::resetAllFans();
    } else if (stopCurve->parsed()) {
        parsed.request = Request::stopCurve();
    } else if (version->parsed()) {
        parsed.request = Request::getVersion();
    }
    return parsed;
}

// Results go to standard output and refusals to standard error, so a script can capture the
// version alone.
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
    // Relies on ErrorReply being the one kind left: std::get would throw for a further kind of
    // Reply, which needs its own branch above.
    std::cerr << kPrefix << "the helper rejected the request: "
              << std::get<tessary::helperwire::ErrorReply>(reply).message << "\n";
    return kRefusedByHelper;
}

}  // namespace

int main(int argc, char** argv) {
    Parsed parsed = parse(argc, argv);
    if (!parsed.request) return parsed.exitCode;

    auto connected = tessary::helperwire::SMCHelperClient::connect(parsed.socketPath);
    if (!connected) {
        std::cerr << kPrefix << connected.error().message << "\n";
        return kUnreachable;
    }
    // The listener can take a connection and then close it unanswered, so a refusal may show up
    // only here. It therefore gets the same exit status as a failed connect.
    auto reply = connected->call(*parsed.request);
    if (!reply) {
        std::cerr << kPrefix << reply.error().message << "\n";
        return kUnreachable;
    }
    return report(*reply);
}
