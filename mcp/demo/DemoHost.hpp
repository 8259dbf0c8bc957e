#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tessary::mcp::demo {

/// The reply line (without its line feed) the demo host gives to one request line. Live
/// readings come from /proc, fan tools from a small in-memory model; tools the demo does not
/// know get an "ok": false reply, as the real application does for a failed tool.
class DemoHost {
public:
    std::string answer(std::string_view requestLine);

private:
    nlohmann::json fanStatus() const;
    int fanRpm_ = 1200;
    bool manual_ = false;
    std::string curve_ = "Balanced";
};

}  // namespace tessary::mcp::demo
