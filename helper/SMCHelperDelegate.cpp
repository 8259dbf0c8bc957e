#include "helper/SMCHelperDelegate.hpp"

#include <exception>
#include <utility>

#include "platform/log/Logger.hpp"

namespace tessary {

namespace {
constexpr const char* kFrontLogCategory = "Front";
// Debug level: a refused peer is routine for the service and must not fill the journal, but
// whoever sets up a client needs to find out why it is turned away.
constexpr const char* kRefusedPeerLog = "Refused connection from pid %{public}d: %{public}s";
}  // namespace

SMCHelperDelegate::SMCHelperDelegate(xpc::ClientRequirement requirement, HandlerFactory makeHandler)
    : requirement_(std::move(requirement)), makeHandler_(std::move(makeHandler)) {}

bool SMCHelperDelegate::shouldAcceptNewConnection(xpc::Connection& connection) {
    const auto& peer = connection.peer();
    if (!peer) return false;
    xpc::PeerCheck check = requirement_.check(*peer);
    if (!check.accepted) {
        log::Logger(kSMCHelperServiceName, kFrontLogCategory)
            .debug(kRefusedPeerLog, static_cast<int>(peer->pid), check.reason.c_str());
        return false;
    }

    std::shared_ptr<helperwire::SMCHelperWireExporter> exporter;
    {
        std::lock_guard<std::mutex> guard(sharedMutex_);
        // Made under the lock, so two connections accepted at once still share one handler.
        // Creating it does not touch the SMC, which is opened on first use.
        if (!handler_) {
            try {
                handler_ = makeHandler_();
                if (handler_) exporter_ = std::make_shared<helperwire::SMCHelperWireExporter>(handler_);
            } catch (const std::exception&) {
                handler_.reset();  // out of resources: refuse this one, try again on the next
            }
            if (!exporter_) {
                handler_.reset();
                return false;
            }
        }
        exporter = exporter_;
    }
    connection.setExportedObject(std::move(exporter));
    connection.setInvalidationHandler([] {});  // fans and curve stay as the client left them
    return true;
}

std::shared_ptr<SMCHelperProtocol> SMCHelperDelegate::sharedHandler() const {
    std::lock_guard<std::mutex> guard(sharedMutex_);
    return handler_;
}

}  // namespace tessary
