/*
 * Feeds single lines to the JSON-RPC server and checks the bytes that come back. handle() parses a
 * line, routes it by method and returns a reply, or nothing for a notification; a tools/call for a
 * known tool goes on to the dispatcher callback. The fixture supplies that callback, which records
 * the call in calls_ and answers with next_, so a test sets next_ before the request and reads
 * calls_ after it. Tests that care about exact text look at the returned bytes, the others parse
 * them through reply().
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Services/Agents/AgentToolCatalog.hpp"
#include "mcp/MCPServer.hpp"
#include "platform/foundation/JsonBounds.hpp"

namespace tessary::mcp {
namespace {

using foundation::kMaxJsonValues;
using nlohmann::json;
using namespace std::string_view_literals;

struct Call {
    std::string tool;
    json arguments;
};

/// A dispatcher over the real catalog whose tool calls are recorded and answered by the test.
class MCPServerTest : public ::testing::Test {
protected:
    // The callback uses calls_ and next_, which are declared after server_ and so are constructed
    // after it. It must therefore not be run before this constructor has finished.
    MCPServerTest()
        : server_("9.9.9", catalog(), [this](const std::string& tool, const json& arguments) {
              calls_.push_back({tool, arguments});
              return next_;
          }) {}

    static std::vector<json> catalog() {
        std::vector<json> entries;
        for (const auto& tool : AgentToolCatalog::tools()) entries.push_back(tool.catalogEntry());
        return entries;
    }

    // Checks with EXPECT because the fatal ASSERT macros cannot be used in a function that returns
    // a value. A missing reply is turned into null, so that no empty optional is dereferenced.
    json reply(std::string_view line) {
        auto bytes = server_.handle(line);
        EXPECT_TRUE(bytes.has_value()) << line;
        if (!bytes) return nullptr;
        // A reply has to stay on one line, since a raw line feed in it would look like the end of
        // the message.
        EXPECT_EQ(std::string::npos, bytes->find('\n'));
        return json::parse(*bytes);
    }

    MCPServer server_;
    std::vector<Call> calls_;
    ToolResult next_;
};

TEST_F(MCPServerTest, ProtocolErrorsTable) {
    struct Case {
        std::string_view line;
        int code;
        const char* message;
        json id;
    };
    // The codes follow the stage at which a line fails. Text that is not exactly one JSON object
    // gives -32700 with a null id, even where an id is readable, as in the line with "trailing".
    // An object whose method is absent or no string gives -32600, an unknown method -32601, and a
    // bad tool name -32602, these three with the id echoed. The sv suffix keeps the zero bytes
    // that a C string would cut off.
    const Case cases[] = {
        {"not json", -32700, "Parse error", nullptr},
        {"[{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}]", -32700, "Parse error", nullptr},
        {"42", -32700, "Parse error", nullptr},
        {"\"text\"", -32700, "Parse error", nullptr},
        {"{\"id\":1,\"method\":\"ping\"} trailing", -32700, "Parse error", nullptr},
        {"{\"id\":\"caf\xc3\x28\",\"method\":\"ping\"}", -32700, "Parse error", nullptr},  // invalid UTF-8
        {"{\"id\":1e400,\"method\":\"ping\"}", -32700, "Parse error", nullptr},
        {"{\"id\":1,\"method\":\"ping\"}\0garbage"sv, -32700, "Parse error", nullptr},
        {"{\"id\":1,\"method\":\"ping\"}\0"sv, -32700, "Parse error", nullptr},
        {"{\"id\":1,\"method\":\"pi\0ng\"}"sv, -32700, "Parse error", nullptr},
        {"\xc0\xa0", -32700, "Parse error", nullptr},  // an overlong space is no blank line
        {"{\"id\":7}", -32600, "Invalid Request", 7},
        {"{\"id\":7,\"method\":12}", -32600, "Invalid Request", 7},
        {"{\"id\":\"x\",\"method\":\"resources/list\"}", -32601, "Method not found: resources/list", "x"},
        {"{\"id\":3,\"method\":\"Ping\"}", -32601, "Method not found: Ping", 3},
        {"{\"id\":4,\"method\":\"tools/call\",\"params\":{}}", -32602, "Missing tool name", 4},
        {"{\"id\":4,\"method\":\"tools/call\",\"params\":{\"name\":5}}", -32602, "Missing tool name", 4},
        {"{\"id\":4,\"method\":\"tools/call\",\"params\":[\"get_cpu\"]}", -32602, "Missing tool name", 4},
        {"{\"id\":5,\"method\":\"tools/call\",\"params\":{\"name\":\"format_disk\"}}", -32602,
         "Unknown tool: format_disk", 5},
    };
    for (const auto& c : cases) {
        json r = reply(c.line);
        // The expected reply takes the same route through encode() and serialize() and is then
        // parsed, so the comparison covers code, message and id without fixing the order of
        // members.
        EXPECT_EQ(json::parse(MCPServer::serialize(MCPServer::encode(c.code, c.message, c.id))), r) << c.line;
        EXPECT_EQ(3u, r.size()) << c.line;
    }
    EXPECT_TRUE(calls_.empty());
}

TEST_F(MCPServerTest, NotificationsGetNoReply) {
    // A null id counts as no id. That is why {"id":null} is met with silence, although {"id":7}
    // without a method is an invalid request. The last line is a complete fan command, and without
    // an id it must be dropped, not carried out unanswered.
    for (const char* line :
         {R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
          R"({"jsonrpc":"2.0","id":null,"method":"no/such/method"})", R"({"id":null})", R"({})",
          R"({"method":"tools/call","params":{"name":"set_fan_speed","arguments":{"rpm":1}}})"}) {
        EXPECT_FALSE(server_.handle(line).has_value()) << line;
    }
    EXPECT_TRUE(calls_.empty()) << "a notification must never reach a tool";
}

TEST_F(MCPServerTest, IdsAreEchoedWithTheirTypeAndText) {
    for (const char* id :
         {"1", "-3", "0", "\"abc\"", "\"\"", "1.0", "2.50", "1e5", "-0.0", "18446744073709551615",
          "123456789012345678901234567890", "true", "[1,{\"a\":2}]", "{\"k\":\"v\"}"}) {
        const std::string line = std::string(R"({"jsonrpc":"2.0","method":"ping","id":)") + id + "}";
        auto bytes = server_.handle(line);
        ASSERT_TRUE(bytes.has_value()) << id;
        // Searches the raw bytes, because parsing would hide the difference: 2.50 would come back
        // as 2.5, and the thirty-digit number, too large for 64 bits, would be rounded to a
        // double. The id has to return in the spelling in which it came.
        EXPECT_NE(std::string::npos, bytes->find(std::string("\"id\":") + id)) << *bytes;
        EXPECT_EQ(json::object(), json::parse(*bytes)["result"]);
    }
}

TEST_F(MCPServerTest, LaterDuplicateIdWins) {
    // An id remembered from the first member must not outlast the second, or the reply would carry
    // 1.5.
    auto bytes = server_.handle(R"({"id":1.5,"method":"ping","id":"two"})");
    ASSERT_TRUE(bytes);
    EXPECT_EQ("two", json::parse(*bytes)["id"]);
}

TEST_F(MCPServerTest, InitializeNegotiatesTheVersion) {
    struct Case {
        const char* params;
        const char* expected;
    };
    // A version the server knows is returned as asked. An unknown date, a number in place of text,
    // an empty object and null all fall back to 2025-11-25.
    const Case cases[] = {
        {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
        {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
        {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
        {R"({"protocolVersion":"1999-01-01"})", "2025-11-25"},
        {R"({"protocolVersion":20250326})", "2025-11-25"},
        {R"({})", "2025-11-25"},
        {R"(null)", "2025-11-25"},
    };
    for (const auto& c : cases) {
        json r =
            reply(std::string(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":)") + c.params + "}");
        EXPECT_EQ(c.expected, r["result"]["protocolVersion"]) << c.params;
    }
    // Here "params" is absent altogether, which must work just as well as null.
    json result = reply(R"({"id":1,"method":"initialize"})")["result"];
    EXPECT_EQ(4u, result.size());
    EXPECT_EQ(json::parse(R"({"tools":{"listChanged":false}})"), result["capabilities"]);
    EXPECT_EQ(json::parse(R"({"name":"tessary","title":"Tessary","version":"9.9.9"})"), result["serverInfo"]);
    EXPECT_EQ(MCPServer::kInstructions, result["instructions"].get<std::string>());
}

TEST_F(MCPServerTest, ToolsListWithoutInitialize) {
    // No initialize comes first, and the cursor is ignored: the whole list arrives in one reply.
    json r = reply(R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"cursor":"x"}})");
    // One member means "tools" alone, with no cursor for a further page.
    ASSERT_EQ(1u, r["result"].size());
    const json& tools = r["result"]["tools"];
    ASSERT_EQ(AgentToolCatalog::kCount, tools.size());
    for (std::size_t i = 0; i < tools.size(); ++i) {
        EXPECT_EQ(AgentToolCatalog::tools()[i].catalogEntry(), tools[i]);
    }
}

TEST_F(MCPServerTest, ToolsCallForwardsArgumentsAsSent) {
    struct Case {
        const char* arguments;
        json expected;
    };
    // The server does not hold arguments against the tool's schema, so the unknown "extra" passes
    // through untouched. An array, null, text or a missing member each become an empty object, and
    // the tool is still called.
    const Case cases[] = {
        {R"("arguments":{"rpm":2000,"fan_id":1,"extra":[1,2]})",
         json::parse(R"({"rpm":2000,"fan_id":1,"extra":[1,2]})")},
        {R"("arguments":[1,2])", json::object()},
        {R"("arguments":null)", json::object()},
        {R"("arguments":"rpm")", json::object()},
        {R"("other":1)", json::object()},
    };
    for (const auto& c : cases) {
        // calls_ collects over the whole test, so it is emptied for the count of one below to hold
        // in each case.
        calls_.clear();
        reply(std::string(R"({"id":9,"method":"tools/call","params":{"name":"set_fan_speed",)") +
              c.arguments + "}}");
        ASSERT_EQ(1u, calls_.size()) << c.arguments;
        EXPECT_EQ("set_fan_speed", calls_[0].tool);
        EXPECT_EQ(c.expected, calls_[0].arguments) << c.arguments;
    }
}

TEST_F(MCPServerTest, ToolsCallResultShapes) {
    struct Case {
        const char* name;
        ToolResult result;
        const char* expectedText;
        bool hasStructured;
    };
    // An object is sent twice: as structuredContent, and as compact JSON added to the text after a
    // blank line, even if the text is empty. Its keys come out sorted, so {"b":1,"a":"x/y"} is
    // written with "a" first. An array, null or number is left out of both places. A failed tool
    // call is reported through isError in a normal result, not as a protocol error.
    const Case cases[] = {
        {"empty text, object",
         {"", json::parse(R"({"b":1,"a":"x/y"})"), false},
         "\n\n{\"a\":\"x/y\",\"b\":1}",
         true},
        {"text and object",
         {"Fine.", json::parse(R"({"z":{"d":[3,"é"],"c":null}})"), false},
         "Fine.\n\n{\"z\":{\"c\":null,\"d\":[3,\"é\"]}}",
         true},
        {"array is not structured", {"list", json::parse("[1,2]"), false}, "list", false},
        {"null is not structured", {"n", json(nullptr), false}, "n", false},
        {"number is not structured", {"n", json(3), false}, "n", false},
        {"no structured value", {"", std::nullopt, false}, "", false},
        {"a failed call is still a result",
         {"Tessary reported an error.", std::nullopt, true},
         "Tessary reported an error.",
         false},
    };
    for (const auto& c : cases) {
        next_ = c.result;
        auto bytes = server_.handle(R"({"id":"c","method":"tools/call","params":{"name":"get_cpu"}})");
        ASSERT_TRUE(bytes) << c.name;
        // Looked for in the raw bytes, since an escaped slash and a plain one are equal once
        // parsed.
        EXPECT_EQ(std::string::npos, bytes->find("\\/")) << c.name;
        json result = json::parse(*bytes)["result"];
        EXPECT_EQ(c.result.isError, result["isError"]) << c.name;
        ASSERT_EQ(1u, result["content"].size());
        EXPECT_EQ(json::parse(R"({"type":"text"})")["type"], result["content"][0]["type"]);
        EXPECT_EQ(2u, result["content"][0].size());
        EXPECT_EQ(c.expectedText, result["content"][0]["text"].get<std::string>()) << c.name;
        EXPECT_EQ(c.hasStructured, result.contains("structuredContent")) << c.name;
        if (c.hasStructured) {
            EXPECT_EQ(*c.result.structured, result["structuredContent"]);
        }
        // The members are content and isError, with structuredContent as the third where there is
        // an object.
        EXPECT_EQ(c.hasStructured ? 3u : 2u, result.size()) << c.name;
    }
}

TEST_F(MCPServerTest, TextThatIsNotUtf8GivesTheFixedInternalError) {
    // The byte 0xff cannot be written as JSON text, so the whole reply gives way to a constant
    // one; neither an exception nor broken bytes may come out of handle().
    next_ = ToolResult{"bad \xff byte", std::nullopt, false};
    auto bytes = server_.handle(R"({"id":1,"method":"tools/call","params":{"name":"get_cpu"}})");
    ASSERT_TRUE(bytes);
    EXPECT_EQ(rpc::kInternalErrorReply, *bytes);
    // The guard sits in serialize() itself. Here a two-byte sequence is cut off after its first
    // byte.
    EXPECT_EQ(rpc::kInternalErrorReply, MCPServer::serialize(json{{"k", "\xc3"}}));
}

TEST_F(MCPServerTest, HostileInputGetsOneProperReply) {
    // Nesting this deep would exhaust the stack of a parser that recursed without a limit. The
    // following cases narrow the limit down: 600 arrays inside the object are refused although the
    // text is well formed, 500 are accepted.
    const std::string deep(100000, '[');
    EXPECT_EQ(-32700, reply(deep)["error"]["code"]);
    const std::string deepObject =
        R"({"id":1,"method":"ping","params":)" + std::string(600, '[') + std::string(600, ']') + "}";
    EXPECT_EQ(-32700, reply(deepObject)["error"]["code"]);
    const std::string fine =
        R"({"id":1,"method":"ping","params":)" + std::string(500, '[') + std::string(500, ']') + "}";
    EXPECT_EQ(json::object(), reply(fine)["result"]);

    std::string big = R"({"id":"big","method":"tools/call","params":{"name":"get_cpu","arguments":{"blob":")";
    // Eight mebibytes, 8388608 letters, must reach the tool whole, so a long line alone is no
    // reason to refuse a request.
    big.append(8 * 1024 * 1024, 'a');
    big += "\"}}}";
    json r = reply(big);
    EXPECT_EQ("big", r["id"]);
    ASSERT_EQ(1u, calls_.size());
    EXPECT_EQ(8u * 1024 * 1024, calls_[0].arguments["blob"].get<std::string>().size());
}

TEST_F(MCPServerTest, LineWithTooManyValuesIsAParseError) {
    // The object, "id", "method" and "params" are four values; the array's zeros fill the rest.
    const auto withZeros = [](std::size_t zeros) {
        std::string line = R"({"id":1,"method":"ping","params":[)";
        for (std::size_t i = 0; i < zeros; ++i) line += i == 0 ? "0" : ",0";
        return line + "]}";
    };
    // Together with the four other values this is exactly the limit and is accepted. One more
    // zero, in the next check, goes over it.
    EXPECT_EQ(json::object(), reply(withZeros(kMaxJsonValues - 4))["result"]);
    EXPECT_EQ(-32700, reply(withZeros(kMaxJsonValues - 3))["error"]["code"]);
    std::string objects = R"({"id":1,"method":"ping","params":[{})";
    // One object is there already, so the array ends up with kMaxJsonValues + 1 of them. Empty
    // containers have to count as values too, or this line would get past the limit.
    for (std::size_t i = 0; i < kMaxJsonValues; ++i) objects += ",{}";
    EXPECT_EQ(-32700, reply(objects + "]}")["error"]["code"]);
}

TEST_F(MCPServerTest, UntrimmedLineIsParsedWhole) {
    // JSON allows blanks and tabs around a value, so they are no error, unlike the trailing word
    // or zero byte in the error table.
    EXPECT_EQ(json::object(), reply("  \t{\"id\":1,\"method\":\"ping\"}  ")["result"]);
}

}  // namespace
}  // namespace tessary::mcp
