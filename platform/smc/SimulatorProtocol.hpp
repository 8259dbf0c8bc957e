#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/smc/SMCTransport.hpp"

/// The framed wire protocol between SimulatorClient and the tessary-smc-sim daemon.
///
/// Every message is a frame: a 32-bit little-endian payload length, then the payload. The
/// payload's first byte is the message type; the rest is its body, integers little-endian:
///
///   0x01 open        (empty)                          → 0x81 code:i32 handle:u32
///   0x02 call        handle:u32 selector:u32 record:80 → 0x82 code:i32 record:80
///   0x03 close       handle:u32                       → 0x83 code:i32
///   0x04 control     UTF-8 JSON request object        → 0x84 UTF-8 JSON reply object
///   any malformed request                              → 0xFF UTF-8 message, then the server
///                                                         closes the connection
///
/// Requests are answered in order, one reply per request. docs/smc-simulator.md has the
/// control requests.
namespace tessary::smc::wire {

enum class MessageType : std::uint8_t {
    Open = 0x01,
    Call = 0x02,
    Close = 0x03,
    Control = 0x04,
    OpenReply = 0x81,
    CallReply = 0x82,
    CloseReply = 0x83,
    ControlReply = 0x84,
    Error = 0xFF,
};

inline constexpr std::size_t kHeaderSize = 4;
/// Largest request payload the server reads; a longer frame ends the connection.
inline constexpr std::size_t kMaxRequestPayload = 64 * 1024;
/// Largest reply payload a client accepts (a full journal fits).
inline constexpr std::size_t kMaxReplyPayload = 32 * 1024 * 1024;

inline constexpr std::size_t kCallRequestPayload = 1 + 4 + 4 + kRecordSize;
inline constexpr std::size_t kCallReplyPayload = 1 + 4 + kRecordSize;
inline constexpr std::size_t kOpenReplyPayload = 1 + 4 + 4;
inline constexpr std::size_t kCloseRequestPayload = 1 + 4;
inline constexpr std::size_t kCloseReplyPayload = 1 + 4;

struct OpenRequest {};
struct CallRequest {
    ConnectionHandle handle = 0;
    std::uint32_t selector = 0;
    Record record{};
};
struct CloseRequest {
    ConnectionHandle handle = 0;
};
struct ControlRequest {
    std::string json;
};
using Request = std::variant<OpenRequest, CallRequest, CloseRequest, ControlRequest>;

/// The request a payload holds; nothing for an unknown type or a body of the wrong size.
std::optional<Request> decodeRequest(std::span<const std::uint8_t> payload);

/// Whole frames (header included), ready to send.
std::vector<std::uint8_t> frame(std::span<const std::uint8_t> payload);
std::array<std::uint8_t, kHeaderSize + kCallRequestPayload> callRequestFrame(ConnectionHandle handle,
                                                                             std::uint32_t selector,
                                                                             const Record& record);
std::vector<std::uint8_t> openRequestFrame();
std::vector<std::uint8_t> closeRequestFrame(ConnectionHandle handle);
std::vector<std::uint8_t> controlRequestFrame(std::string_view json);

/// Reply payloads (without the header), as the server builds them.
std::vector<std::uint8_t> openReplyPayload(ReturnCode code, ConnectionHandle handle);
std::vector<std::uint8_t> callReplyPayload(ReturnCode code, const Record& record);
std::vector<std::uint8_t> closeReplyPayload(ReturnCode code);
std::vector<std::uint8_t> textReplyPayload(MessageType type, std::string_view text);

std::uint32_t load32(const std::uint8_t* bytes);
void store32(std::uint8_t* bytes, std::uint32_t value);

/// Cuts a byte stream into payloads. Bounded: a frame announcing more than `maxPayload`
/// bytes (or none) makes the stream unusable, and the caller drops the connection.
class FrameBuffer {
public:
    explicit FrameBuffer(std::size_t maxPayload) : maxPayload_(maxPayload) {}

    enum class Next { NeedMore, Frame, Invalid };

    void append(std::span<const std::uint8_t> bytes);
    /// The next complete payload, if any. A returned span stays valid until the next call.
    Next next(std::span<const std::uint8_t>& payload);
    std::size_t buffered() const { return data_.size() - start_; }

private:
    std::size_t maxPayload_;
    std::vector<std::uint8_t> data_;
    std::size_t start_ = 0;
};

}  // namespace tessary::smc::wire
