#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Services/SMCHelperProtocol.hpp"
#include "helper/SMCHelperHandler.hpp"
#include "platform/dispatch/ManualTimerScheduler.hpp"
#include "platform/log/Logger.hpp"
#include "platform/smc/SimulatedSMC.hpp"
#include "tests/support/FakeTime.hpp"
#include "tests/unit/helper/SimMachine.hpp"

namespace tessary::testing {

/// What a reply block received; `calls` counts how often it was called.
struct CapturedReply {
    int calls = 0;
    bool success = false;
    std::optional<std::string> message;

    HelperReply block() {
        return [this](bool ok, std::optional<std::string> text) {
            ++calls;
            success = ok;
            message = std::move(text);
        };
    }
};

/// A handler over a SimulatedSMC with recorded sleeps, a hand-driven timer and captured logs.
struct HandlerRig {
    std::shared_ptr<smc::SimulatedSMC> sim = std::make_shared<smc::SimulatedSMC>();
    std::shared_ptr<log::CaptureSink> sink = std::make_shared<log::CaptureSink>();
    log::ScopedSink scopedSink{sink};
    RecordingSleeper sleeper;
    std::shared_ptr<dispatch::ManualTimerScheduler> scheduler =
        std::make_shared<dispatch::ManualTimerScheduler>();
    std::shared_ptr<SMCHelperHandler> handler;

    explicit HandlerRig(std::shared_ptr<smc::SMCTransport> transport = nullptr,
                        std::shared_ptr<ManualFanRecord> record = nullptr) {
        handler =
            SMCHelperHandler::create(transport ? transport : sim, sleeper, scheduler, std::move(record));
    }

    /// Messages of the handler's own log, oldest first.
    std::vector<std::string> handlerLines() const {
        std::vector<std::string> lines;
        for (const auto& entry : sink->entries()) {
            if (entry.subsystem == kHelperLogSubsystem && entry.category == kHelperLogCategory) {
                lines.push_back(entry.message);
            }
        }
        return lines;
    }

    std::size_t countLines(const std::string& text) const {
        std::size_t count = 0;
        for (const auto& line : handlerLines()) count += line == text ? 1 : 0;
        return count;
    }

    /// The handler's open SMC handle, for calling its inner operations.
    smc::ConnectionHandle connection() { return handler->getConnection().value(); }

    /// Moves the timer on, then waits until the curve queue has run what fell due.
    void advance(std::chrono::nanoseconds by) {
        scheduler->advance(by);
        handler->curveQueue().sync([] {});
    }
};

}  // namespace tessary::testing
