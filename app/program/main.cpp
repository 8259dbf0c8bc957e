// Tessary for Linux: the service (no arguments) and the commands for people.

#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>

#include "app/collectors/MachineCollector.hpp"
#include "app/dashboard/DashboardTerminal.hpp"
#include "app/program/Commands.hpp"
#include "app/service/AppService.hpp"
#include "app/service/InstanceLock.hpp"
#include "app/settings/AppSettings.hpp"
#include "platform/base/CommandLine.hpp"
#include "platform/base/Version.hpp"
#include "platform/dispatch/ThreadTimerScheduler.hpp"
#include "platform/log/Logger.hpp"

namespace {

using namespace tessary;
using namespace tessary::app;

// Both runService and runTop print this when AppPaths::forUser gives no paths. It ends in its own
// line feed because fputs adds none.
constexpr const char kServiceNoHome[] =
    "tessary: cannot find the home folder for the history and the agent socket\n";
constexpr const char kHelpHint[] = "Run 'tessary --help' (or tessary COMMAND --help) for the commands.\n";

// The static logger is built at the first call rather than before main, and the language makes
// that first construction thread-safe.
const log::Logger& mainLog() {
    static const log::Logger logger(kAppBundleIdentifier, "Main");
    return logger;
}

// Runs the service in the foreground until SIGTERM or SIGINT. The order matters: first the
// instance lock, then the process-wide settings (allocator, signal mask, umask), and only then the
// objects that do the work. Returns 0 after a requested stop, 1 when setup fails and 3 when the
// lock reports Unavailable.
int runService() {
    auto paths = AppPaths::forUser(ownBundleIdentifier());
    if (!paths) {
        std::fputs(kServiceNoHome, stderr);
        return 1;
    }
    // Held in a local declared before the collector and the service, so it is destroyed after them
    // and outlives their work.
    auto lock = InstanceLock::acquire(paths->lockFile);
    if (!lock) {
        std::fprintf(stderr, "tessary: %s\n", lock.error().message.c_str());
        // Status 3 is the one the manual text promises when another service already runs for this
        // user; every other lock error is a plain failure.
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
    // A blocked signal stays pending instead of taking its default action, so a SIGHUP or SIGTERM
    // that arrives while the service is still starting is picked up by the first sigwait below.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    ::umask(0077);  // history, lock and socket are the user's alone; the snapshot sets its own mode

    // From here each object is handed to a later one, and locals are destroyed in reverse, so the
    // service goes before the source, clock, scheduler and defaults it was given. Keep this order
    // when adding one.
    MachineCollector collector(SourceRoots::fromEnvironment(), SteadyClock::instance(),
                               ThreadSleeper::instance());
    MachineCollectorSource source(collector);
    foundation::SystemWallClock wallClock;
    foundation::UserDefaults defaults(kAppDefaultsDomain);
    dispatch::ThreadTimerScheduler scheduler;
    AppService service(AppService::Options{*paths}, source, wallClock, scheduler, defaults);
    // stop() also runs when start() failed, so it has to cope with a service that was only partly
    // started.
    if (auto started = service.start(); !started) {
        std::fprintf(stderr, "tessary: %s\n", started.error().message.c_str());
        service.stop();
        return 1;
    }
    // A start without a listening agent socket still counts as a success; the log line then names
    // the reason in place of the path.
    mainLog().info("Tessary %s running: history %s, agent socket %s", kProjectVersion,
                   paths->historyFile.c_str(),
                   service.agentSocketListening() ? paths->socketPath.c_str() : "(agents not allowed)");
    // The first sample is written and the agent socket (when allowed) listens: ready, for the
    // service manager or whoever started this process with a NOTIFY_SOCKET.
    (void)::sd_notify(0, "READY=1");
    for (;;) {
        int received = 0;
        // sigwait returns an error number instead of setting errno; on an error nothing was
        // received, so the wait is simply repeated.
        if (sigwait(&signals, &received) != 0) continue;
        // SIGHUP is the one signal that keeps the loop going. The result of the reload is dropped,
        // so a failed one does not end the service.
        if (received == SIGHUP) {
            mainLog().info("Settings re-read");
            (void)service.reloadSettings();
            continue;
        }
        // The set holds three signals, so what reaches this point is SIGTERM or SIGINT.
        break;
    }
    (void)::sd_notify(0, "STOPPING=1");
    service.stop();
    mainLog().info("Tessary stopped");
    return 0;
}

// Service is the value CommandLine starts with, so a command line that names no subcommand selects
// it without further code.
enum class Command { Service, Status, Call, Defaults, Session, Top };

/// What the command line asks for, in plain values.
struct CommandLine {
    Command command = Command::Service;
    bool statusJson = false;
    CallCommand call;
    DefaultsCommand defaults;
    SessionCommand session;
    double topSeconds = 1.0;
    bool topNoColor = false;
};

// exitStatus counts only when commandLine is empty: main then returns it at once and runs nothing.
struct ParsedCommandLine {
    std::optional<CommandLine> commandLine;  ///< none: help was shown or the usage was wrong
    int exitStatus = kExitOk;
};

// Passed to parseCommandLine as the way to report a bad command line. It writes to stderr, which
// keeps stdout free for a command's own output, and kHelpHint supplies the last line feed.
int usageError(const std::string& message) {
    std::fprintf(stderr, "tessary: %s\n%s", message.c_str(), kHelpHint);
    return kExitUsage;
}

const char kManual[] =
    "Exit status: 0 done, 1 the work failed (the service not running, a tool's error), 2 the command "
    "line was wrong; the service exits with 3 when another one already runs for this user. "
    "More in man tessary and /usr/share/doc/tessary/.";

// CLI11 options are bound to variables in this frame, parsing fills them, and the subcommand that
// was seen then decides which values are used. For example `tessary call get_cpu '{"limit":5}'`
// gives Command::Call with tool "get_cpu" and argsText {"limit":5}. Bound variables must outlive
// the parse, so declare new ones at function level.
ParsedCommandLine readCommandLine(int argc, char** argv) {
    CommandLine line;
    CLI::App app{
        "Tessary for Linux: samples this machine, keeps its history, serves AI agents on the agent "
        "socket and writes the widget snapshot. Without a command it runs the service in the "
        "foreground until SIGTERM or SIGINT (SIGHUP re-reads the settings).",
        "tessary"};
    app.set_version_flag("--version", std::string("Tessary ") + kProjectVersion,
                         "Print the version and exit");
    app.get_formatter()->label("Usage", "usage");
    // The minimum of 0 lets a bare `tessary` through to run the service; the maximum of 1 rules
    // out two commands at once.
    app.require_subcommand(0, 1);
    app.footer(kManual);

    auto* status = app.add_subcommand("status", "One screen about the machine now");
    status->add_flag("--json", line.statusJson, "Print the summary as one JSON object");

    std::string tool;
    auto* call = app.add_subcommand(
        "call", "Perform one agent tool through the running service; alone, list the tools");
    auto* toolOption = call->add_option("TOOL", tool, "Tool name, such as get_cpu (tessary call lists them)");
    call->add_option("ARGS-JSON", line.call.argsText, "Arguments as a JSON object, such as '{\"limit\":5}'");
    call->add_flag("--json", line.call.json, "Print the reply line instead of its text");
    // The footer is set before parsing, so toolListing() runs on every start, even that of the
    // service.
    call->footer(toolListing());

    auto* defaultsCommand =
        app.add_subcommand("defaults", "Read or change a setting; read alone lists them all");
    std::string action, key, value;
    // Parsing fails on any other word, so later code may take whatever is not "write" to be
    // "read".
    defaultsCommand->add_option("ACTION", action, "read or write")
        ->required()
        ->check(CLI::IsMember({"read", "write"}));
    auto* keyOption = defaultsCommand->add_option(
        "KEY", key,
        "allowAgents, groupProcessesByApp, temperatureUnit, publicIPURL, fanCurves or metricsListen");
    auto* valueOption = defaultsCommand->add_option("VALUE", value, "The new value (write only)");
    defaultsCommand->footer(
        "Settings live in $XDG_CONFIG_HOME/com.orvane.Tessary.plist. Booleans take true/false, yes/no or "
        "1/0; "
        "temperatureUnit takes celsius or fahrenheit (0 or 1); \"\" removes publicIPURL, fanCurves or "
        "metricsListen. A write tells the running service to re-read its settings (SIGHUP).");

    // A reference into line, so the session options below write straight into the value that is
    // returned.
    SessionCommand& session = line.session;
    auto* sessionCommand = app.add_subcommand("session", "Record and list performance sessions");
    // Exactly one of the four must be given, which is what lets the choice of session.action end
    // in a plain else.
    sessionCommand->require_subcommand(1);
    auto* sessionStart = sessionCommand->add_subcommand("start", "Start recording 1-second samples");
    sessionStart->add_option("--name", session.name, "What the session is called");
    sessionStart->add_option("--app", session.app, "The application measured: a name or a pid");
    sessionStart->add_option("--notes", session.notes, "Free text kept with the session");
    auto* sessionStop = sessionCommand->add_subcommand("stop", "Stop the recording session");
    auto* sessionList = sessionCommand->add_subcommand("list", "The sessions, newest first");
    // Both bounds are included: 1 and 100 pass, 0 and 101 are usage errors. Without the option the
    // 20 from SessionCommand stays.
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
        "its end (/usr/share/doc/tessary/fan-tools.md).");
    auto* top =
        app.add_subcommand("top", "A full-screen dashboard of the machine, live (q quits, h shows the keys)");
    top->add_option("-d,--delay", line.topSeconds, "Seconds between refreshes (0.2 to 60, default 1)")
        ->check(CLI::Range(0.2, 60.0));
    top->add_flag("--no-color", line.topNoColor, "No colour and plain ASCII (as NO_COLOR set does)");
    top->footer(
        "Reads the running service through the agent socket, or samples this machine itself when none "
        "answers. "
        "Keys: q quit, c/m sort processes by CPU or memory, g group by application, arrows and PgUp/PgDn "
        "scroll, "
        "1-4 fan presets and 0 automatic fans (asking first; with the fan helper), h or ? the keys.");
    // With fallthrough, an option a subcommand does not know is tried on its parent, so `tessary
    // status --version` still finds the program's --version.
    for (CLI::App* command : {status, call, defaultsCommand, sessionCommand, top}) command->fallthrough();
    // An empty filter returns every defined subcommand, whereas the overload without arguments
    // returns only those already parsed, which before the parse would be none.
    for (CLI::App* command : sessionCommand->get_subcommands({})) command->fallthrough();

    // A value here means the run is already decided, so it becomes the exit status and no command
    // is returned.
    if (auto done = tessary::parseCommandLine(app, argc, argv, usageError)) return {std::nullopt, *done};

    // An App converts to true once it was parsed. At most one of these can be, and with none the
    // command stays Service.
    if (*status) {
        line.command = Command::Status;
    } else if (*call) {
        line.command = Command::Call;
        // count() tells a missing TOOL, which lists the tools, from one given as an empty string.
        if (toolOption->count() > 0) line.call.tool = tool;
    } else if (*defaultsCommand) {
        line.command = Command::Defaults;
        line.defaults.write = action == "write";
        if (keyOption->count() > 0) line.defaults.key = key;
        // An explicit "" must arrive as a value, since `defaults write publicIPURL ""` removes the
        // setting; testing for an empty string would confuse it with no VALUE at all.
        if (valueOption->count() > 0) line.defaults.value = value;
    } else if (*top) {
        line.command = Command::Top;
    } else if (*sessionCommand) {
        line.command = Command::Session;
        session.action = *sessionStart  ? "start"
                         : *sessionStop ? "stop"
                         : *sessionList ? "list"
                                        : "attach-frames";
    }
    return {line, kExitOk};
}

// Works out the paths from the same bundle identifier as runService, so the dashboard looks for
// the socket where the service puts it.
int runTop(double seconds, bool noColor) {
    auto paths = AppPaths::forUser(ownBundleIdentifier());
    if (!paths) {
        std::fputs(kServiceNoHome, stderr);
        return kExitFailure;
    }
    const char* noColorVariable = std::getenv("NO_COLOR");
    DashboardOptions options;
    // The cast drops fractions of a millisecond: 1.5 gives 1500 ms. The range check on --delay
    // keeps the result between 200 and 60000.
    options.refresh = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    // NO_COLOR turns colour off only when it is set and not empty; either it or the flag is
    // enough.
    options.color = !noColor && (noColorVariable == nullptr || noColorVariable[0] == '\0');
    options.socketPath = paths->socketPath;
    return runDashboard(options);
}

}  // namespace

int main(int argc, char** argv) {
    const ParsedCommandLine parsed = readCommandLine(argc, argv);
    if (!parsed.commandLine) return parsed.exitStatus;
    const CommandLine& line = *parsed.commandLine;
    // There is no default case, so a compiler that checks enum switches can point out a command
    // added without a branch.
    switch (line.command) {
        case Command::Status:
            return runStatus(line.statusJson);
        case Command::Call:
            return runCall(line.call);
        case Command::Defaults:
            return runDefaults(line.defaults);
        case Command::Session:
            return runSession(line.session);
        case Command::Top:
            return runTop(line.topSeconds, line.topNoColor);
        case Command::Service:
            break;
    }
    return runService();
}
