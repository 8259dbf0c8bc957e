// tessary-widget-host list: the widgets the extension offers.
#include <cstdio>
#include <nlohmann/json.hpp>

#include "tools/tessary-widget-host/HostCommand.hpp"
#include "tools/tessary-widget-host/HostOptions.hpp"
#include "tools/tessary-widget-host/WidgetHostSession.hpp"

namespace tessary::widgethost {
namespace {

int runList(const std::vector<std::string>& arguments) {
    ParsedOptions options;
    int exitCode = kExitSuccess;
    // False also covers --help, where exitCode is 0; a wrong command line gives 2. Either way the
    // text is already out and the extension has not been opened.
    if (!parseCommandLine("list", arguments, OptionSpec{{"--extension"}, {"--json"}}, options, exitCode))
        return exitCode;
    SessionOptions sessionOptions;
    if (auto extension = options.value("--extension")) sessionOptions.extension = *extension;
    std::string error;
    auto session = WidgetHostSession::open(sessionOptions, error);
    if (!session) {
        printError("list: " + error);
        return kExitFailure;
    }
    // The whole listing is gathered before anything is written, so both formats share one write
    // and one check below.
    std::string text;
    if (options.has("--json")) {
        // Made an array explicitly: with no widgets it prints [], where a default json value would
        // print null.
        nlohmann::json widgets = nlohmann::json::array();
        for (const widgetkit::Widget* w : session->bundle().widgets()) {
            nlohmann::json families = nlohmann::json::array();
            for (widgetkit::WidgetFamily f : w->supportedFamilies()) families.push_back(widgetkit::name(f));
            widgets.push_back({{"kind", w->kind()},
                               {"displayName", w->displayName()},
                               {"description", w->description()},
                               {"families", families}});
        }
        text = widgets.dump(2) + "\n";
    } else {
        for (const widgetkit::Widget* w : session->bundle().widgets()) {
            std::string families;
            for (widgetkit::WidgetFamily f : w->supportedFamilies()) {
                // The separator goes before every name but the first: a and b give "a, b", and a
                // widget with no families leaves the text empty.
                if (!families.empty()) families += ", ";
                families += widgetkit::name(f);
            }
            text += w->kind() + "\n  name: " + w->displayName() + "\n  description: " + w->description() +
                    "\n  families: " + families + "\n";
        }
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    // stdout may be buffered, so a full disk can show up only at the flush; checking it turns that
    // into status 1.
    return std::fflush(stdout) == 0 ? kExitSuccess : kExitFailure;
}

}  // namespace
}  // namespace tessary::widgethost

// Stands outside the namespaces because the macro opens its own unnamed one, hence the qualified
// function name.
HOST_COMMAND({"list", "List the extension's widgets with kinds, names, descriptions and families",
              &tessary::widgethost::runList})
