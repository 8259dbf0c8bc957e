// Started by ProcessLaunchTest through startProcess. Checks what it was handed at its start
// and answers in its exit status, since its standard streams are /dev/null: it runs only once
// its program has been loaded, so nothing the loader opens for a moment is mistaken for a leak.
#include "tests/unit/foundation-bundle/LaunchedChildProbe.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

int main() {
    using namespace tessary::testing::launchprobe;
    for (int fd = 0; fd <= 2; ++fd) {
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        char target[64] = {};
        const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
        if (length < 0 || std::string(target, static_cast<std::size_t>(length)) != "/dev/null")
            return kStreamNotNull;
    }
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    const rlim_t highest = limit.rlim_cur < 65536 ? limit.rlim_cur : 65536;
    for (rlim_t fd = 3; fd < highest; ++fd) {
        if (::fcntl(static_cast<int>(fd), F_GETFD) != -1) return kDescriptorInherited;
    }
    struct sigaction pipe {};
    ::sigaction(SIGPIPE, nullptr, &pipe);
    if (pipe.sa_handler == SIG_IGN) return kSigpipeIgnored;
    sigset_t blocked;
    ::sigprocmask(SIG_BLOCK, nullptr, &blocked);
    if (::sigismember(&blocked, SIGTERM) == 1) return kSignalsBlocked;
    return kAsExpected;
}
