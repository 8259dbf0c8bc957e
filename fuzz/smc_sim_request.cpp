// Fuzzes what the simulator daemon does with bytes from a client: framing, request decoding,
// record calls and control requests, against a fresh simulated laptop per input.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/smc/MachineProfile.hpp"
#include "platform/smc/SimulatedSMC.hpp"
#include "platform/smc/SimulatorProtocol.hpp"
#include "platform/smc/SimulatorService.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto profile = tessary::smc::loadShippedProfile("apple-silicon");
    if (!profile) return 0;
    tessary::smc::SimulatedSMC smc(*profile.profile);
    smc.open();  // the first handle, so record calls get past the handle check
    tessary::smc::SimulatorService service(smc);
    tessary::smc::wire::FrameBuffer frames(tessary::smc::wire::kMaxRequestPayload);

    // Fed in uneven pieces, as a socket delivers them.
    std::size_t offset = 0;
    std::size_t piece = 1;
    while (offset < size) {
        const std::size_t count = std::min(piece, size - offset);
        frames.append(std::span<const std::uint8_t>(data + offset, count));
        offset += count;
        piece = piece * 3 + 1;
        std::span<const std::uint8_t> payload;
        for (;;) {
            const auto next = frames.next(payload);
            if (next == tessary::smc::wire::FrameBuffer::Next::Invalid) return 0;
            if (next == tessary::smc::wire::FrameBuffer::Next::NeedMore) break;
            if (service.handle(payload).closeConnection) return 0;
        }
    }
    smc.advance(std::chrono::seconds(3));
    return 0;
}
