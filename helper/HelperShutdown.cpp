#include "helper/HelperShutdown.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "platform/log/Logger.hpp"

namespace tessary {

namespace {

constexpr const char* kExitLogCategory = "Front";
constexpr const char* kLogHandedBack = "Exiting: %{public}s handed back to automatic control";
constexpr const char* kLogNoManualFan = "Exiting: no fan was under manual control";
constexpr const char* kLogStayedManual = "Exiting: %{public}s";
constexpr const char* kLogSMCUnavailable = "Exiting: cannot open SMC connection; fans left as they are";
constexpr const char* kLogTimedOut =
    "Exiting: handing the fans back did not finish within %{public}lld ms; exiting anyway";

// "fan 0" or "fans 0, 1".
std::string fanList(const std::vector<std::int64_t>& fans) {
    std::string list = fans.size() == 1 ? "fan " : "fans ";
    const std::size_t prefix = list.size();
    for (std::int64_t fan : fans) {
        if (list.size() > prefix) list += ", ";
        list += std::to_string(fan);
    }
    return list;
}

}  // namespace

bool runWithDeadline(std::function<void()> work, std::chrono::nanoseconds deadline) {
    struct Completion {
        std::mutex mutex;  // guards done
        std::condition_variable changed;
        bool done = false;
    };
    auto completion = std::make_shared<Completion>();
    // Shared, so the work is still at hand here when no thread can be started for it.
    auto task = std::make_shared<std::function<void()>>(std::move(work));
    std::thread worker;
    try {
        worker = std::thread([completion, task] {
            (*task)();
            std::lock_guard<std::mutex> guard(completion->mutex);
            completion->done = true;
            completion->changed.notify_all();
        });
    } catch (const std::system_error&) {
        // Out of threads: doing the work without a bound beats not doing it.
        (*task)();
        return true;
    }
    bool finished = false;
    {
        std::unique_lock<std::mutex> lock(completion->mutex);
        finished = completion->changed.wait_for(lock, deadline, [&] { return completion->done; });
    }
    if (finished) {
        worker.join();
    } else {
        worker.detach();
    }
    return finished;
}

ExitHandBack handBackFansForExit(std::shared_ptr<SMCHelperHandler> handler,
                                 std::chrono::nanoseconds deadline) {
    log::Logger log(kSMCHelperServiceName, kExitLogCategory);
    struct Outcome {
        std::mutex mutex;  // guards result
        std::optional<std::optional<HandBackResult>> result;
    };
    auto outcome = std::make_shared<Outcome>();
    const bool finished = runWithDeadline(
        [handler = std::move(handler), outcome] {
            auto result = handler->stopCurveAndHandBackAllFans();
            std::lock_guard<std::mutex> guard(outcome->mutex);
            outcome->result = std::move(result);
        },
        deadline);

    std::optional<std::optional<HandBackResult>> result;
    if (finished) {
        std::lock_guard<std::mutex> guard(outcome->mutex);
        result = outcome->result;
    }
    if (!result) {
        log.error(kLogTimedOut, static_cast<long long>(
                                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline).count()));
        return ExitHandBack::TimedOut;
    }
    if (!*result) {
        log.error(kLogSMCUnavailable);
        return ExitHandBack::SMCUnavailable;
    }
    const HandBackResult& fans = **result;
    if (!fans.handedBack.empty()) log.info(kLogHandedBack, fanList(fans.handedBack).c_str());
    if (!fans.stillManual.empty()) {
        log.error(kLogStayedManual, cannotReturnToAutomaticText(fans.stillManual).c_str());
        return ExitHandBack::SomeStayedManual;
    }
    if (fans.handedBack.empty()) log.info(kLogNoManualFan);
    return ExitHandBack::AllAutomatic;
}

}  // namespace tessary
