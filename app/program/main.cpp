// Tessary for Linux: the service (no arguments) and the commands for people.

#include <signal.h>
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "app/collectors/MachineCollector.hpp"
#include "app/server/AgentSocketClient.hpp"
#include "app/service/AppService.hpp"
#include "app/service/InstanceLock.hpp"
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
              << "\n(sampled directly; the service is not running)\n";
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
        ->add_option("KEY", key, "allowAgents, groupProcessesByApp, temperatureUnit or publicIPURL")
        ->required();
    auto* valueOption = defaultsCommand->add_option("VALUE", value, "The new value (write only)");
    defaultsCommand->footer(
        "Settings live in the user defaults domain com.orvane.Tessary. A running service takes "
        "changes after SIGHUP.");

    CLI11_PARSE(app, argc, argv);
    haveValue = valueOption->count() > 0;

    if (*status) return runStatus();
    if (*call) return runCall(tool, argsText, json);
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
                return 2;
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
            return 2;
        }
        return 0;
    }
    return runService();
}
