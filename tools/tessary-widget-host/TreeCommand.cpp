// tessary-widget-host tree: the view tree one widget shows in one family, as JSON.
#include <cstdio>
#include <nlohmann/json.hpp>

#include "platform/foundation/ISO8601DateFormatter.hpp"
#include "platform/widgetkit/ViewTreeJSON.hpp"
#include "tools/tessary-widget-host/HostCommand.hpp"
#include "tools/tessary-widget-host/HostOptions.hpp"
#include "tools/tessary-widget-host/WidgetHostSession.hpp"

namespace tessary::widgethost {
namespace {

// A date the formatter cannot write as text becomes JSON null, so the key stays in the output and
// a reader need not test for its absence.
nlohmann::ordered_json dateJSON(foundation::Date date) {
    auto text = foundation::formatISO8601(date);
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

// Checks that need only the command line come before the session opens, so a bad option never
// loads the extension. The kind can be checked only afterwards, because the known kinds come from
// the loaded bundle; an unknown one still counts as a usage error.
int runTree(const std::vector<std::string>& arguments) {
    ParsedOptions options;
    int exitCode = kExitSuccess;
    if (!parseCommandLine(
            "tree", arguments,
            OptionSpec{{"--kind", "--family", "--snapshot", "--now", "--extension"}, {"--preview"}}, options,
            exitCode))
        return exitCode;
    auto kind = options.value("--kind");
    auto familyName = options.value("--family");
    if (!kind || !familyName) {
        printError("tree: --kind and --family are required");
        return kExitUsage;
    }
    auto family = widgetkit::widgetFamilyNamed(*familyName);
    if (!family) {
        printError("tree: unknown family '" + *familyName + "' (families: " + familyNames() + ")");
        return kExitUsage;
    }
    SessionOptions sessionOptions;
    sessionOptions.preview = options.has("--preview");
    if (auto snapshot = options.value("--snapshot")) {
        if (sessionOptions.preview) {
            printError("tree: --snapshot and --preview cannot be used together");
            return kExitUsage;
        }
        sessionOptions.snapshot = *snapshot;
    }
    if (auto now = options.value("--now")) {
        sessionOptions.now = parseNow(*now);
        // An empty now means the system clock to the session, so text that does not parse has to
        // stop here or the tree would silently show the real time.
        if (!sessionOptions.now) {
            printError("tree: --now '" + *now +
                       "' is not an ISO 8601 date-time such as 2026-01-31T23:58:00Z");
            return kExitUsage;
        }
    }
    if (auto extension = options.value("--extension")) sessionOptions.extension = *extension;

    std::string error;
    auto session = WidgetHostSession::open(sessionOptions, error);
    if (!session) {
        printError("tree: " + error);
        return kExitFailure;
    }
    const widgetkit::Widget* widget = session->bundle().widget(*kind);
    if (widget == nullptr) {
        printError("tree: unknown kind '" + *kind + "' (kinds: " + kindNames(session->bundle()) + ")");
        return kExitUsage;
    }
    // The reply is declared after the session and so is destroyed before it, which lets go of this
    // hold on the entry while the extension is still loaded. Its entry is read below without a
    // null test because request() falls back on the placeholder.
    ProviderReply reply = session->request(*widget, *family);
    nlohmann::ordered_json out;
    out["kind"] = widget->kind();
    out["family"] = widgetkit::name(*family);
    out["request"] = reply.fromTimeline ? "timeline" : "snapshot";
    out["entryDate"] = dateJSON(reply.entry->date());
    // The date is read only for a policy of kind After. With --preview there is no policy at all,
    // so reloadAfter is null.
    if (reply.policy && reply.policy->kind == widgetkit::TimelineReloadPolicy::Kind::After) {
        out["reloadAfter"] = dateJSON(reply.policy->date);
    } else {
        out["reloadAfter"] = nullptr;
    }
    out["tree"] = widgetkit::toOrderedJSON(session->content(*widget, *reply.entry, *family));
    // Strings from the extension may hold invalid UTF-8. The replace handler puts U+FFFD in its
    // place, where the default handler would throw and print no tree.
    std::string text = out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Output is buffered, so a full disk or closed pipe may show only at the flush; its result
    // therefore decides the exit status.
    return std::fflush(stdout) == 0 ? kExitSuccess : kExitFailure;
}

}  // namespace
}  // namespace tessary::widgethost

HOST_COMMAND({"tree", "Print the view tree the widget shows, as JSON", &tessary::widgethost::runTree})
