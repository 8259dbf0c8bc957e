/*
 * Drives the simulator's request handling directly on the test's thread, with no socket between.
 * Binary payloads go in through handle() and JSON text through control(), and both act on the one
 * SimulatedSMC that the fixture also exposes. The tests therefore compare replies with what the
 * model itself answers, or change the model by one way and observe it by the other. Malformed
 * input is checked on both ways in: it ends the connection for binary requests and gives an error
 * object for JSON ones.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "platform/smc/SimulatorProtocol.hpp"
#include "platform/smc/SimulatorService.hpp"
#include "tests/unit/smc/RecordHelpers.hpp"

namespace tessary::smc {
namespace {

using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

class SimulatorServiceTest : public ::testing::Test {
protected:
    // json::parse throws on a reply that is not JSON, which fails the calling test.
    json control(const json& request) { return json::parse(service.control(request.dump())); }

    // Declared before the service, which is constructed on it.
    SimulatedSMC smc{*loadShippedProfile("apple-silicon").profile};
    SimulatorService service{smc};
};

TEST_F(SimulatorServiceTest, CarriesRecordsAndCodesByteForByte) {
    const auto opened = service.handle(Bytes{static_cast<std::uint8_t>(wire::MessageType::Open)});
    ASSERT_EQ(opened.payload.size(), wire::kOpenReplyPayload);
    // The handle follows five bytes, just as the record does in a call reply, where byte 0 is the
    // type and bytes 1 to 4 are the return code.
    const ConnectionHandle handle = wire::load32(opened.payload.data() + 5);

    const Record request = testing::makeRequest("F0Mx", kCommandReadBytes, 4);
    const auto frame = wire::callRequestFrame(handle, kSMCSelector, request);
    // The frame starts with its header, but handle() takes the payload alone, so the header is cut
    // off.
    const auto reply = service.handle(std::span<const std::uint8_t>(frame).subspan(wire::kHeaderSize));
    ASSERT_EQ(reply.payload.size(), wire::kCallReplyPayload);
    EXPECT_EQ(wire::load32(reply.payload.data() + 1), 0u);

    Record direct{};
    ASSERT_EQ(smc.call(handle, kSMCSelector, request, direct), kReturnSuccess);
    // std::equal does not check the length of the reply; the size assertion above has to come
    // first.
    EXPECT_TRUE(std::equal(direct.begin(), direct.end(), reply.payload.begin() + 5));

    smc.failNextCalls("F0Mx", 1, kReturnNotPrivileged);
    const auto failed = service.handle(std::span<const std::uint8_t>(frame).subspan(wire::kHeaderSize));
    // Return codes travel as unsigned 32-bit values and are signed in the model, hence the cast. A
    // failing SMC call is still an ordinary call reply, not a protocol error.
    EXPECT_EQ(static_cast<ReturnCode>(wire::load32(failed.payload.data() + 1)), kReturnNotPrivileged);
}

TEST_F(SimulatorServiceTest, MalformedRequestsGetAnErrorAndEndTheConnection) {
    // The overlong call is filled with 0x02 so that its first byte still reads as the call type
    // and only its length is wrong.
    const Bytes cases[] = {
        {0x02, 0x01},                                // call cut short
        Bytes(wire::kCallRequestPayload + 1, 0x02),  // call too long
        {0x01, 0x00},                                // open with a body
        {0x03},                                      // close without a handle
        {0x7F},                                      // unknown type
        {0x81, 0, 0, 0, 0},                          // a reply sent as a request
    };
    for (const auto& payload : cases) {
        const auto reply = service.handle(payload);
        EXPECT_TRUE(reply.closeConnection);
        ASSERT_FALSE(reply.payload.empty());
        EXPECT_EQ(reply.payload[0], static_cast<std::uint8_t>(wire::MessageType::Error));
    }
}

TEST_F(SimulatorServiceTest, ControlCommandsDriveTheModel) {
    EXPECT_TRUE(control({{"command", "write"}, {"key", "F0md"}, {"value", "1"}})["ok"]);
    // The value is a little-endian float: 0x453B8000 is 1.46484375 * 2048 = 3000. Mode is set to
    // manual first, and the fan then reports the target as its actual speed.
    EXPECT_TRUE(control({{"command", "write"}, {"key", "F0Tg"}, {"value", "0x00803b45"}})["ok"]);
    const json fans = control({{"command", "fans"}})["fans"];
    ASSERT_EQ(fans.size(), 2u);
    EXPECT_EQ(fans[0], (json{{"index", 0},
                             {"mode", "manual"},
                             {"min", 1200},
                             {"max", 6000},
                             {"target", 3000},
                             {"actual", 3000}}));
    EXPECT_EQ(fans[1]["mode"], "auto");

    const json read = control({{"command", "read"}, {"key", "F0Tg"}});
    EXPECT_EQ(read["type"], "flt ");
    EXPECT_EQ(read["size"], 4);
    EXPECT_EQ(read["bytes"], "00803b45");
    EXPECT_EQ(read["value"], 3000.0);

    EXPECT_EQ(control({{"command", "set-temp"}, {"celsius", 97}})["celsius"], 97.0);
    EXPECT_TRUE(smc.temperaturePinned());
    // Setting a load releases the temperature that set-temp has just pinned.
    EXPECT_FALSE(control({{"command", "load"}, {"percent", 100}})["pinned"]);

    // Arms two failures for writes of this key; the single write below uses one of them.
    EXPECT_TRUE(control({{"command", "fail"},
                         {"key", "F0Tg"},
                         {"count", 2},
                         {"code", 0xE00002C1u},
                         {"operation", "write"}})["ok"]);
    Record output;
    const auto handle = *smc.open();
    // The bytes are the float 0x44960000, 1.171875 * 1024 = 1200 RPM.
    const Record write = testing::makeRequest("F0Tg", kCommandWriteBytes, 4, "flt ", {0, 0, 0x96, 0x44});
    EXPECT_EQ(smc.call(handle, kSMCSelector, write, output), kReturnNotPrivileged);

    const json journal = control({{"command", "journal"}, {"clear", true}})["journal"];
    ASSERT_EQ(journal.size(), 1u) << "control requests are not SMC calls and stay out of the journal";
    // The journal gives the code as a signed number: 0xE00002C1 becomes -536870207, so the
    // unsigned literal would not compare equal.
    EXPECT_EQ(journal[0], (json{{"command", "write"},
                                {"key", "F0Tg"},
                                {"size", 4},
                                {"type", "flt "},
                                {"bytes", "00009644"},
                                {"returnCode", static_cast<std::int32_t>(0xE00002C1)}}));
    EXPECT_TRUE(control({{"command", "journal"}})["journal"].empty());
}

TEST_F(SimulatorServiceTest, BadControlRequestsAreAnsweredNotObeyed) {
    // Two cases turn on size: 0x0011223344 is five bytes for the four-byte F0Tg, and 99999999999
    // exceeds the 32-bit limit of 4294967295.
    const std::string cases[] = {
        "not json",
        "[1, 2]",
        R"({"command": 7})",
        R"({"command": "dance"})",
        R"({"command": "read"})",
        R"({"command": "read", "key": "F0"})",
        R"({"command": "read", "key": "ZZZZ"})",
        R"({"command": "write", "key": "F0Ac", "value": "1"})",
        R"({"command": "write", "key": "F0Tg", "value": "fast"})",
        R"({"command": "write", "key": "F0Tg", "value": "0x0011223344"})",
        R"({"command": "write", "key": "RPlt", "value": "12"})",
        R"({"command": "set-temp", "celsius": 1e9})",
        R"({"command": "load", "percent": -1})",
        R"({"command": "fail", "key": "F0Tg", "count": 0, "code": 1})",
        R"({"command": "fail", "key": "F0Tg", "count": 1, "code": 99999999999})",
        R"({"command": "fail", "key": "F0Tg", "count": 1, "code": 1, "operation": "dance"})",
    };
    // The text goes straight to the service, since the fixture's helper could not build input that
    // is not JSON.
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        const json reply = json::parse(service.control(text));
        EXPECT_EQ(reply["ok"], false);
        EXPECT_FALSE(reply["error"].get<std::string>().empty());
    }
    // The fan still runs at 1200, so no refused write has moved it.
    EXPECT_EQ(smc.fans()[0].actual, 1200);
}

}  // namespace
}  // namespace tessary::smc
