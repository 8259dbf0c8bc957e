/*
 * Takes an agent's request line to its tool and turns the answer into a reply line.
 * handleRequestLine reads the line and checks its shape, then call finds the handler in the table
 * and runs it; replyLine serialises either outcome. Failures travel as error results, so the
 * caller has one path for both.
 */
#include "app/tools/AgentTools.hpp"

#include <exception>

#include "app/tools/HistoryTool.hpp"
#include "app/tools/InsightsTool.hpp"
#include "app/tools/ReadingTools.hpp"
#include "app/tools/RequestReader.hpp"

namespace tessary::app {

namespace {

using nlohmann::json;

constexpr const char kNotJson[] = "The request is not a JSON object.";
constexpr const char kNoTool[] = "The request does not name a tool.";
constexpr const char kArgsNotObject[] = "The request's \"args\" must be a JSON object.";
constexpr const char kTooDeep[] = "The request is nested too deeply.";
constexpr const char kTooManyValues[] = "The request holds more than 100,000 values.";
constexpr const char kInternal[] = "Tessary could not answer that request.";
// How much of an unknown tool's name its error repeats.
constexpr std::size_t kShownNameLength = 64;

}  // namespace

Result<ToolAnswer> AgentTools::handleRequestLine(std::string_view line) const {
    AgentRequest request = readAgentRequest(line);
    if (request.refusal) {
        switch (*request.refusal) {
            case AgentRequest::Refusal::TooDeep:
                return argumentError(kTooDeep);
            case AgentRequest::Refusal::TooManyValues:
                return argumentError(kTooManyValues);
            // Leaves the switch for the general answer below it, which also covers a refusal value
            // without a case.
            case AgentRequest::Refusal::NotJson:
                break;
        }
        return argumentError(kNotJson);
    }
    if (!request.tool || !request.tool->is_string()) return argumentError(kNoTool);
    if (request.args && !request.args->is_object()) return argumentError(kArgsNotObject);
    // Missing args become an empty object, so a handler reached this way always gets an object.
    return call(request.tool->get_ref<const std::string&>(), request.args ? *request.args : json::object());
}

Result<ToolAnswer> AgentTools::call(std::string_view tool, const json& args) const {
    const ToolHandler* handler = table_.find(tool);
    if (handler == nullptr)
        return toolError(ErrorKind::NotFound,
                         "Unknown tool \"" + std::string(tool.substr(0, kShownNameLength)) + "\".");
    // A handler may throw, for instance from a JSON access. The exception's text is withheld and
    // the agent gets only the fixed message.
    try {
        return (*handler)(args);
    } catch (const std::exception&) {
        return toolError(ErrorKind::Failure, kInternal);
    }
}

// Each handler added here relies on `context`, and adding a name already in the table would
// replace its handler.
void addContextTools(ToolTable& table, ToolContext& context) {
    addReadingTools(table, context);
    addHistoryTool(table, context);
    addInsightsTool(table, context);
}

// Indent -1 keeps the JSON on one line, and line feeds inside texts are escaped, so the reply
// never breaks across lines.
std::string replyLine(const Result<ToolAnswer>& answer) {
    json reply = json::object();
    reply["ok"] = answer.ok();
    if (answer) {
        reply["text"] = answer->text;
        reply["json"] = answer->json;
    } else {
        reply["error"] = answer.error().message;
    }
    // Names from the machine (labels, process names) are not always UTF-8.
    return reply.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace tessary::app
