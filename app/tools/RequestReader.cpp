#include "app/tools/RequestReader.hpp"

#include <new>
#include <set>
#include <string>

#include "Services/Agents/AgentToolCatalog.hpp"
#include "app/tools/DashboardRequest.hpp"
#include "platform/foundation/JsonBounds.hpp"

namespace tessary::app {

namespace {

using nlohmann::json;

// Every argument name of every tool's input schema, and the dashboard request's.
const std::set<std::string, std::less<>>& argumentNames() {
    static const std::set<std::string, std::less<>> names = [] {
        std::set<std::string, std::less<>> all;
        for (const auto& tool : AgentToolCatalog::tools()) {
            json schema = json::parse(tool.inputSchema, nullptr, false);
            if (!schema.is_object()) continue;
            auto properties = schema.find("properties");
            if (properties == schema.end() || !properties->is_object()) continue;
            for (const auto& [name, property] : properties->items()) all.insert(name);
        }
        for (std::string_view name : kDashboardArguments) all.emplace(name);
        return all;
    }();
    return names;
}

// Follows the parse, counting values and nesting, and keeps only the top-level "tool" and the
// named members of a top-level "args" object. Depth 0 is the top value, 1 its members, 2 the
// members of a container among them.
class RequestSax {
public:
    bool null() { return scalar(json(nullptr)); }
    bool boolean(bool value) { return scalar(json(value)); }
    bool number_integer(json::number_integer_t value) { return scalar(json(value)); }
    bool number_unsigned(json::number_unsigned_t value) { return scalar(json(value)); }
    bool number_float(json::number_float_t value, const std::string&) { return scalar(json(value)); }
    bool string(std::string& value) { return scalar(json(std::move(value))); }
    bool binary(json::binary_t&) { return scalar(json()); }
    bool start_object(std::size_t) {
        if (!open(json::object())) return false;
        if (depth_ == 2 && topIsObject_ && topKey_ == "args") argsOpen_ = true;
        return true;
    }
    bool start_array(std::size_t) { return open(json::array()); }
    bool key(std::string& name) {
        if (depth_ == 1) topKey_ = name;
        if (depth_ == 2 && argsOpen_) argsKey_ = name;
        return true;
    }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    AgentRequest take() {
        if (refusal_) return AgentRequest{refusal_, std::nullopt, std::nullopt};
        if (!topIsObject_) return AgentRequest{AgentRequest::Refusal::NotJson, std::nullopt, std::nullopt};
        return AgentRequest{std::nullopt, std::move(tool_), std::move(args_)};
    }
    bool refused() const { return refusal_.has_value(); }

private:
    bool count() {
        if (++values_ <= foundation::kMaxJsonValues) return true;
        refusal_ = AgentRequest::Refusal::TooManyValues;
        return false;
    }
    // A value starting at the current depth (a container as an empty one of its kind).
    void place(json value) {
        if (depth_ == 0) {
            topIsObject_ = value.is_object();
        } else if (depth_ == 1 && topIsObject_) {
            if (topKey_ == "tool") tool_ = std::move(value);
            if (topKey_ == "args") args_ = std::move(value);
        } else if (depth_ == 2 && argsOpen_ && argumentNames().count(argsKey_) > 0) {
            (*args_)[argsKey_] = std::move(value);
        }
    }
    bool scalar(json value) {
        if (!count()) return false;
        place(std::move(value));
        return true;
    }
    bool open(json empty) {
        if (!count()) return false;
        place(std::move(empty));
        if (++depth_ > foundation::kMaxJsonDepth) {
            refusal_ = AgentRequest::Refusal::TooDeep;
            return false;
        }
        return true;
    }
    bool close() {
        if (depth_ == 2) argsOpen_ = false;
        --depth_;
        return true;
    }

    std::size_t depth_ = 0;
    std::size_t values_ = 0;
    bool topIsObject_ = false;
    bool argsOpen_ = false;  // the container open at depth 2 is the "args" object
    std::string topKey_, argsKey_;
    std::optional<json> tool_, args_;
    std::optional<AgentRequest::Refusal> refusal_;
};

}  // namespace

AgentRequest readAgentRequest(std::string_view line) {
    // The parser would end the text at a NUL byte and accept what came before; no JSON text
    // holds one (inside a string it is escaped), so the bridge and we refuse the whole line.
    if (line.find('\0') != std::string_view::npos)
        return AgentRequest{AgentRequest::Refusal::NotJson, {}, {}};
    try {
        RequestSax sax;
        const bool ok =
            json::sax_parse(line.begin(), line.end(), &sax, nlohmann::detail::input_format_t::json,
                            /*strict=*/true);
        if (!ok && !sax.refused()) return AgentRequest{AgentRequest::Refusal::NotJson, {}, {}};
        return sax.take();
    } catch (const std::bad_alloc&) {
        return AgentRequest{AgentRequest::Refusal::TooManyValues, {}, {}};
    } catch (const json::exception&) {
        return AgentRequest{AgentRequest::Refusal::NotJson, {}, {}};
    }
}

}  // namespace tessary::app
