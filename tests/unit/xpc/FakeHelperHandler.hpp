/*
 * Stands in for the real helper behind SMCHelperProtocol. Each protocol method first stores its
 * name and arguments as one line of text, then replies; the fan and curve methods reply through
 * answer(), which follows the public settings. A test sets those fields, drives the code above the
 * handler, and reads calls() afterwards.
 */
#pragma once

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "Services/SMCHelperProtocol.hpp"

namespace tessary::testing {

/// Records each call and answers with what the test set; can also misbehave (no reply, two
/// replies, a throw) to show the front still answers exactly once.
class FakeHelperHandler final : public SMCHelperProtocol {
public:
    enum class Behaviour { Normal, NoReply, TwoReplies, Throws };

    void setFanSpeed(std::int64_t fanId, std::int64_t rpm, std::int64_t minRPM, std::int64_t maxRPM,
                     HelperReply reply) override {
        // Arguments are joined with single spaces in parameter order: fan 0 at 2000 within 1200 to
        // 6000 is stored as "setFanSpeed 0 2000 1200 6000".
        record("setFanSpeed " + std::to_string(fanId) + " " + std::to_string(rpm) + " " +
               std::to_string(minRPM) + " " + std::to_string(maxRPM));
        answer(reply);
    }
    void resetFan(std::int64_t fanId, HelperReply reply) override {
        record("resetFan " + std::to_string(fanId));
        answer(reply);
    }
    void resetAllFans(HelperReply reply) override {
        record("resetAllFans");
        answer(reply);
    }
    void applyCurve(std::vector<std::uint8_t> curveJSON, HelperReply reply) override {
        record("applyCurve " + std::string(curveJSON.begin(), curveJSON.end()));
        answer(reply);
    }
    void stopCurve(HelperReply reply) override {
        record("stopCurve");
        answer(reply);
    }
    // Ignores behaviour, success and message: it replies exactly once even when the other methods
    // are set to throw or stay silent.
    void getVersion(VersionReply reply) override {
        record("getVersion");
        reply(kSMCHelperVersion);
    }

    std::vector<std::string> calls() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return calls_;
    }

    // These settings are read without the mutex, so set them before other threads start calling.
    Behaviour behaviour = Behaviour::Normal;
    bool success = true;
    std::optional<std::string> message;

private:
    void record(std::string call) {
        std::lock_guard<std::mutex> guard(mutex_);
        calls_.push_back(std::move(call));
    }
    void answer(const HelperReply& reply) {
        switch (behaviour) {
            case Behaviour::Normal:
                reply(success, message);
                break;
            case Behaviour::NoReply:
                break;
            case Behaviour::TwoReplies:
                reply(success, message);
                // Contradicts the first reply in both outcome and message, so a caller that lets
                // the second one through shows it.
                reply(!success, std::string("second"));
                break;
            case Behaviour::Throws:
                throw std::runtime_error("broken handler");
        }
    }

    mutable std::mutex mutex_;  // guards calls_
    std::vector<std::string> calls_;
};

}  // namespace tessary::testing
