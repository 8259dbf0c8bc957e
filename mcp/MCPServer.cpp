#include "mcp/MCPServer.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>

#include "platform/foundation/JsonReader.hpp"

namespace tessary::mcp {

using nlohmann::json;

namespace {

constexpr const char* kJsonRpc = "jsonrpc";
constexpr const char* kJsonRpcVersion = "2.0";
constexpr const char* kId = "id";
constexpr const char* kMethod = "method";
constexpr const char* kParams = "params";
constexpr const char* kResult = "result";
constexpr const char* kError = "error";
constexpr const char* kCode = "code";
constexpr const char* kMessage = "message";
constexpr const char* kName = "name";
constexpr const char* kArguments = "arguments";
constexpr const char* kTools = "tools";
constexpr const char* kProtocolVersion = "protocolVersion";

constexpr std::string_view kInitialize = "initialize";
constexpr std::string_view kPing = "ping";
constexpr std::string_view kToolsList = "tools/list";
constexpr std::string_view kToolsCall = "tools/call";

// Compact, UTF-8 kept as it is, and a throw (instead of silent replacement) on text that is
// not UTF-8, so a broken value can never go out looking like a good one.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::strict); }

}  // namespace

const std::string_view MCPServer::kInstructions =
    "Tessary reads live and historical system data on this Mac: CPU, memory, GPU, processes, temperatures, "
    "fans, battery (including AirPods/Bluetooth devices), disks with SMART health, network, plain-English "
    "insights, and recorded Performance sessions (games, renders). Start with get_system_summary, then "
    "drill down. Fan tools change real hardware: confirm with the user before calling set_fan_curve or "
    "set_fan_speed, and use reset_fans_to_auto to undo. Temperatures are °C; throughput is bytes per "
    "second.";

/// One request after parsing: its id as written on the wire, the method, the params.
struct MCPServer::Request {
    std::string idText;
    std::string method;
    json params;
};

MCPServer::MCPServer(std::string version, std::vector<json> tools, CallTool callTool)
    : version_(std::move(version)), tools_(std::move(tools)), callTool_(std::move(callTool)) {
    toolNames_.reserve(tools_.size());
    for (const auto& entry : tools_) {
        auto entryName = entry.find(kName);
        if (entryName != entry.end() && entryName->is_string())
            toolNames_.push_back(entryName->get<std::string>());
    }
}

json MCPServer::encode(json result, json id) {
    return json{{kJsonRpc, kJsonRpcVersion}, {kId, std::move(id)}, {kResult, std::move(result)}};
}

json MCPServer::encode(int error, std::string_view message, json id) {
    return json{{kJsonRpc, kJsonRpcVersion},
                {kId, std::move(id)},
                {kError, json{{kCode, error}, {kMessage, message}}}};
}

std::string MCPServer::serialize(const json& object) {
    try {
        return compact(object);
    } catch (const std::exception&) {
        return std::string(rpc::kInternalErrorReply);
    }
}

namespace {

// The envelope is assembled around pieces written separately, so an id keeps the exact text it
// arrived with and the unchanging "tools/list" result is written only once. The outcome is the
// compact text of encode(...). envelopeHead is the reply up to where its body starts, with room
// for `bodyBytes` more.
std::string envelopeHead(const std::string& idText, const char* member, std::size_t bodyBytes) {
    std::string out;
    out.reserve(bodyBytes + idText.size() + 40);
    out += R"({"jsonrpc":"2.0","id":)";
    out += idText;
    out += ",\"";
    out += member;
    out += "\":";
    return out;
}

std::string envelope(const std::string& idText, const char* member, std::string_view body) {
    std::string out = envelopeHead(idText, member, body.size());
    out += body;
    out += '}';
    return out;
}

// Appends compact JSON text (as written by compact) as the inside of a JSON string. That text
// is valid UTF-8 and holds no control character (the writer escapes them all), so only quotes
// and backslashes need escaping: the outcome equals what the writer makes of the same text.
void appendEscapedJsonText(std::string& out, std::string_view jsonText) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < jsonText.size(); ++i) {
        const char c = jsonText[i];
        if (c != '"' && c != '\\') continue;
        out.append(jsonText, start, i - start);
        out += '\\';
        out += c;
        start = i + 1;
    }
    out.append(jsonText, start, std::string_view::npos);
}

std::string resultReply(const std::string& idText, const json& result) {
    return envelope(idText, kResult, compact(result));
}

std::string errorReply(const std::string& idText, int code, std::string_view message) {
    return envelope(idText, kError, compact(json{{kCode, code}, {kMessage, message}}));
}

}  // namespace

std::optional<std::string> MCPServer::handle(std::string_view line) const {
    // The one place where anything that went wrong while answering becomes a reply.
    try {
        auto parsed = foundation::readJsonObject(line);
        if (!parsed) return errorReply("null", rpc::kParseError, rpc::kParseErrorMessage);
        json& message = parsed->object;

        auto id = message.find(kId);
        if (id == message.end() || id->is_null()) return std::nullopt;  // a notification

        Request request;
        if (parsed->rawNumericId)
            request.idText = *parsed->rawNumericId;
        else if (id->is_number_unsigned())
            request.idText = std::to_string(id->get<std::uint64_t>());
        else if (id->is_number_integer())
            request.idText = std::to_string(id->get<std::int64_t>());
        else
            request.idText = compact(*id);
        auto method = message.find(kMethod);
        if (method == message.end() || !method->is_string())
            return errorReply(request.idText, rpc::kInvalidRequest, rpc::kInvalidRequestMessage);
        request.method = method->get<std::string>();
        auto params = message.find(kParams);
        request.params =
            (params != message.end() && params->is_object()) ? std::move(*params) : json::object();
        return dispatch(request);
    } catch (const std::exception&) {
        return std::string(rpc::kInternalErrorReply);
    }
}

std::string MCPServer::dispatch(const Request& request) const {
    if (request.method == kInitialize) return initialize(request);
    if (request.method == kPing) return resultReply(request.idText, json::object());
    if (request.method == kToolsList) {
        if (!toolsListResult_) toolsListResult_ = compact(json{{kTools, tools_}});
        return envelope(request.idText, kResult, *toolsListResult_);
    }
    if (request.method == kToolsCall) return callTool(request);
    return errorReply(request.idText, rpc::kMethodNotFound,
                      std::string(rpc::kMethodNotFoundPrefix) + request.method);
}

std::string MCPServer::initialize(const Request& request) const {
    std::string_view negotiated = supportedProtocolVersions.front();
    auto asked = request.params.find(kProtocolVersion);
    if (asked != request.params.end() && asked->is_string()) {
        for (auto supported : supportedProtocolVersions) {
            if (asked->get_ref<const std::string&>() == supported) negotiated = supported;
        }
    }
    json result{
        {kProtocolVersion, negotiated},
        {"capabilities", {{kTools, {{"listChanged", false}}}}},
        {"serverInfo", {{kName, kServerName}, {"title", kServerTitle}, {"version", version_}}},
        {"instructions", kInstructions},
    };
    return resultReply(request.idText, result);
}

std::string MCPServer::callTool(const Request& request) const {
    auto name = request.params.find(kName);
    if (name == request.params.end() || !name->is_string())
        return errorReply(request.idText, rpc::kInvalidParams, rpc::kMissingToolNameMessage);
    const std::string& tool = name->get_ref<const std::string&>();

    const bool known = std::find(toolNames_.begin(), toolNames_.end(), tool) != toolNames_.end();
    if (!known)
        return errorReply(request.idText, rpc::kInvalidParams, std::string(rpc::kUnknownToolPrefix) + tool);

    auto arguments = request.params.find(kArguments);
    const json empty = json::object();
    const json& forwarded =
        (arguments != request.params.end() && arguments->is_object()) ? *arguments : empty;
    ToolResult outcome = callTool_(tool, forwarded);

    // The result is {"content":[{"text":...,"type":"text"}],"isError":...[,"structuredContent":...]},
    // written piece by piece so the structured value is rendered once and serves both as the
    // JSON appended to the text and as "structuredContent".
    std::optional<std::string> structured;
    if (outcome.structured && outcome.structured->is_object()) {
        // Keys come out sorted (the object is an ordered map) and slashes are never escaped.
        // Text that is not UTF-8 throws here and becomes the fixed internal-error reply, as the
        // whole reply could not be written either.
        structured = compact(*outcome.structured);
    }
    // The writer checks the tool's text (it throws on text that is not UTF-8, like above); the
    // structured part, already checked, is escaped directly rather than written a second time.
    const std::string quotedText = compact(json(std::move(outcome.text)));
    const std::size_t structuredBytes = structured ? structured->size() : 0;
    std::string reply = envelopeHead(request.idText, kResult, quotedText.size() + 3 * structuredBytes + 96);
    reply += R"({"content":[{"text":)";
    if (structured) {
        reply.append(quotedText, 0, quotedText.size() - 1);  // without its closing quote
        reply += R"(\n\n)";
        appendEscapedJsonText(reply, *structured);
        reply += '"';
    } else {
        reply += quotedText;
    }
    reply += R"(,"type":"text"}],"isError":)";
    reply += outcome.isError ? "true" : "false";
    if (structured) {
        reply += R"(,"structuredContent":)";
        reply += *structured;
    }
    reply += "}}";
    return reply;
}

}  // namespace tessary::mcp
