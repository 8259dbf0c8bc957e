// The helper's request decoding: the bytes a connection sends are split into frames, each
// frame is decoded and answered by the exporter over a stub handler. Whatever arrives, every
// decoded request re-encodes to the same bytes and every reply is a well-formed reply.
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "Services/SMCHelperWire.hpp"
#include "platform/xpc/FramedSocket.hpp"

namespace {

class StubHandler final : public tessary::SMCHelperProtocol {
public:
    void setFanSpeed(std::int64_t, std::int64_t, std::int64_t, std::int64_t,
                     tessary::HelperReply reply) override {
        reply(false, std::string("Cannot open SMC connection"));
    }
    void resetFan(std::int64_t, tessary::HelperReply reply) override { reply(true, std::nullopt); }
    void resetAllFans(tessary::HelperReply reply) override { reply(true, std::nullopt); }
    void applyCurve(std::vector<std::uint8_t>, tessary::HelperReply reply) override {
        reply(false, std::string("Invalid curve JSON"));
    }
    void stopCurve(tessary::HelperReply reply) override { reply(true, std::nullopt); }
    void getVersion(tessary::VersionReply reply) override { reply(tessary::kSMCHelperVersion); }
};

void checkBody(tessary::helperwire::SMCHelperWireExporter& exporter, std::span<const std::uint8_t> body) {
    auto decoded = tessary::helperwire::decodeRequest(body);
    if (const auto* request = std::get_if<tessary::helperwire::Request>(&decoded)) {
        auto again = tessary::helperwire::encodeRequest(*request);
        if (again.size() != body.size() || !std::equal(again.begin(), again.end(), body.begin()))
            std::abort();
    }
    auto reply = exporter.handleMessage(body);
    if (!tessary::helperwire::decodeReply(reply)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static tessary::helperwire::SMCHelperWireExporter exporter(std::make_shared<StubHandler>());
    std::span<const std::uint8_t> input(data, size);
    checkBody(exporter, input);

    // The same bytes as a connection's stream; small limit so oversized frames are reached.
    int fds[2];
    if (size > 60000 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    tessary::UniqueFd writer(fds[0]);
    tessary::xpc::FramedSocket reader{tessary::UniqueFd(fds[1]), 1024};
    if (size > 0 && ::send(writer.get(), data, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) return 0;
    writer.reset();
    for (;;) {
        tessary::xpc::FrameResult frame = reader.readFrame();
        if (frame.status != tessary::xpc::FrameStatus::Ok) break;
        if (frame.body.size() > 1024) std::abort();
        checkBody(exporter, frame.body);
    }
    return 0;
}
