#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "Services/SMCHelperProtocol.hpp"
#include "Services/SMCHelperWire.hpp"
#include "platform/xpc/ClientRequirement.hpp"
#include "platform/xpc/ListenerDelegate.hpp"

namespace tessary {

/// Where the desktop application's executable is installed; the one client the helper
/// serves unless TESSARY_HELPER_CLIENT names another.
inline constexpr const char* kDefaultAuthorisedClient = "/opt/Tessary/Tessary.app/Contents/MacOS/Tessary";

/// The helper's accept decision: a connection is served only when its peer passes the
/// client requirement, and then exports the one handler every connection shares.
class SMCHelperDelegate final : public xpc::ListenerDelegate {
public:
    /// Makes the shared handler; called at most once, on the first accepted connection.
    using HandlerFactory = std::function<std::shared_ptr<SMCHelperProtocol>()>;

    SMCHelperDelegate(xpc::ClientRequirement requirement, HandlerFactory makeHandler);

    /// May run on several connection threads at once.
    bool shouldAcceptNewConnection(xpc::Connection& connection) override;

    /// The shared handler, or null before the first connection was accepted.
    std::shared_ptr<SMCHelperProtocol> sharedHandler() const;

private:
    xpc::ClientRequirement requirement_;
    HandlerFactory makeHandler_;

    mutable std::mutex sharedMutex_;  // guards handler_ and exporter_, so they are made once
    std::shared_ptr<SMCHelperProtocol> handler_;
    std::shared_ptr<helperwire::SMCHelperWireExporter> exporter_;
};

}  // namespace tessary
