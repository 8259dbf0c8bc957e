// tessary-open: starts an application detached, in the background, the way "open -g" does on
// the original platform.
//
//   tessary-open -g PATH      PATH is an application bundle X.app; runs
//                             X.app/Contents/MacOS/<CFBundleExecutable>
//   tessary-open -g -b ID     runs the application registered under ID: the XDG desktop
//                             entry ID.desktop (its Exec line, without a shell)
//
// The application gets a session of its own and /dev/null as standard streams; tessary-open
// returns as soon as it has started. Exit status 0 when started, 1 otherwise, 2 for bad usage.
// Options come in any order; --help lists them.
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/base/CommandLine.hpp"
#include "platform/base/Version.hpp"
#include "platform/foundation/Bundle.hpp"
#include "platform/foundation/DesktopEntry.hpp"
#include "platform/foundation/ProcessLaunch.hpp"

namespace {

using tessary::foundation::Bundle;
using tessary::foundation::DesktopEntry;

constexpr int kStarted = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr std::size_t kMaxDesktopFileBytes = 1024 * 1024;
constexpr const char* kUsageHint =
    "usage: tessary-open [-g] PATH.app | tessary-open [-g] -b BUNDLE_ID; run 'tessary-open --help' for "
    "more.\n";
constexpr const char* kFooter =
    "Exit status: 0 started, 1 it could not be started, 2 the command line was wrong.";
constexpr const char* kDescription = "Starts an application detached, in the background.";
constexpr const char* kOneTarget = "name one application: PATH.app or -b BUNDLE_ID";

int usage(const std::string& message) {
    std::fprintf(stderr, "tessary-open: %s\n%s", message.c_str(), kUsageHint);
    return kUsage;
}

int fail(const std::string& message) {
    std::fprintf(stderr, "tessary-open: %s\n", message.c_str());
    return kFailed;
}

bool isExecutableFile(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Desktop entries may name their program without a folder; it is then looked up on PATH, as
// every desktop launcher does.
std::optional<std::filesystem::path> resolveProgram(const std::string& program) {
    if (program.find('/') != std::string::npos) {
        std::filesystem::path path(program);
        if (path.is_absolute() && isExecutableFile(path)) return path;
        return std::nullopt;
    }
    const char* env = std::getenv("PATH");
    std::string_view list = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
    while (!list.empty()) {
        const std::size_t colon = list.find(':');
        std::filesystem::path dir(list.substr(0, colon));
        // Relative PATH entries would make the result depend on the working directory.
        if (dir.is_absolute() && isExecutableFile(dir / program)) return dir / program;
        if (colon == std::string_view::npos) break;
        list.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

int start(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
    tessary::foundation::LaunchOptions options;
    options.newSession = true;
    if (!tessary::foundation::startProcess(program, arguments, options))
        return fail("cannot start " + program.string());
    return kStarted;
}

int openBundle(const std::filesystem::path& path) {
    std::error_code ec;
    const auto bundlePath = std::filesystem::absolute(path, ec);
    if (ec || !std::filesystem::is_directory(bundlePath, ec)) return fail(path.string() + " is not a folder");
    const Bundle bundle = Bundle::atURL(bundlePath);
    if (!bundle.infoDictionary()) return fail("no readable Contents/Info.plist in " + path.string());
    auto executable = bundle.executableURL();
    if (!executable || !isExecutableFile(*executable))
        return fail("no usable CFBundleExecutable in " + path.string());
    return start(*executable, {});
}

int openIdentifier(const std::string& identifier) {
    auto file = DesktopEntry::find(identifier);
    if (!file) return fail("no application registered as " + identifier);
    std::ifstream in(*file, std::ios::binary);
    std::string text;
    text.resize(kMaxDesktopFileBytes);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    auto entry = DesktopEntry::parse(text);
    if (!entry) return fail("no usable Exec line in " + file->string());
    auto program = resolveProgram(entry->command.front());
    if (!program) return fail("cannot find " + entry->command.front());
    return start(*program, std::vector<std::string>(entry->command.begin() + 1, entry->command.end()));
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{kDescription, "tessary-open"};
    app.get_formatter()->label("Usage", "usage");
    app.footer(kFooter);
    app.set_version_flag("--version", std::string("tessary-open ") + tessary::kProjectVersion,
                         "Print the version and exit");
    // Every start is in the background here; -g is accepted so the arguments match "open -g".
    bool background = true;
    app.add_flag("-g", background, "Start in the background (always so)");
    std::string identifier;
    CLI::Option* byIdentifier =
        app.add_option("-b", identifier, "Start the application registered under this identifier")
            ->type_name("BUNDLE_ID");
    std::string bundlePath;
    CLI::Option* byPath =
        app.add_option("PATH", bundlePath, "Application bundle to start")->type_name("PATH.app");
    byIdentifier->excludes(byPath);
    if (auto done = tessary::parseCommandLine(app, argc, argv, usage)) return *done;
    if (byIdentifier->count() > 0 && !identifier.empty()) return openIdentifier(identifier);
    if (byPath->count() > 0 && !bundlePath.empty()) return openBundle(bundlePath);
    return usage(kOneTarget);
}
