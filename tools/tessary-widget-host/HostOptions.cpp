#include "tools/tessary-widget-host/HostOptions.hpp"

namespace tessary::widgethost {

std::optional<std::string> ParsedOptions::value(const std::string& option) const {
    auto it = values.find(option);
    if (it == values.end()) return std::nullopt;
    return it->second;
}

ParsedOptions parseOptions(const std::vector<std::string>& arguments, const OptionSpec& accepted) {
    ParsedOptions parsed;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        std::string name = argument;
        std::optional<std::string> inlineValue;
        if (argument.rfind("--", 0) == 0) {
            if (auto eq = argument.find('='); eq != std::string::npos) {
                name = argument.substr(0, eq);
                inlineValue = argument.substr(eq + 1);
            }
        }
        if (accepted.withValue.count(name) != 0) {
            if (inlineValue) {
                parsed.values[name] = *inlineValue;
            } else if (i + 1 < arguments.size()) {
                parsed.values[name] = arguments[++i];
            } else {
                parsed.error = "option " + name + " needs a value";
                return parsed;
            }
        } else if (accepted.flags.count(name) != 0 && !inlineValue) {
            parsed.flags.insert(name);
        } else if (argument.rfind("-", 0) == 0) {
            parsed.error = "unknown option '" + argument + "'";
            return parsed;
        } else {
            parsed.error = "unexpected argument '" + argument + "'";
            return parsed;
        }
    }
    return parsed;
}

}  // namespace tessary::widgethost
