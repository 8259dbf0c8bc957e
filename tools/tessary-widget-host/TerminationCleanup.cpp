#include "tools/tessary-widget-host/TerminationCleanup.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace tessary::widgethost {

namespace {

std::mutex& foldersMutex() {
    static std::mutex m;
    return m;
}
// The folders to remove on a stop signal; guarded by foldersMutex().
std::vector<std::filesystem::path>& folders() {
    static std::vector<std::filesystem::path> list;
    return list;
}

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

[[noreturn]] void waitForStop(sigset_t set) {
    int signal = 0;
    while (sigwait(&set, &signal) != 0) {
    }
    {
        // Held to the end: no folder is added or forgotten while the process goes.
        std::lock_guard<std::mutex> guard(foldersMutex());
        for (const auto& folder : folders()) {
            std::error_code ec;
            std::filesystem::remove_all(folder, ec);
        }
        // End by the signal itself: its default action, delivered to this thread.
        ::signal(signal, SIG_DFL);
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        ::raise(signal);
    }
    std::_Exit(128 + signal);
}

}  // namespace

void TerminationCleanup::install() {
    const sigset_t set = stopSignals();
    // Every thread started from here on inherits the mask, so only the waiting thread ever
    // takes these signals.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(waitForStop, set).detach();
}

void TerminationCleanup::add(const std::filesystem::path& folder) {
    std::lock_guard<std::mutex> guard(foldersMutex());
    folders().push_back(folder);
}

void TerminationCleanup::remove(const std::filesystem::path& folder) {
    std::lock_guard<std::mutex> guard(foldersMutex());
    auto& list = folders();
    list.erase(std::remove(list.begin(), list.end(), folder), list.end());
}

}  // namespace tessary::widgethost
