#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "platform/xpc/MessageHandler.hpp"
#include "platform/xpc/PeerCredentials.hpp"

namespace tessary::xpc {

/// One accepted connection as the listener's delegate sees it before it is served: who the
/// peer is, and what the delegate exports on it.
class Connection {
public:
    explicit Connection(std::optional<PeerCredentials> peer) : peer_(std::move(peer)) {}

    /// Nothing when the kernel did not say who connected.
    const std::optional<PeerCredentials>& peer() const noexcept { return peer_; }

    void setExportedObject(std::shared_ptr<MessageHandler> object) { exported_ = std::move(object); }
    const std::shared_ptr<MessageHandler>& exportedObject() const noexcept { return exported_; }

    /// Called once on the connection's thread after the peer went away or the listener stopped.
    void setInvalidationHandler(std::function<void()> handler) { invalidation_ = std::move(handler); }
    void invalidate() {
        if (auto handler = std::exchange(invalidation_, nullptr)) handler();
    }

private:
    std::optional<PeerCredentials> peer_;
    std::shared_ptr<MessageHandler> exported_;
    std::function<void()> invalidation_;
};

}  // namespace tessary::xpc
