#pragma once

// The terminal dashboard's one request per refresh on the agent socket: every area it draws in
// one reply, each exactly as its agent tool answers, so the dashboard shows what an agent reads.
// Not an agent tool: the MCP server does not list it.

#include <functional>
#include <nlohmann/json.hpp>
#include <string_view>

#include "app/model/ToolAnswer.hpp"
#include "app/toolkit/ToolTable.hpp"
#include "app/tools/ToolContext.hpp"
#include "platform/base/Result.hpp"

namespace tessary::app {

inline constexpr std::string_view kDashboardRequest = "dashboard";

/// The request's argument names, kept by the request reader beside the tools' own.
inline constexpr std::string_view kDashboardArguments[] = {"sort_by", "grouped", "limit", "history"};

/// Most processes one dashboard reply lists (the dashboard scrolls through them).
inline constexpr int kMaxDashboardProcesses = 200;

/// Calls an agent tool by name, as the socket would.
using ToolCaller = std::function<Result<ToolAnswer>(std::string_view tool, const nlohmann::json& args)>;

/// Adds the dashboard request to `table`. Its arguments, all optional: "sort_by" ("cpu" or
/// "memory"), "grouped" (processes by application, whatever the setting says), "limit" (1 to
/// kMaxDashboardProcesses, 50 unless given) and "history" (true adds the last hour of each
/// sparkline's metric). Its reply: "areas" holds each reading tool's `json` by tool name (null
/// when that tool failed), "processes" what get_top_processes would give, and "history" the
/// values by metric name, oldest first. `call` reaches the other tools; `context` must outlive
/// the table.
void addDashboardRequest(ToolTable& table, ToolContext& context, ToolCaller call);

}  // namespace tessary::app
