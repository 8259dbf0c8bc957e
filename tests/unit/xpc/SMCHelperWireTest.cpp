/*
 * Checks the byte encoding of helper requests and replies, then the exporter that turns an encoded
 * request into a handler call and an encoded answer. The first tests use the encode and decode
 * functions alone: values go out and back, one layout is pinned byte by byte, and bad bodies must
 * be turned down. The fixture tests go through SMCHelperWireExporter with a fake handler, whose
 * settings choose the outcome and whose call log shows what arrived. GoogleTest builds a new
 * fixture for each test, so neither settings nor log carry over.
 */
#include <gtest/gtest.h>

#include <limits>

#include "Services/SMCHelperWire.hpp"
#include "tests/unit/xpc/FakeHelperHandler.hpp"

namespace tessary::helperwire {
namespace {

using testing::FakeHelperHandler;
// The two ends of int64_t, sent as rpm and minRPM below, so a sign or a high byte lost in the
// encoding shows up.
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
constexpr auto kMax = std::numeric_limits<std::int64_t>::max();

// Each int is cut to its low eight bits, so values belong within 0 to 255; an empty list gives an
// empty body.
std::vector<std::uint8_t> raw(std::initializer_list<int> values) {
    std::vector<std::uint8_t> out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

TEST(SMCHelperWireTest, EveryRequestSurvivesTheRoundTrip) {
    // Every field is compared after the trip, even one the operation does not use, so unused
    // fields stay zero here. The curve with 0x00 and 0xff inside shows that the payload is carried
    // as bytes and does not end at a zero.
    std::vector<Request> requests = {
        {Operation::SetFanSpeed, 1, 9000, 1200, 6000, {}},
        {Operation::SetFanSpeed, -1, kMin, kMax, 0, {}},
        {Operation::ResetFan, 12, 0, 0, 0, {}},
        {Operation::ResetAllFans, 0, 0, 0, 0, {}},
        {Operation::ApplyCurve, 0, 0, 0, 0, {'{', 0x00, 0xff, '}'}},
        {Operation::ApplyCurve, 0, 0, 0, 0, {}},
        {Operation::StopCurve, 0, 0, 0, 0, {}},
        {Operation::GetVersion, 0, 0, 0, 0, {}},
    };
    for (const Request& request : requests) {
        auto decoded = decodeRequest(encodeRequest(request));
        ASSERT_TRUE(std::holds_alternative<Request>(decoded));
        const Request& back = std::get<Request>(decoded);
        EXPECT_EQ(back.operation, request.operation);
        EXPECT_EQ(back.fanId, request.fanId);
        EXPECT_EQ(back.rpm, request.rpm);
        EXPECT_EQ(back.minRPM, request.minRPM);
        EXPECT_EQ(back.maxRPM, request.maxRPM);
        EXPECT_EQ(back.curveJSON, request.curveJSON);
    }
}

TEST(SMCHelperWireTest, IntegersTravelBigEndian) {
    auto body = encodeRequest({Operation::ResetFan, 0x0102, 0, 0, 0, {}});
    // The operation byte 2, then the fan id in eight bytes, highest first, so 0x0102 ends in 1, 2.
    EXPECT_EQ(body, raw({2, 0, 0, 0, 0, 0, 0, 1, 2}));
}

TEST(SMCHelperWireTest, BadRequestsAreNamed) {
    struct Case {
        std::vector<std::uint8_t> body;
        RequestError error;
    };
    // A setFanSpeed body is 33 bytes, one for the operation and four integers of eight, so 34
    // bytes of value 1 name a known operation and run one over. The operation byte is judged
    // before the length: {0xff, 1, 2} is unknown, not malformed. An empty body has no such byte
    // and counts as malformed.
    std::vector<Case> cases = {
        {{}, RequestError::Malformed},
        {raw({0}), RequestError::UnknownOperation},
        {raw({7}), RequestError::UnknownOperation},
        {raw({0xff, 1, 2}), RequestError::UnknownOperation},
        {raw({1, 0, 0, 0}), RequestError::Malformed},                 // setFanSpeed cut short
        {std::vector<std::uint8_t>(34, 1), RequestError::Malformed},  // one byte too many
        {raw({2}), RequestError::Malformed},                          // resetFan without its fan
        {raw({3, 0}), RequestError::Malformed},                       // resetAllFans takes nothing
        {raw({6, 6}), RequestError::Malformed},
    };
    for (const Case& c : cases) {
        auto decoded = decodeRequest(c.body);
        ASSERT_TRUE(std::holds_alternative<RequestError>(decoded)) << ::testing::PrintToString(c.body);
        EXPECT_EQ(std::get<RequestError>(decoded), c.error) << ::testing::PrintToString(c.body);
    }
}

TEST(SMCHelperWireTest, RepliesSurviveTheRoundTripAndKeepNoneApartFromEmpty) {
    // A missing message and an empty one are different replies, so std::nullopt and std::string()
    // must not turn into each other on the way.
    std::vector<Reply> replies = {
        StatusReply{true, std::nullopt},
        StatusReply{false, std::string("Cannot open SMC connection")},
        StatusReply{false, std::string()},
        VersionReply{"1.0.3"},
        ErrorReply{RequestError::UnknownOperation, "Unknown operation"},
    };
    for (const Reply& reply : replies) {
        auto back = decodeReply(encodeReply(reply));
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, reply);
    }
}

TEST(SMCHelperWireTest, MalformedRepliesAreRejected) {
    for (const auto& body : {raw({}), raw({9}), raw({1, 2, 0}), raw({1, 1}), raw({1, 1, 0, 'x'}), raw({3})}) {
        EXPECT_FALSE(decodeReply(body).has_value()) << ::testing::PrintToString(body);
    }
}

class SMCHelperWireExporterTest : public ::testing::Test {
protected:
    // Takes a request through encoding, exporter and decoding without a socket. An unreadable
    // answer is recorded as a failure and replaced by a default ErrorReply, since ASSERT_TRUE
    // cannot be used in a function that returns a value.
    Reply send(const Request& request) {
        auto body = exporter.handleMessage(encodeRequest(request));
        auto reply = decodeReply(body);
        EXPECT_TRUE(reply.has_value());
        return reply.value_or(ErrorReply{});
    }

    // Declared before the exporter, which is built from it; the test keeps its own share to steer
    // and inspect it.
    std::shared_ptr<FakeHelperHandler> handler = std::make_shared<FakeHelperHandler>();
    SMCHelperWireExporter exporter{handler};
};

TEST_F(SMCHelperWireExporterTest, PassesArgumentsUnchangedAndBridgesTheReply) {
    handler->success = false;
    handler->message = "Failed to write F1Tg after 10 attempts";
    EXPECT_EQ(send({Operation::SetFanSpeed, 1, 9000, 1200, 6000, {}}),
              Reply(StatusReply{false, std::string("Failed to write F1Tg after 10 attempts")}));
    handler->success = true;
    handler->message.reset();
    EXPECT_EQ(send({Operation::ResetFan, -3, 0, 0, 0, {}}), Reply(StatusReply{true, std::nullopt}));
    EXPECT_EQ(send(Request::resetAllFans()), Reply(StatusReply{true, std::nullopt}));
    EXPECT_EQ(send({Operation::ApplyCurve, 0, 0, 0, 0, {'{', '}'}}), Reply(StatusReply{true, std::nullopt}));
    EXPECT_EQ(send(Request::stopCurve()), Reply(StatusReply{true, std::nullopt}));
    EXPECT_EQ(send(Request::getVersion()), Reply(VersionReply{"1.0.3"}));
    // The exporter neither clamps nor checks ranges: 9000 is above the maximum of 6000 and still
    // arrives as 9000, and fan -3 arrives as -3.
    EXPECT_EQ(handler->calls(),
              (std::vector<std::string>{"setFanSpeed 1 9000 1200 6000", "resetFan -3", "resetAllFans",
                                        "applyCurve {}", "stopCurve", "getVersion"}));
}

TEST_F(SMCHelperWireExporterTest, BadRequestsGetAnErrorReplyAndReachNoOperation) {
    auto unknown = decodeReply(exporter.handleMessage(raw({42})));
    ASSERT_TRUE(unknown.has_value());
    EXPECT_EQ(*unknown, Reply(ErrorReply{RequestError::UnknownOperation, "Unknown operation"}));
    auto malformed = decodeReply(exporter.handleMessage(raw({1, 0})));
    ASSERT_TRUE(malformed.has_value());
    EXPECT_EQ(*malformed, Reply(ErrorReply{RequestError::Malformed, "Malformed request"}));
    // Looked at after both messages, so neither the unknown nor the cut-short request may have
    // reached the handler.
    EXPECT_TRUE(handler->calls().empty());
}

TEST_F(SMCHelperWireExporterTest, AnswersExactlyOnceWhateverTheHandlerDoes) {
    handler->behaviour = FakeHelperHandler::Behaviour::TwoReplies;
    EXPECT_EQ(send(Request::resetAllFans()), Reply(StatusReply{true, std::nullopt}));
    handler->behaviour = FakeHelperHandler::Behaviour::NoReply;
    EXPECT_EQ(send(Request::stopCurve()),
              Reply(ErrorReply{RequestError::NoReply, "The helper did not answer"}));
    // An exception must end like silence, as a NoReply error, and must not escape from
    // handleMessage.
    handler->behaviour = FakeHelperHandler::Behaviour::Throws;
    EXPECT_EQ(send(Request::resetFan(0)),
              Reply(ErrorReply{RequestError::NoReply, "The helper did not answer"}));
}

}  // namespace
}  // namespace tessary::helperwire
