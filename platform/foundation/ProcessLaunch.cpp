/*
 * Starts a program through posix_spawn and collects its exit status. SpawnSetup owns the two spawn
 * objects and fills them with the child's redirections, descriptor closing and signal state;
 * startProcess adds the argument array, and runProcess chains start and wait. A caller that uses
 * startProcess alone normally has to call waitForExit later, or the ended child stays a zombie
 * while the starter lives.
 */
#include "platform/foundation/ProcessLaunch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX leaves it undeclared

namespace tessary::foundation {

namespace {

constexpr const char* kNullDevice = "/dev/null";

class SpawnSetup {
public:
    SpawnSetup() {
        ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
        // The init call stands left of && so that it runs even if the first one failed, because
        // the destructor destroys both objects.
        ok_ = ::posix_spawnattr_init(&attributes_) == 0 && ok_;
    }
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions_);
        ::posix_spawnattr_destroy(&attributes_);
    }
    // A copy would destroy the same spawn objects a second time.
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    bool prepare(const LaunchOptions& options) {
        if (!ok_) return false;
        // The child performs file actions in the order they were added, so closing from descriptor
        // 3 upward comes after the three streams are in place.
        bool ok =
            ::posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, kNullDevice, O_RDONLY, 0) == 0 &&
            ::posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, kNullDevice, O_WRONLY, 0) == 0 &&
            ::posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, kNullDevice, O_WRONLY, 0) == 0 &&
            ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1) == 0;
        // A starter that ignores SIGPIPE (the bridge does) must not pass that on.
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int signal : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2})
            sigaddset(&defaults, signal);
        // The signal mask survives exec, so an empty one is set; otherwise a signal blocked in the
        // starting thread would stay blocked in the child.
        sigset_t none;
        sigemptyset(&none);
        // The two signal sets have no effect unless their flags are set.
        short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
        if (options.newSession) flags |= POSIX_SPAWN_SETSID;
        ok = ok && ::posix_spawnattr_setsigdefault(&attributes_, &defaults) == 0 &&
             ::posix_spawnattr_setsigmask(&attributes_, &none) == 0 &&
             ::posix_spawnattr_setflags(&attributes_, flags) == 0;
        return ok;
    }

    posix_spawn_file_actions_t* actions() { return &actions_; }
    posix_spawnattr_t* attributes() { return &attributes_; }

private:
    posix_spawn_file_actions_t actions_{};
    posix_spawnattr_t attributes_{};
    bool ok_ = false;
};

}  // namespace

std::optional<pid_t> startProcess(const std::filesystem::path& program,
                                  const std::vector<std::string>& arguments, const LaunchOptions& options) {
    SpawnSetup setup;
    if (!setup.prepare(options)) return std::nullopt;
    std::string argv0 = program.string();
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(argv0.data());
    // argv points into these strings, so all copies are made before the first pointer is taken,
    // and they must live until posix_spawn returns.
    std::vector<std::string> copies(arguments);
    for (auto& argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn, not posix_spawnp: the program is always named by path, never searched for.
    if (::posix_spawn(&pid, argv0.c_str(), setup.actions(), setup.attributes(), argv.data(), environ) != 0)
        return std::nullopt;
    return pid;
}

std::optional<int> waitForExit(pid_t pid) {
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, 0);
        if (done == pid) break;
        if (done < 0 && errno == EINTR) continue;
        return std::nullopt;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A program ended by SIGKILL, signal 9, gives 137, as in a shell. One that exits with status
    // 137 by itself looks the same.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return std::nullopt;
}

std::optional<int> runProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                              const LaunchOptions& options) {
    auto pid = startProcess(program, arguments, options);
    if (!pid) return std::nullopt;
    return waitForExit(*pid);
}

}  // namespace tessary::foundation
