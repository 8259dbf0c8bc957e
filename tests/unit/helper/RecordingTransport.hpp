#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/smc/SMCTransport.hpp"

namespace tessary::testing {

/// A transport that records every record sent and answers from a script: each call takes the
/// next scripted reply (code and output record), or answers success with an all-zero record
/// when the script has run out.
class RecordingTransport final : public smc::SMCTransport {
public:
    struct Reply {
        smc::ReturnCode code = smc::kReturnSuccess;
        smc::Record output{};
    };

    std::optional<smc::ConnectionHandle> open() override {
        std::lock_guard<std::mutex> guard(mutex_);
        ++opens;
        if (refuseOpen) return std::nullopt;
        return handle;
    }

    smc::ReturnCode call(smc::ConnectionHandle connection, std::uint32_t selector, const smc::Record& input,
                         smc::Record& output) override {
        std::lock_guard<std::mutex> guard(mutex_);
        sent.push_back(input);
        selectors.push_back(selector);
        connections.push_back(connection);
        Reply reply;
        if (!script.empty()) {
            reply = script.front();
            script.pop_front();
        }
        output = reply.output;
        return reply.code;
    }

    void close(smc::ConnectionHandle connection) override {
        std::lock_guard<std::mutex> guard(mutex_);
        closed.push_back(connection);
    }

    /// Queues the answer to a key-information call.
    void replyKeyInfo(std::uint32_t dataSize, std::uint32_t dataType, std::uint8_t attributes = 0) {
        Reply reply;
        store32(reply.output, 28, dataSize);
        store32(reply.output, 32, dataType);
        reply.output[36] = attributes;
        script.push_back(reply);
    }
    /// Queues the answer to a read call carrying `bytes` in the value field.
    void replyBytes(const std::vector<std::uint8_t>& bytes) {
        Reply reply;
        for (std::size_t i = 0; i < bytes.size() && i < 32; ++i) reply.output[48 + i] = bytes[i];
        script.push_back(reply);
    }
    void replyCode(smc::ReturnCode code) { script.push_back(Reply{code, {}}); }

    static void store32(smc::Record& record, std::size_t offset, std::uint32_t value) {
        for (int i = 0; i < 4; ++i) record[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }

    // Plain fields: tests read them only after the calls they made have returned.
    bool refuseOpen = false;
    smc::ConnectionHandle handle = 0x1234;
    int opens = 0;
    std::deque<Reply> script;
    std::vector<smc::Record> sent;
    std::vector<std::uint32_t> selectors;
    std::vector<smc::ConnectionHandle> connections;
    std::vector<smc::ConnectionHandle> closed;

private:
    std::mutex mutex_;  // guards the recorded fields while a call is in progress
};

}  // namespace tessary::testing
