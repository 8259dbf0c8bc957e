// Tessary for Linux: the service (no arguments) and the commands for people.

#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "app/collectors/MachineCollector.hpp"
#include "app/server/AgentSocketClient.hpp"
#include "app/service/AppService.hpp"
#include "app/service/InstanceLock.hpp"
#include "app/sessions/FrameLog.hpp"
#include "app/sessions/SessionAnalysis.hpp"
#include "app/sessions/SessionStore.hpp"
#include "app/settings/AppSettings.hpp"
#include "app/tools/ReadingTools.hpp"
#include "platform/foundation/Bundle.hpp"
#include "platform/log/Logger.hpp"

namespace {

using namespace tessary;
using namespace tessary::app;

constexpr const char kDefaultBundleIdentifier[] = "com.orvane.Tessary";
constexpr const char kNoHome[] =
    "tessary: cannot find the home folder for the history and the agent socket\n";

const log::Logger& mainLog() {
    static const log::Logger logger("com.orvane.Tessary", "Main");
    return logger;
}

std::string ownBundleIdentifier() {
    return foundation::Bundle::mainBundle().bundleIdentifier().value_or(kDefaultBundleIdentifier);
}

int runService() {
    auto paths = AppPaths::forUser(ownBundleIdentifier());
    if (!paths) {
        std::fputs(kNoHome, stderr);
        return 1;
    }
    auto lock = InstanceLock::acquire(paths->lockFile);
    if (!lock) {
        std::fprintf(stderr, "tessary: %s\n", lock.error().message.c_str());
        return lock.error().kind == ErrorKind::Unavailable ? 3 : 1;
    }
    // Buffers of 128 KiB and more (request lines up to 1 MiB, 32 at a time) get pages of their
    // own that go back to the system when freed and grow in place. Left to glibc, the threshold
    // rises after the first such buffer is freed, and later ones stay resident in the
    // connection threads' arenas long after their requests.
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    // Signals are taken by sigwait on this thread only; every thread started later inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&signals, s);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    ::umask(0077);  // history, lock and socket are the user's alone; the snapshot sets its own mode

    MachineCollector collector(SourceRoots::fromEnvironment(), SteadyClock::instance(),
                               ThreadSleeper::instance());
    MachineCollectorSource source(collector);
    foundation::SystemWallClock wallClock;
    foundation::UserDefaults defaults(kAppDefaultsDomain);
    AppService service(AppService::Options{*paths}, source, wallClock, SteadyClock::instance(), defaults);
    if (auto started = service.start(); !started) {
        std::fprintf(stderr, "tessary: %s\n", started.error().message.c_str());
        service.stop();
        return 1;
    }
    mainLog().info("Tessary %s running: history %s, agent socket %s", TESSARY_VERSION,
                   paths->historyFile.c_str(),
                   service.agentSocketListening() ? paths->socketPath.c_str() : "(agents not allowed)");
    for (;;) {
        int received = 0;
        if (sigwait(&signals, &received) != 0) continue;
        if (received == SIGHUP) {
            mainLog().info("Settings re-read");
            (void)service.reloadSettings();
            continue;
        }
        break;
    }
    service.stop();
    mainLog().info("Tessary stopped");
    return 0;
}

int runStatus() {
    if (auto paths = AppPaths::forUser(ownBundleIdentifier())) {
        auto reply =
            requestOverAgentSocket(paths->socketPath, "get_system_summary", nlohmann::json::object());
        if (reply) {
            auto parsed = nlohmann::json::parse(*reply, nullptr, false);
            if (parsed.is_object() && parsed.value("ok", false) && parsed["text"].is_string()) {
                std::cout << parsed["text"].get<std::string>() << "\n(from the running service)\n";
                return 0;
            }
        }
    }
    // No service: measure here, twice a second apart so rates mean something.
    MachineCollector collector(SourceRoots::fromEnvironment(), SteadyClock::instance(),
                               ThreadSleeper::instance());
    (void)collector.sample();
    ThreadSleeper::instance().sleepFor(std::chrono::seconds(1));
    std::cout << systemSummaryReply(collector.sample()).text
              << "\n(sampled directly: no running service answered on the agent socket)\n";
    return 0;
}

int runCall(const std::string& tool, const std::string& argsText, bool json) {
    nlohmann::json args = nlohmann::json::object();
    if (!argsText.empty()) {
        args = nlohmann::json::parse(argsText, nullptr, false);
        if (args.is_discarded() || !args.is_object()) {
            std::fprintf(stderr, "tessary: ARGS-JSON must be a JSON object, such as '{\"limit\":5}'\n");
            return 2;
        }
    }
    auto paths = AppPaths::forUser(ownBundleIdentifier());
    if (!paths) {
        std::fputs(kNoHome, stderr);
        return 1;
    }
    auto reply = requestOverAgentSocket(paths->socketPath, tool, args);
    if (!reply) {
        std::fprintf(stderr, "tessary: %s\n", reply.error().message.c_str());
        return 1;
    }
    if (json) {
        std::cout << *reply << "\n";
        return 0;
    }
    auto parsed = nlohmann::json::parse(*reply, nullptr, false);
    if (!parsed.is_object()) {
        std::fprintf(stderr, "tessary: the service's reply is not JSON\n");
        return 1;
    }
    if (parsed.value("ok", false) != true) {
        auto error = parsed.find("error");
        std::fprintf(stderr, "tessary: %s\n",
                     error != parsed.end() && error->is_string() ? error->get<std::string>().c_str()
                                                                 : "Tessary reported an error.");
        return 1;
    }
    auto text = parsed.find("text");
    std::cout << (text != parsed.end() && text->is_string() ? text->get<std::string>() : std::string())
              << "\n";
    return 0;
}

struct SessionCommand {
    std::string action;  // start | stop | list | attach-frames
    std::string name, app, notes;
    std::int64_t id = 0;
    std::string file;
    int limit = 20;
};

// "firefox" stays as it is; a pid names the process ("firefox (pid 4242)"), or is refused.
Result<std::string> appLabel(const std::string& app) {
    if (app.empty() || app.find_first_not_of("0123456789") != std::string::npos) return app;
    std::ifstream comm("/proc/" + app + "/comm");
    std::string name;
    if (!comm || !std::getline(comm, name) || name.empty())
        return Error{ErrorKind::NotFound, "there is no process with pid " + app, 0};
    return name + " (pid " + app + ")";
}

int runSession(const SessionCommand& command) {
    auto paths = AppPaths::forUser(ownBundleIdentifier());
    if (!paths) {
        std::fputs(kNoHome, stderr);
        return 1;
    }
    const std::int64_t now = std::time(nullptr);
    if (command.action == "start") {
        // Samples are taken by the service; without it a session would record nothing. A lock
        // that cannot even be looked at is not a running service either.
        auto running = InstanceLock::isHeld(paths->lockFile);
        if (!running) {
            std::fprintf(stderr, "tessary: cannot tell whether the Tessary service is running: %s\n",
                         running.error().message.c_str());
            return 1;
        }
        if (!*running) {
            std::fprintf(
                stderr,
                "tessary: the Tessary service is not running; start it (run Tessary) and then the session\n");
            return 1;
        }
    }
    auto store = SessionStore::open(paths->historyFile);
    if (!store) {
        std::fprintf(stderr, "tessary: %s\n", store.error().message.c_str());
        return 1;
    }
    auto fail = [](const Error& error) {
        std::fprintf(stderr, "tessary: %s\n", error.message.c_str());
        return error.kind == ErrorKind::InvalidArgument || error.kind == ErrorKind::NotFound ? 2 : 1;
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
        auto started = (*store)->start(
            name, app, command.notes.empty() ? std::nullopt : std::optional(command.notes), now);
        if (!started) return fail(started.error());
        std::cout << "Session " << started->id << " \"" << started->name
                  << "\" is recording; stop it with: tessary session stop\n";
        return 0;
    }
    if (command.action == "stop") {
        auto stopped = (*store)->stop(now);
        if (!stopped) return fail(stopped.error());
        std::cout << "Session " << stopped->id << " \"" << stopped->name << "\" stopped after "
                  << (stopped->end.value_or(now) - stopped->start) << " s with " << stopped->sampleCount
                  << " samples. Analyse it with: tessary call get_performance_session '{\"session_id\":"
                  << stopped->id << "}'\n";
        return 0;
    }
    if (command.action == "list") {
        auto sessions = (*store)->list(command.limit);
        if (!sessions) return fail(sessions.error());
        if (sessions->empty()) std::cout << "No performance sessions yet.\n";
        for (const auto& s : *sessions) {
            std::cout << s.id << "  " << isoText(s.start) << "  "
                      << (s.end ? std::to_string(*s.end - s.start) + " s" : std::string("recording")) << "  "
                      << s.name;
            if (s.app) std::cout << "  [" << *s.app << "]";
            if (s.frameCount > 0) std::cout << "  " << s.frameCount << " frames";
            std::cout << "\n";
        }
        return 0;
    }
    // attach-frames: the session first, so a wrong id or a session still recording is said
    // before a long file is read, and the log is checked against the session's length.
    auto session = (*store)->find(command.id);
    if (!session) return fail(session.error());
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
    const double firstStartMs =
        frames->chunks().front().front().gapMs - frames->chunks().front().front().frameTimeMs;
    const double spanMs = frames->endMs() - firstStartMs;
    std::cout << "Attached " << frames->size() << " frames to session " << command.id;
    if (spanMs > 0)
        std::cout << " ("
                  << static_cast<long long>(static_cast<double>(frames->size()) * 1000.0 / spanMs + 0.5)
                  << " FPS on average)";
    std::cout << ".\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "Tessary for Linux: samples this machine, keeps its history, serves AI agents on the agent "
        "socket and writes the widget snapshot. Without a command it runs the service in the "
        "foreground until SIGTERM or SIGINT (SIGHUP re-reads the settings)."};
    app.set_version_flag("--version", std::string("Tessary ") + TESSARY_VERSION);
    app.require_subcommand(0, 1);

    auto* status = app.add_subcommand("status", "One screen about the machine now");
    std::string tool, argsText;
    bool json = false;
    auto* call = app.add_subcommand("call", "Perform one agent tool through the running service");
    call->add_option("TOOL", tool, "Tool name, such as get_cpu")->required();
    call->add_option("ARGS-JSON", argsText, "Arguments as a JSON object, such as '{\"limit\":5}'");
    call->add_flag("--json", json, "Print the reply line instead of its text");

    auto* defaultsCommand = app.add_subcommand("defaults", "Read or change a setting");
    std::string action, key, value;
    bool haveValue = false;
    defaultsCommand->add_option("ACTION", action, "read or write")
        ->required()
        ->check(CLI::IsMember({"read", "write"}));
    defaultsCommand
        ->add_option(
            "KEY", key,
            "allowAgents, groupProcessesByApp, temperatureUnit, publicIPURL, fanCurves or metricsListen")
        ->required();
    auto* valueOption = defaultsCommand->add_option("VALUE", value, "The new value (write only)");
    defaultsCommand->footer(
        "Settings live in the user defaults domain com.orvane.Tessary. A running service takes "
        "changes after SIGHUP.");

    SessionCommand session;
    auto* sessionCommand = app.add_subcommand("session", "Record and list performance sessions");
    sessionCommand->require_subcommand(1);
    auto* sessionStart = sessionCommand->add_subcommand("start", "Start recording 1-second samples");
    sessionStart->add_option("--name", session.name, "What the session is called");
    sessionStart->add_option("--app", session.app, "The application measured: a name or a pid");
    sessionStart->add_option("--notes", session.notes, "Free text kept with the session");
    auto* sessionStop = sessionCommand->add_subcommand("stop", "Stop the recording session");
    auto* sessionList = sessionCommand->add_subcommand("list", "The sessions, newest first");
    sessionList->add_option("--limit", session.limit, "How many (1 to 100, default 20)")
        ->check(CLI::Range(1, 100));
    auto* sessionAttach = sessionCommand->add_subcommand(
        "attach-frames", "Attach a MangoHud CSV frame log to a finished session");
    sessionAttach->add_option("ID", session.id, "Session id")->required();
    sessionAttach
        ->add_option("FILE", session.file, "The MangoHud CSV log (a regular file, or - for standard input)")
        ->required();
    sessionAttach->footer(
        "The log's first frame is taken to start with the session, and the log may run at most a minute past "
        "its end (docs/fan-tools.md).");

    CLI11_PARSE(app, argc, argv);
    haveValue = valueOption->count() > 0;

    if (*status) return runStatus();
    if (*call) return runCall(tool, argsText, json);
    if (*sessionCommand) {
        session.action = *sessionStart  ? "start"
                         : *sessionStop ? "stop"
                         : *sessionList ? "list"
                                        : "attach-frames";
        return runSession(session);
    }
    if (*defaultsCommand) {
        foundation::UserDefaults defaults(kAppDefaultsDomain);
        if (action == "read") {
            if (haveValue) {
                std::fprintf(stderr, "tessary: defaults read takes no VALUE\n");
                return 2;
            }
            auto read = readAppSetting(defaults, key);
            if (!read) {
                std::fprintf(stderr, "tessary: %s\n", read.error().message.c_str());
                return read.error().kind == ErrorKind::InvalidArgument ? 2 : 1;
            }
            std::cout << *read << "\n";
            return 0;
        }
        if (!haveValue) {
            std::fprintf(stderr, "tessary: defaults write needs a VALUE for \"%s\"\n", key.c_str());
            return 2;
        }
        if (auto written = writeAppSetting(defaults, key, value); !written) {
            std::fprintf(stderr, "tessary: %s\n", written.error().message.c_str());
            // A refused key or value is the caller's to fix (2); a file that cannot be read or
            // written is not (1).
            return written.error().kind == ErrorKind::InvalidArgument ? 2 : 1;
        }
        return 0;
    }
    return runService();
}
