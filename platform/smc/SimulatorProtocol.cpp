/*
 * Turns requests and replies into bytes, and received bytes back into requests. Request builders
 * return complete frames with the length header, while reply builders return bare payloads that
 * the server passes through frame() before sending. Received bytes go into FrameBuffer::append,
 * then next() is called until it stops yielding payloads, and decodeRequest makes a typed request
 * of a payload. A FrameBuffer holds the state of one stream without a lock, so connections cannot
 * share one.
 */
#include "platform/smc/SimulatorProtocol.hpp"

#include <algorithm>
#include <cstring>

namespace tessary::smc::wire {

// Shifting makes the result independent of host byte order and alignment: hex bytes 59 00 00 00
// give 89. The caller must already know that four bytes are there.
std::uint32_t load32(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

void store32(std::uint8_t* bytes, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::optional<Request> decodeRequest(std::span<const std::uint8_t> payload) {
    if (payload.empty()) return std::nullopt;
    const auto body = payload.subspan(1);
    switch (static_cast<MessageType>(payload[0])) {
        case MessageType::Open:
            if (!body.empty()) return std::nullopt;
            return OpenRequest{};
        case MessageType::Call: {
            // This exact size test keeps the fixed offsets below inside the payload: within the
            // body, handle at 0, selector at 4, record from 8.
            if (payload.size() != kCallRequestPayload) return std::nullopt;
            CallRequest call;
            call.handle = load32(body.data());
            call.selector = load32(body.data() + 4);
            std::copy_n(body.data() + 8, kRecordSize, call.record.begin());
            return call;
        }
        case MessageType::Close:
            if (payload.size() != kCloseRequestPayload) return std::nullopt;
            return CloseRequest{load32(body.data())};
        case MessageType::Control:
            return ControlRequest{std::string(body.begin(), body.end())};
        default:
            return std::nullopt;
    }
}

std::vector<std::uint8_t> frame(std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> out(kHeaderSize + payload.size());
    // The length counts the type byte and the body but not the header. No limit is checked here,
    // and an empty payload gives a frame that FrameBuffer::next reports as Invalid.
    store32(out.data(), static_cast<std::uint32_t>(payload.size()));
    std::copy(payload.begin(), payload.end(), out.begin() + kHeaderSize);
    return out;
}

std::array<std::uint8_t, kHeaderSize + kCallRequestPayload> callRequestFrame(ConnectionHandle handle,
                                                                             std::uint32_t selector,
                                                                             const Record& record) {
    std::array<std::uint8_t, kHeaderSize + kCallRequestPayload> out{};
    store32(out.data(), kCallRequestPayload);
    out[4] = static_cast<std::uint8_t>(MessageType::Call);
    // Offsets count from the start of the frame: header 0 to 3, type 4, handle 5, selector 9,
    // record from 13.
    store32(out.data() + 5, handle);
    store32(out.data() + 9, selector);
    std::copy(record.begin(), record.end(), out.begin() + 13);
    return out;
}

std::vector<std::uint8_t> openRequestFrame() {
    const std::uint8_t payload[] = {static_cast<std::uint8_t>(MessageType::Open)};
    return frame(payload);
}

std::vector<std::uint8_t> closeRequestFrame(ConnectionHandle handle) {
    std::uint8_t payload[kCloseRequestPayload] = {static_cast<std::uint8_t>(MessageType::Close)};
    store32(payload + 1, handle);
    return frame(payload);
}

std::vector<std::uint8_t> controlRequestFrame(std::string_view json) {
    std::vector<std::uint8_t> payload;
    payload.reserve(1 + json.size());
    payload.push_back(static_cast<std::uint8_t>(MessageType::Control));
    payload.insert(payload.end(), json.begin(), json.end());
    return frame(payload);
}

std::vector<std::uint8_t> openReplyPayload(ReturnCode code, ConnectionHandle handle) {
    std::vector<std::uint8_t> out(kOpenReplyPayload);
    out[0] = static_cast<std::uint8_t>(MessageType::OpenReply);
    store32(out.data() + 1, static_cast<std::uint32_t>(code));
    store32(out.data() + 5, handle);
    return out;
}

std::vector<std::uint8_t> callReplyPayload(ReturnCode code, const Record& record) {
    std::vector<std::uint8_t> out(kCallReplyPayload);
    out[0] = static_cast<std::uint8_t>(MessageType::CallReply);
    store32(out.data() + 1, static_cast<std::uint32_t>(code));
    // The record is sent even with a failure code, since the client accepts a call reply of this
    // one size and copies the record out on success alone.
    std::copy(record.begin(), record.end(), out.begin() + 5);
    return out;
}

std::vector<std::uint8_t> closeReplyPayload(ReturnCode code) {
    std::vector<std::uint8_t> out(kCloseReplyPayload);
    out[0] = static_cast<std::uint8_t>(MessageType::CloseReply);
    store32(out.data() + 1, static_cast<std::uint32_t>(code));
    return out;
}

std::vector<std::uint8_t> textReplyPayload(MessageType type, std::string_view text) {
    std::vector<std::uint8_t> out;
    out.reserve(1 + text.size());
    out.push_back(static_cast<std::uint8_t>(type));
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

void FrameBuffer::append(std::span<const std::uint8_t> bytes) {
    // Drop what was consumed before growing, so a long-lived connection does not creep.
    if (start_ > 0 && start_ == data_.size()) {
        data_.clear();
        start_ = 0;
    } else if (start_ > 4096 && start_ * 2 > data_.size()) {
        // Moving waits until over half the buffer is consumed, so fewer bytes are moved than were
        // used up. With start_ at 5000, a size of 9000 moves the last 4000 bytes down, while a
        // size of 12000 is left alone.
        data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    data_.insert(data_.end(), bytes.begin(), bytes.end());
}

FrameBuffer::Next FrameBuffer::next(std::span<const std::uint8_t>& payload) {
    const std::size_t available = data_.size() - start_;
    if (available < kHeaderSize) return Next::NeedMore;
    const std::size_t length = load32(data_.data() + start_);
    // Judged from the header alone, before waiting for a body that may be huge. start_ stays put,
    // so further calls report Invalid again: the next frame boundary cannot be found.
    if (length == 0 || length > maxPayload_) return Next::Invalid;
    if (available - kHeaderSize < length) return Next::NeedMore;
    payload = std::span<const std::uint8_t>(data_.data() + start_ + kHeaderSize, length);
    // The bytes stay in data_ and just the offset moves, which keeps the returned span valid until
    // append() shifts or reallocates the buffer.
    start_ += kHeaderSize + length;
    return Next::Frame;
}

}  // namespace tessary::smc::wire
