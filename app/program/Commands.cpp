/*
 * Carries out the status, call, defaults and session commands, each returning the process's exit
 * code, with results on stdout and errors on stderr. Status and call ask the running service over
 * the agent socket; status measures the machine itself when that fails. Writing a default stores
 * it first and then signals the process named in the lock file. Sessions are written straight to
 * the history store, but starting one requires the service's lock to be held. The socket, lock and
 * history paths all derive from ownBundleIdentifier, so these commands meet the service only if
 * both use the same identifier.
 */
#include "app/program/Commands.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string_view>

#include "Services/Agents/AgentToolCatalog.hpp"
#include "app/collectors/MachineCollector.hpp"
#include "app/collectors/SourceFiles.hpp"
#include "app/collectors/SourceRoots.hpp"
#include "app/server/AgentSocketClient.hpp"
#include "app/service/AppService.hpp"
#include "app/service/InstanceLock.hpp"
#include "app/sessions/FrameLog.hpp"
#include "app/sessions/SessionAnalysis.hpp"
#include "app/sessions/SessionStore.hpp"
#include "app/settings/AppSettings.hpp"
#include "app/tools/ReadingTools.hpp"
#include "platform/base/UniqueFd.hpp"
#include "platform/base/Version.hpp"
#include "platform/foundation/Bundle.hpp"

namespace tessary::app {

namespace {

constexpr const char kNoHome[] =
    "tessary: cannot find the home folder for the history and the agent socket\n";
constexpr const char kHowToStart[] = "systemctl --user start tessary, or run Tessary";

/// The running service's process, found through the instance lock it holds: none when no
/// service runs. A lock that is held but names no process is an error, never a guess.
Result<std::optional<pid_t>> runningService(const std::filesystem::path& lockFile) {
    auto held = InstanceLock::isHeld(lockFile);
    if (!held) return std::move(held).error();
    // Not running is a successful answer with an empty optional, so callers test the Result first
    // and the optional second.
    if (!*held) return std::optional<pid_t>();
    // O_NOFOLLOW refuses a symbolic link in the file's place, O_NONBLOCK keeps the open from
    // waiting should the path be a FIFO, and O_NOCTTY keeps a terminal from becoming the
    // controlling one.
    UniqueFd fd(::open(lockFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!fd) return Error::fromErrno("cannot read the lock file " + lockFile.string());
    char text[32] = {};
    const ssize_t n = ::pread(fd.get(), text, sizeof text - 1, 0);
    // A failed read gives an empty view, which ends in the "names no process" error below.
    std::string_view digits(text, n > 0 ? static_cast<std::size_t>(n) : 0);
    while (!digits.empty() && (digits.back() == '\n' || digits.back() == ' ')) digits.remove_suffix(1);
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    // The whole text must be one number: "4242" passes, "42x" stops early and is refused, and so
    // is a number too large for pid_t. Values up to 1 are refused because the result goes to
    // kill(), where 0 and negative numbers address groups of processes and 1 is init.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || pid <= 1)
        return Error{ErrorKind::Failure,
                     "Tessary is running but its lock file " + lockFile.string() + " names no process", 0};
    return std::optional<pid_t>(pid);
}

// The tool's argument names from its schema, required ones first and marked.
std::string argumentNames(const AgentTool& tool) {
    // The `false` turns exceptions off: an unparsable schema becomes a discarded value, fails
    // is_object() and yields no names.
    const auto schema = nlohmann::json::parse(tool.inputSchema, nullptr, false);
    if (!schema.is_object() || !schema.contains("properties") || !schema["properties"].is_object()) return {};
    const auto required = schema.value("required", nlohmann::json::array());
    std::string names;
    // Two passes put the required names first; within each, nlohmann::json gives the keys in
    // sorted order. Properties "limit" and "sort" with "sort" required read "sort (required),
    // limit".
    for (const bool wantRequired : {true, false}) {
        for (const auto& [name, property] : schema["properties"].items()) {
            const bool isRequired = std::find(required.begin(), required.end(), name) != required.end();
            if (isRequired != wantRequired) continue;
            if (!names.empty()) names += ", ";
            names += name + (isRequired ? " (required)" : "");
        }
    }
    return names;
}

// Names match exactly, case included; null means there is no such tool. The pointer refers to the
// catalogue's entry, so the caller frees nothing.
const AgentTool* findTool(std::string_view name) {
    for (const AgentTool& tool : AgentToolCatalog::tools())
        if (tool.name == name) return &tool;
    return nullptr;
}

}  // namespace

std::string ownBundleIdentifier() {
    return foundation::Bundle::mainBundle().bundleIdentifier().value_or(kAppBundleIdentifier);
}

std::string toolListing() {
    std::string text = "The tools (tessary call TOOL [ARGS-JSON]):\n";
    for (const AgentTool& tool : AgentToolCatalog::tools()) {
        std::string line = "  " + std::string(tool.name);
        // Titles start at column 30, or two spaces after a longer name: a 10-character name makes
        // a line of 12, padded to 30; a 29-character one makes 31, padded to 33.
        line.resize(std::max<std::size_t>(line.size() + 2, 30), ' ');
        line += tool.title;
        if (const std::string names = argumentNames(tool); !names.empty()) line += "; arguments: " + names;
        if (tool.destructive) line += "; changes the fans";
        text += line + "\n";
    }
    return text;
}

int runStatus(bool json) {
    if (auto paths = AppPaths::forUser(ownBundleIdentifier())) {
        auto reply =
            requestOverAgentSocket(paths->socketPath, kToolGetSystemSummary, nlohmann::json::object());
        if (reply) {
            auto parsed = nlohmann::json::parse(*reply, nullptr, false);
            // is_object() has to come first, because value() throws on anything else. A missing
            // "text" is added as null by operator[] and fails the string test. A reply that fails
            // here is not reported; the command goes on to measure for itself.
            if (parsed.is_object() && parsed.value("ok", false) && parsed["text"].is_string()) {
                if (json)
                    std::cout << parsed.value("json", nlohmann::json::object()).dump() << "\n";
                else
                    std::cout << parsed["text"].get<std::string>() << "\n(from the running service)\n";
                return kExitOk;
            }
        }
    }
    // No service: measure here, twice a second apart so rates mean something.
    MachineCollector collector(SourceRoots::fromEnvironment(), SteadyClock::instance(),
                               ThreadSleeper::instance());
    (void)collector.sample();
    ThreadSleeper::instance().sleepFor(std::chrono::seconds(1));
    const ToolAnswer summary = systemSummaryReply(collector.sample());
    if (json) {
        // Strings from the machine may hold bytes that are not UTF-8, on which dump() throws by
        // default; `replace` writes the replacement character instead. The -1 keeps the object on
        // one line.
        std::cout << summary.json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
        return kExitOk;
    }
    // Only the text form tells which source answered; the JSON form prints the bare object in both
    // cases.
    std::cout << summary.text << "\n(sampled directly: no running service answered on the agent socket)\n";
    return kExitOk;
}

// The tool name and the arguments are checked before the socket is touched, so a usage mistake is
// reported even when no service runs. Those mistakes exit with kExitUsage; an unreachable service
// or a refusal from the tool exits with kExitFailure.
int runCall(const CallCommand& command) {
    if (!command.tool) {
        std::cout << toolListing();
        return kExitOk;
    }
    const std::string& tool = *command.tool;
    if (findTool(tool) == nullptr) {
        std::fprintf(stderr, "tessary: there is no tool \"%s\". %s", tool.c_str(), toolListing().c_str());
        return kExitUsage;
    }
    nlohmann::json args = nlohmann::json::object();
    if (!command.argsText.empty()) {
        args = nlohmann::json::parse(command.argsText, nullptr, false);
        // Valid JSON is not enough: `[5]` parses but is refused, as arguments are looked up by
        // name. Empty text never gets here and leaves an empty object.
        if (args.is_discarded() || !args.is_object()) {
            std::fprintf(stderr, "tessary: ARGS-JSON must be a JSON object, such as '{\"limit\":5}'\n");
            return kExitUsage;
        }
    }
    auto paths = AppPaths::forUser(ownBundleIdentifier());
    if (!paths) {
        std::fputs(kNoHome, stderr);
        return kExitFailure;
    }
    auto reply = requestOverAgentSocket(paths->socketPath, tool, args);
    if (!reply) {
        std::fprintf(stderr, "tessary: %s\n", reply.error().message.c_str());
        return kExitFailure;
    }
    // The reply goes out as received, before any look inside. One whose "ok" is false is therefore
    // printed too and exits with kExitOk, so a script has to read "ok" itself.
    if (command.json) {
        std::cout << *reply << "\n";
        return kExitOk;
    }
    auto parsed = nlohmann::json::parse(*reply, nullptr, false);
    if (!parsed.is_object()) {
        std::fprintf(stderr, "tessary: the service's reply is not JSON\n");
        return kExitFailure;
    }
    if (parsed.value("ok", false) != true) {
        // find() is used so that a missing "error", or one that is not a string, gets the general
        // message. The temporary string behind c_str() lives until the fprintf call is complete.
        auto error = parsed.find("error");
        std::fprintf(stderr, "tessary: %s\n",
                     error != parsed.end() && error->is_string() ? error->get<std::string>().c_str()
                                                                 : "Tessary reported an error.");
        return kExitFailure;
    }
    // A successful reply without text prints an empty line and still succeeds.
    auto text = parsed.find("text");
    std::cout << (text != parsed.end() && text->is_string() ? text->get<std::string>() : std::string())
              << "\n";
    return kExitOk;
}

namespace {

// A refused key or value is the caller's to fix (2); a file that cannot be read or written is not (1).
int settingsFailure(const Error& error) {
    std::fprintf(stderr, "tessary: %s\n", error.message.c_str());
    return error.kind == ErrorKind::InvalidArgument ? kExitUsage : kExitFailure;
}

struct SettingRow {
    const char* key;
    std::string defaultValue;  ///< as `defaults read` shows it
};

// Every setting with the value a fresh install has, from the settings' own defaults.
std::array<SettingRow, 6> settingRows() {
    // listSettings compares these texts with what readAppSetting returns, so both must spell
    // values alike. With "yes" here for "true", an untouched setting would be shown as changed.
    const AppSettings fresh;
    auto text = [](const std::optional<std::string>& value) { return value ? *value : "(not set)"; };
    // A new setting needs a row and a larger array size. A size beyond the rows would leave a null
    // key at the end, which listSettings would try to turn into a string.
    return {{{kAllowAgentsKey, fresh.allowAgents ? "true" : "false"},
             {kGroupProcessesByAppKey, fresh.groupProcessesByApp ? "true" : "false"},
             {kAppTemperatureUnitKey, std::to_string(fresh.temperatureUnit)},
             {kPublicIPURLKey, text(fresh.publicIPURL)},
             {kFanCurvesKey, text(fresh.fanCurves)},
             {kMetricsListenKey, text(fresh.metricsListen)}}};
}

int listSettings(const foundation::UserDefaults& defaults) {
    constexpr std::string_view kDefaultMark = " (default)";
    // The listing is gathered first and printed at the end, so an error in a later row leaves no
    // half list on stdout.
    std::string text;
    for (const SettingRow& row : settingRows()) {
        auto value = readAppSetting(defaults, row.key);
        if (!value) return settingsFailure(value.error());
        std::string line = row.key;
        // Pads the key to a 22-character column. resize() also cuts, so keys have to stay shorter
        // than that.
        line.resize(22, ' ');
        line += *value;
        // Either the mark or an equal value counts, so a setting stored explicitly with its
        // default value gets no note either.
        const bool isDefault = value->ends_with(kDefaultMark) || *value == row.defaultValue;
        if (!isDefault) line += "   (default: " + row.defaultValue + ")";
        text += line + "\n";
    }
    std::cout << text
              << "temperatureUnit 0 is Celsius, 1 Fahrenheit. Change a setting with: tessary defaults write "
                 "KEY VALUE\n";
    return kExitOk;
}

// A written setting reaches a running service through SIGHUP, as `systemctl --user reload` sends it.
int reloadRunningService() {
    auto paths = AppPaths::forUser(ownBundleIdentifier());
    if (!paths) {
        std::fputs(kNoHome, stderr);
        return kExitFailure;
    }
    auto service = runningService(paths->lockFile);
    if (!service) {
        std::fprintf(stderr, "tessary: the setting is stored, but the running service cannot be found: %s\n",
                     service.error().message.c_str());
        return kExitFailure;
    }
    // Not an error: the value is stored and nothing has to be told about it.
    if (!*service) {
        std::printf("Tessary is not running; it takes the setting when it starts (%s).\n", kHowToStart);
        return kExitOk;
    }
    // Success means the signal was sent, not that the service has accepted the new value.
    if (::kill(**service, SIGHUP) != 0) {
        std::fprintf(stderr,
                     "tessary: the setting is stored, but Tessary (process %d) could not be told to re-read "
                     "it: %s; run systemctl --user reload tessary\n",
                     static_cast<int>(**service), std::strerror(errno));
        return kExitFailure;
    }
    std::printf("Tessary (process %d) re-reads its settings now.\n", static_cast<int>(**service));
    return kExitOk;
}

}  // namespace

// Reading without a key lists every setting. The exit code of a write is that of the reload once
// the value is stored, so kExitFailure can also mean that the value was saved but the service not
// reached.
int runDefaults(const DefaultsCommand& command) {
    foundation::UserDefaults defaults(kAppDefaultsDomain);
    if (!command.write) {
        // A surplus value is refused rather than ignored, so someone who typed read for write does
        // not believe the setting changed.
        if (command.value) {
            std::fprintf(stderr, "tessary: defaults read takes no VALUE\n");
            return kExitUsage;
        }
        if (!command.key) return listSettings(defaults);
        auto read = readAppSetting(defaults, *command.key);
        if (!read) return settingsFailure(read.error());
        std::cout << *read << "\n";
        return kExitOk;
    }
    if (!command.key) {
        std::fprintf(stderr, "tessary: defaults write needs a KEY and a VALUE\n");
        return kExitUsage;
    }
    if (!command.value) {
        std::fprintf(stderr, "tessary: defaults write needs a VALUE for \"%s\"\n", command.key->c_str());
        return kExitUsage;
    }
    // Storing comes before the signal; the other way round the service could re-read the old
    // value.
    if (auto written = writeAppSetting(defaults, *command.key, *command.value); !written)
        return settingsFailure(written.error());
    return reloadRunningService();
}

namespace {

// "firefox" stays as it is; a pid names the process ("firefox (pid 4242)"), or is refused.
Result<std::string> appLabel(const std::string& app) {
    // Only an all-digit text counts as a pid, which also keeps slashes and dots out of the /proc
    // path built below. Empty text needs its own test, since find_first_not_of finds nothing wrong
    // in it.
    if (app.empty() || app.find_first_not_of("0123456789") != std::string::npos) return app;
    const std::optional<std::string> name = readLine(SourceRoots::fromEnvironment().proc(app + "/comm"));
    if (!name || name->empty()) return Error{ErrorKind::NotFound, "there is no process with pid " + app, 0};
    return *name + " (pid " + app + ")";
}

}  // namespace

int runSession(const SessionCommand& command) {
    auto paths = AppPaths::forUser(ownBundleIdentifier());
    if (!paths) {
        std::fputs(kNoHome, stderr);
        return kExitFailure;
    }
    // Read once, so a session's default name and its start carry the same second.
    const std::int64_t now = std::time(nullptr);
    if (command.action == "start") {
        // Samples are taken by the service; without it a session would record nothing. A lock
        // that cannot even be looked at is not a running service either.
        auto running = InstanceLock::isHeld(paths->lockFile);
        if (!running) {
            std::fprintf(stderr, "tessary: cannot tell whether the Tessary service is running: %s\n",
                         running.error().message.c_str());
            return kExitFailure;
        }
        if (!*running) {
            std::fprintf(stderr,
                         "tessary: the Tessary service is not running; start it (%s), then the session\n",
                         kHowToStart);
            return kExitFailure;
        }
    }
    // Opened only after the service check, so a refused start does not touch the history file.
    auto store = SessionStore::open(paths->historyFile);
    if (!store) {
        std::fprintf(stderr, "tessary: %s\n", store.error().message.c_str());
        return kExitFailure;
    }
    // Wider than settingsFailure: a session id or pid that does not exist is also an argument the
    // caller can correct, hence kExitUsage.
    auto fail = [](const Error& error) {
        std::fprintf(stderr, "tessary: %s\n", error.message.c_str());
        return error.kind == ErrorKind::InvalidArgument || error.kind == ErrorKind::NotFound ? kExitUsage
                                                                                             : kExitFailure;
    };
    if (command.action == "start") {
        std::optional<std::string> app;
        if (!command.app.empty()) {
            auto label = appLabel(command.app);
            if (!label) return fail(label.error());
            app = *label;
        }
        std::string name = command.name;
        if (name.empty()) name = "Session of " + isoText(now);
        // Empty notes are passed as absent, not as an empty text.
        auto started = (*store)->start(
            name, app, command.notes.empty() ? std::nullopt : std::optional(command.notes), now);
        if (!started) return fail(started.error());
        std::cout << "Session " << started->id << " \"" << started->name
                  << "\" is recording; stop it with: tessary session stop\n";
        return kExitOk;
    }
    if (command.action == "stop") {
        auto stopped = (*store)->stop(now);
        if (!stopped) return fail(stopped.error());
        std::cout << "Session " << stopped->id << " \"" << stopped->name << "\" stopped after "
                  << (stopped->end.value_or(now) - stopped->start) << " s with " << stopped->sampleCount
                  << " samples. Analyse it with: tessary call get_performance_session '{\"session_id\":"
                  << stopped->id << "}'\n";
        return kExitOk;
    }
    if (command.action == "list") {
        auto sessions = (*store)->list(command.limit);
        if (!sessions) return fail(sessions.error());
        if (sessions->empty()) std::cout << "No performance sessions yet.\n";
        // A session without an end is the one still recording, so it has no length to print. App
        // and frame count appear only where there are any.
        for (const auto& s : *sessions) {
            std::cout << s.id << "  " << isoText(s.start) << "  "
                      << (s.end ? std::to_string(*s.end - s.start) + " s" : std::string("recording")) << "  "
                      << s.name;
            if (s.app) std::cout << "  [" << *s.app << "]";
            if (s.frameCount > 0) std::cout << "  " << s.frameCount << " frames";
            std::cout << "\n";
        }
        return kExitOk;
    }
    // attach-frames: the session first, so a wrong id or a session still recording is said
    // before a long file is read, and the log is checked against the session's length.
    auto session = (*store)->find(command.id);
    if (!session) return fail(session.error());
    // The lookup answers in layers: an error, then an empty optional for an unknown id, then the
    // session, whose missing end means it is still recording.
    if (!*session)
        return fail(Error{ErrorKind::NotFound, "There is no session " + std::to_string(command.id) + ".", 0});
    if (!(*session)->end)
        return fail(Error{
            ErrorKind::InvalidArgument,
            "Session " + std::to_string(command.id) + " is still recording; stop it before attaching frames.",
            0});
    auto frames = readMangoHudLog(command.file, sessionSecondsForFrames(**session));
    if (!frames) return fail(frames.error());
    if (auto attached = (*store)->attachFrames(command.id, *frames); !attached) return fail(attached.error());
    // The span starts where the first frame began, not where it ended. Three 10 ms frames ending
    // at 110, 120 and 130 ms span 100 to 130, so 3 * 1000 / 30 gives 100 FPS; counting from 110
    // would give 150. The front() calls need a first chunk with at least one frame.
    const double firstStartMs =
        frames->chunks().front().front().gapMs - frames->chunks().front().front().frameTimeMs;
    const double spanMs = frames->endMs() - firstStartMs;
    std::cout << "Attached " << frames->size() << " frames to session " << command.id;
    // Guards the division. Adding 0.5 before the cast rounds to the nearest whole number: 59.94
    // prints as 60.
    if (spanMs > 0)
        std::cout << " ("
                  << static_cast<long long>(static_cast<double>(frames->size()) * 1000.0 / spanMs + 0.5)
                  << " FPS on average)";
    std::cout << ".\n";
    return kExitOk;
}

}  // namespace tessary::app
